/* input_file: opening and reading the text files that slabfit and its tools
 * take as input, safe against the special files a name can point to.
 *
 * A directory counts as a file that cannot be opened (reading it would only
 * fail later, with a misleading message), a named pipe without a writer
 * reads as empty instead of blocking for ever, and a whole-file read stops
 * at a size limit, so /dev/zero or an endless pipe cannot fill the memory. */
#ifndef SLABFIT_INPUT_FILE_H
#define SLABFIT_INPUT_FILE_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

/* Opens fname for reading in binary mode, like fopen(fname, "rb").  Returns
 * null when it cannot be opened or is a directory.  The open itself does not
 * wait for a pipe's writer; the stream then reads as usual (blocking), so
 * pipes that already have a writer (a shell's process substitution) read
 * to their end. */
inline FILE* input_open(const char* fname) {
  const int fd = open(fname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return NULL;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    close(fd);
    return NULL;
  }
  FILE* fp = fdopen(fd, "rb");
  if (!fp) close(fd);
  return fp;
}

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
