/* main: the entry point.  "-h"/"--help" or "--version" as the first
 * argument writes the help or the version line to standard output; two file
 * names start a run; anything less gets the usage line.  Exit status: 0 when
 * "eps_r.out" was written (or the help or version was), 1 when the run
 * failed, 2 for the usage line; a run ended by SIGINT, SIGTERM or SIGHUP
 * ends by that signal, its temporary output file removed.  A run writes
 * nothing to standard output. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "api/slabfit.h"
#include "app/help.h"
#include "platform/cleanup.h"

namespace {

/* Writes text to standard output; 0 when it got there, else 1 with a
 * message (a closed or full standard output). */
int write_stdout(const char* text) {
  if (fputs(text, stdout) < 0 || fflush(stdout) != 0) {
    fprintf(stderr, "slabfit: unable to write to standard output.\n");
    return 1;
  }
  return 0;
}

/* A standard stream that the caller closed (2>&-) is given /dev/null, so
 * that no file the run opens (the temporary output above all) can take
 * descriptor 2 and receive the log. */
void keep_standard_streams(void) {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0 && nul != fd) close(nul); /* fd is taken: nothing to do */
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")) return write_stdout(slabfit_help_text);
    if (!strcmp(argv[1], "--version")) return write_stdout(slabfit_version_line);
  }
  keep_standard_streams();
  log_init(log_info);
  if (argc > 2) {
    const char* parm_file = argv[1];
    const char* s_parm_file = argv[2];
    cleanup_install_signals();
    return sim_run(parm_file, s_parm_file) ? 0 : 1;
  }
  /* Written at every report level, outside the logger. */
  fprintf(stderr, "usage: %s [parm_file] [s_parm_file]\n", argc > 0 && argv[0] ? argv[0] : "slabfit");
  return 2;
}
