/* input_file: opening and reading the text files that slabfit and its tools
 * take as input, safe against the special files a name can point to.
 *
 * A directory counts as a file that cannot be opened (reading it would only
 * fail later, with a misleading message), a named pipe without a writer
 * reads as empty instead of blocking for ever, and a whole-file read stops
 * at a size limit, so /dev/zero or an endless pipe cannot fill the memory. */
#ifndef SLABFIT_INPUT_FILE_H
#define SLABFIT_INPUT_FILE_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

/* Opens fname for reading in binary mode, like fopen(fname, "rb").  Returns
 * null when it cannot be opened or is a directory, with errno saying why
 * (EISDIR for a directory), for input_open_reason.  The open itself does not
 * wait for a pipe's writer; the stream then reads as usual (blocking), so
 * pipes that already have a writer (a shell's process substitution) read
 * to their end. */
inline FILE* input_open(const char* fname) {
  const int fd = open(fname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  const int got = fstat(fd, &st);
  if (got != 0 || S_ISDIR(st.st_mode)) {
    const int err = got != 0 ? errno : EISDIR;
    close(fd);
    errno = err;
    return NULL;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    const int err = errno;
    close(fd);
    errno = err;
    return NULL;
  }
  FILE* fp = fdopen(fd, "rb");
  if (!fp) {
    const int err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

/* The format of the line that follows a failed open's message, for the
 * system's reason (strerror of errno as the failed call left it): "No such
 * file or directory" and "Permission denied" call for different fixes.  A
 * line of its own, so the message before it keeps its text for the scripts
 * that look for it; without its line end.  A format, not a built string:
 * it is used where memory may have run out. */
#define INPUT_OPEN_REASON "Reason: %s."


enum input_read_status { input_read_ok, input_read_too_long, input_read_failed };

/* Reads the rest of fp into *text, at most max_bytes of it: a longer file
 * gives input_read_too_long (after max_bytes + 1 bytes have been read, so
 * an endless source ends there), a read error input_read_failed.  Does not
 * close fp. */
inline input_read_status input_read_all(FILE* fp, size_t max_bytes, std::string* text) {
  text->clear();
  char buf[65536];
  for (;;) {
    const size_t got = fread(buf, 1, sizeof(buf), fp);
    if (got > max_bytes - text->size()) {
      text->clear();
      return input_read_too_long;
    }
    text->append(buf, got);
    if (got < sizeof(buf)) return ferror(fp) ? input_read_failed : input_read_ok;
  }
}

/* The next line of text from *pos, without its line feed, as std::getline
 * gives it (a last line without a line feed counts; nothing after a final
 * line feed).  Returns false at the end. */
inline bool input_next_line(const std::string& text, size_t* pos, std::string* line) {
  if (*pos >= text.size()) return false;
  size_t end = text.find('\n', *pos);
  if (end == std::string::npos) end = text.size();
  line->assign(text, *pos, end - *pos);
  *pos = end + 1;
  return true;
}

#endif
