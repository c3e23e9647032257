/* main: the entry point.  Two file names start a run; anything less gets
 * the usage line.  Exit status: 0 when "eps_r.out" was written, 1 when the
 * run failed, 2 for the usage line; a run ended by SIGINT, SIGTERM or
 * SIGHUP ends by that signal, its temporary output file removed. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "api/slabfit.h"
#include "platform/cleanup.h"

/* A standard stream that the caller closed (2>&-) is given /dev/null, so
 * that no file the run opens (the temporary output above all) can take
 * descriptor 2 and receive the log. */
static void keep_standard_streams(void) {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0 && nul != fd) close(nul); /* fd is taken: nothing to do */
  }
}

int main(int argc, char** argv) {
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
