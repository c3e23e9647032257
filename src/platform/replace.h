/* replace: output files replaced whole, keeping their identity, and the
 * files of one run replaced together.
 *
 * A result replaces an earlier file only once it is complete: it is
 * written to a new file beside it, synced, then renamed over it, so a
 * failure (or an interrupting signal, platform/cleanup.h) leaves the
 * earlier file as it was.  The replacement keeps the file's identity as a
 * write in place would: its permission bits (and owner, where the process
 * may set it); a new file gets 0666 less the umask; a symbolic link stays a
 * link and its target is replaced; a pipe or a device is written to, never
 * replaced.  Only when the directory allows no new file but the existing
 * file is writable is it written in place, and then a failed write cannot
 * keep the earlier content.
 *
 * A set holds the files of one run: every file is written and synced
 * before the first rename, so a failure before the renames leaves every
 * earlier file as it was.  The renames run under an advisory lock (flock)
 * on each target's directory, so runs that share a directory compute in
 * parallel and replace their sets in turn, never leaving a mix. */
#ifndef SLABFIT_REPLACE_H
#define SLABFIT_REPLACE_H

#include <stdio.h>

#include "platform/basic_types.h"

enum replace_status {
  replace_ok,
  replace_open_failed,  /* the file cannot be created or opened for writing */
  replace_is_directory, /* the name (or its link's target) is a directory */
  replace_write_failed  /* a write, the sync, the close or the rename failed */
};

/* Writes a file's whole content to fp; nonzero when every write succeeded. */
typedef Bool (*replace_content_fn)(FILE* fp, const void* ctx);

constexpr int replace_max_files = 6;

/* One file of a set, from replace_set_add until the commit or abort. */
struct replace_entry_def {
  const char* name;  /* as the caller gave it (the caller's string), for its messages */
  char target[4096]; /* the file written: the name, or its link's last target */
  char tmp[4096];    /* the complete new content beside target; "" for a direct write */
  int slot;          /* tmp's record in cleanup; -1 */
  int fd;            /* a direct write's open file (pipe, device, in place); -1 */
  Bool in_place;     /* fd is the earlier regular file itself: truncated, synced */
  char* buf;         /* a direct write's content, held until the commit (malloc'd) */
  size_t len;        /* its length, bytes */
};

struct replace_set_def {
  int n;                                     /* files added, at most replace_max_files */
  replace_entry_def file[replace_max_files]; /* in the order added */
};

void replace_set_init(replace_set_def* set);

/* Adds the file `name` with the content: a file that can be replaced is
 * written to its temporary file and synced now; a pipe, a device or the
 * in-place case is opened now, its content held in memory and written at
 * the commit (after every other file of the set is complete).  `name` must
 * stay valid until the commit or abort.  On failure every file of the set is
 * given up (replace_set_abort) and the status says why. */
replace_status replace_set_add(replace_set_def* set, const char* name, replace_content_fn content,
                               const void* ctx);

/* Puts the set in place: the direct writes, then, under the directories'
 * locks, every rename, with the program's signals held off
 * (cleanup_commit_begin).  Returns replace_ok, or the first failure's
 * status with its file's index (the order added) in *failed; every
 * temporary file is then removed and no rename after the failing one is
 * made.  The set is empty afterwards. */
replace_status replace_set_commit(replace_set_def* set, int* failed);

/* Gives up every file of the set: temporary files removed, direct files
 * closed unwritten.  Harmless on an empty set. */
void replace_set_abort(replace_set_def* set);

/* One file replaced on its own: add and commit. */
replace_status replace_file(const char* name, replace_content_fn content, const void* ctx);

#endif
