/* replace: files replaced whole, alone or as a run's set (see replace.h). */
#include "platform/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/cleanup.h"

namespace {

/* The file that writing to `name` changes: the name itself, or, when it is
 * a symbolic link, the file at the end of its chain of links (a relative
 * link is relative to the link's own directory).  The target need not
 * exist: writing through a dangling link creates it. */
Bool resolve_target(const char* name, char* out, size_t out_len) {
  if (snprintf(out, out_len, "%s", name) >= (int)out_len) return 0;
  for (int depth = 0; depth < 40; depth++) {
    struct stat st;
    if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return 1;
    char link[4096];
    const ssize_t n = readlink(out, link, sizeof(link) - 1);
    if (n < 0) return 0;
    link[n] = '\0';
    char next[4096];
    const char* slash = strrchr(out, '/');
    int len;
    if (link[0] == '/' || !slash)
      len = snprintf(next, sizeof(next), "%s", link);
    else
      len = snprintf(next, sizeof(next), "%.*s%s", (int)(slash - out + 1), out, link);
    if (len < 0 || len >= (int)sizeof(next) || (size_t)len >= out_len) return 0;
    memcpy(out, next, (size_t)len + 1);
  }
  return 0; /* a loop of links: an in-place open would fail too */
}

/* Writes the content to fd's file and closes it; a regular file is synced
 * (a pipe or a device cannot be). */
Bool write_content(int fd, replace_content_fn content, const void* ctx, Bool sync) {
  FILE* fp = fdopen(fd, "wb");
  if (!fp) {
    close(fd);
    return 0;
  }
  Bool ok = content(fp, ctx);
  ok = ok && fflush(fp) == 0 && (!sync || fsync(fileno(fp)) == 0);
  ok = (fclose(fp) == 0) && ok;
  return ok;
}

/* Every byte of buf to fd, through interruptions and partial writes. */
Bool write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buf += n;
    len -= (size_t)n;
  }
  return 1;
}

/* The content as bytes, for a file that is written at the commit. */
Bool render(replace_content_fn content, const void* ctx, char** buf, size_t* len) {
  *buf = nullptr;
  *len = 0;
  FILE* fp = open_memstream(buf, len);
  if (!fp) return 0;
  Bool ok = content(fp, ctx);
  ok = (fclose(fp) == 0) && ok;
  if (!ok) {
    free(*buf);
    *buf = nullptr;
  }
  return ok;
}

void drop_temp(replace_entry_def* e) {
  if (e->tmp[0]) unlink(e->tmp);
  cleanup_forget_temp(e->slot);
  e->tmp[0] = '\0';
  e->slot = -1;
}

/* Opens a file that is written, not replaced: a pipe or a device, or the
 * earlier file itself when its directory takes no new file. */
replace_status open_direct(replace_entry_def* e, Bool in_place, replace_content_fn content, const void* ctx) {
  int fd;
  if (in_place) {
    /* Truncated only when its new content is written, at the commit. */
    fd = open(e->target, O_WRONLY | O_CLOEXEC);
  } else {
    /* A pipe without a reader refuses the open instead of blocking the
     * run. */
    fd = open(e->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (fd >= 0 && (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return replace_open_failed;
  e->fd = fd;
  e->in_place = in_place;
  return render(content, ctx, &e->buf, &e->len) ? replace_ok : replace_write_failed;
}

/* Prepares one file: its temporary file written and synced, or its direct
 * file opened. */
replace_status prepare(replace_entry_def* e, const char* name, replace_content_fn content, const void* ctx) {
  e->name = name;
  e->tmp[0] = '\0';
  e->fd = -1;
  e->in_place = 0;
  e->slot = -1;
  e->buf = nullptr;
  e->len = 0;
  if (!resolve_target(name, e->target, sizeof(e->target))) return replace_open_failed;
  struct stat st;
  const Bool exists = stat(e->target, &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return replace_is_directory;
  if (exists && access(e->target, W_OK) != 0) return replace_open_failed;
  /* A pipe or a device (a link to /dev/null, say) is written to, as a
   * write in place would; it is never replaced by a file. */
  if (exists && !S_ISREG(st.st_mode)) return open_direct(e, 0, content, ctx);

  int fd = -1;
  int open_errno = 0;
  for (int k = 0; k < 100 && fd < 0; k++) {
    if (snprintf(e->tmp, sizeof(e->tmp), "%s.tmp%ld.%d", e->target, (long)getpid(), k) >= (int)sizeof(e->tmp)) {
      open_errno = ENAMETOOLONG;
      break;
    }
    /* Recorded before it exists, so that no moment has a file that an
     * interrupting signal would leave behind.  Private until its mode is
     * set. */
    e->slot = cleanup_record_temp(e->tmp);
    fd = open(e->tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    open_errno = fd < 0 ? errno : 0;
    if (fd < 0) {
      cleanup_forget_temp(e->slot);
      e->slot = -1;
    }
    if (fd < 0 && open_errno != EEXIST) break;
  }

  if (fd < 0) {
    e->tmp[0] = '\0';
    if (!exists || (open_errno != EACCES && open_errno != EPERM)) return replace_open_failed;
    /* The directory takes no new file; the file itself is writable. */
    return open_direct(e, 1, content, ctx);
  }

  if (exists) {
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      /* Best effort: only a privileged process may give a file away. */
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        /* not allowed: the new file stays this process's own */
      }
    }
    if (fchmod(fd, st.st_mode & 07777) != 0) {
      close(fd);
      drop_temp(e);
      return replace_open_failed;
    }
  }
  if (!write_content(fd, content, ctx, 1)) {
    drop_temp(e);
    return replace_write_failed;
  }
  return replace_ok;
}

/* The directory that holds path, for its lock; -1 when it cannot be opened
 * for reading (the renames then go without the lock). */
int open_dir_of(const char* path) {
  char dir[4096];
  const char* slash = strrchr(path, '/');
  if (!slash)
    snprintf(dir, sizeof(dir), ".");
  else if (slash == path)
    snprintf(dir, sizeof(dir), "/");
  else
    snprintf(dir, sizeof(dir), "%.*s", (int)(slash - path), path);
  return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

/* The locks of a set: each directory of a regular target once, taken in
 * the order of (device, inode), so two runs never wait on each other in a
 * circle. */
struct dir_locks_def {
  int n;
  int fd[replace_max_files];
};

void lock_dirs(const replace_set_def* set, dir_locks_def* locks) {
  struct held_def {
    dev_t dev;
    ino_t ino;
    int fd;
  } held[replace_max_files];
  int n = 0;
  for (int i = 0; i < set->n; i++) {
    const replace_entry_def& e = set->file[i];
    if (!e.tmp[0] && !e.in_place) continue; /* a pipe or a device */
    const int fd = open_dir_of(e.target);
    struct stat st;
    if (fd < 0) continue;
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    bool seen = false;
    for (int k = 0; k < n && !seen; k++) seen = held[k].dev == st.st_dev && held[k].ino == st.st_ino;
    if (seen) {
      close(fd);
      continue;
    }
    held[n++] = {st.st_dev, st.st_ino, fd};
  }
  for (int i = 1; i < n; i++) /* a handful: insertion */
    for (int k = i; k > 0 && (held[k].dev < held[k - 1].dev ||
                              (held[k].dev == held[k - 1].dev && held[k].ino < held[k - 1].ino));
         k--)
      std::swap(held[k], held[k - 1]);
  locks->n = n;
  for (int k = 0; k < n; k++) {
    locks->fd[k] = held[k].fd;
    while (flock(held[k].fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

void unlock_dirs(dir_locks_def* locks) {
  for (int k = 0; k < locks->n; k++) close(locks->fd[k]); /* the close lets go of the lock */
  locks->n = 0;
}

}  // namespace

void replace_set_init(replace_set_def* set) { set->n = 0; }

void replace_set_abort(replace_set_def* set) {
  for (int i = 0; i < set->n; i++) {
    replace_entry_def* e = &set->file[i];
    drop_temp(e);
    if (e->fd >= 0) close(e->fd);
    e->fd = -1;
    free(e->buf);
    e->buf = nullptr;
  }
  set->n = 0;
}

replace_status replace_set_add(replace_set_def* set, const char* name, replace_content_fn content,
                               const void* ctx) {
  if (set->n >= replace_max_files) {
    replace_set_abort(set);
    return replace_open_failed;
  }
  replace_entry_def* e = &set->file[set->n];
  const replace_status s = prepare(e, name, content, ctx);
  set->n++; /* given up with the rest on failure */
  if (s != replace_ok) replace_set_abort(set);
  return s;
}

replace_status replace_set_commit(replace_set_def* set, int* failed) {
  if (failed) *failed = -1;
  if (set->n == 0) return replace_ok;
  dir_locks_def locks;
  lock_dirs(set, &locks);
  replace_status status = replace_ok;
  int bad = -1;
  /* The files that are written rather than replaced, now that every other
   * file of the set is complete. */
  for (int i = 0; i < set->n && status == replace_ok; i++) {
    replace_entry_def* e = &set->file[i];
    if (e->fd < 0) continue;
    const int fd = e->fd;
    e->fd = -1;
    Bool ok = (!e->in_place || ftruncate(fd, 0) == 0) && write_all(fd, e->buf, e->len);
    ok = ok && (!e->in_place || fsync(fd) == 0);
    ok = (close(fd) == 0) && ok;
    if (!ok) status = replace_write_failed, bad = i;
  }
  if (status == replace_ok) {
    /* From the first rename to the last the set is half new: no signal
     * may end the process in between.  Held off in this thread, and the
     * program's handlers in every other thread stand aside. */
    sigset_t ends, old;
    sigemptyset(&ends);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ends, &old);
    cleanup_commit_begin();
    for (int i = 0; i < set->n && status == replace_ok; i++) {
      replace_entry_def* e = &set->file[i];
      if (!e->tmp[0]) continue;
      if (rename(e->tmp, e->target) != 0) {
        status = replace_write_failed, bad = i;
        break;
      }
      cleanup_forget_temp(e->slot);
      e->slot = -1;
      e->tmp[0] = '\0';
    }
    if (status != replace_ok) replace_set_abort(set);
    cleanup_commit_end();
    pthread_sigmask(SIG_SETMASK, &old, NULL);
  }
  unlock_dirs(&locks);
  replace_set_abort(set);
  if (failed) *failed = bad;
  return status;
}

replace_status replace_file(const char* name, replace_content_fn content, const void* ctx) {
  replace_set_def set;
  replace_set_init(&set);
  const replace_status s = replace_set_add(&set, name, content, ctx);
  return s != replace_ok ? s : replace_set_commit(&set, nullptr);
}
