/* main: the entry point.  "-h"/"--help" or "--version" as the first
 * argument writes the help or the version line to standard output; two file
 * names start a run; anything less gets the usage line.  "--output-dir DIR"
 * (anywhere before "--") puts the run's result files into DIR; any other
 * argument that begins with "--" is refused as an unknown option.  Exit
 * status: 0 when "eps_r.out" was written (or the help or version was), 1
 * when the run failed, 2 for a command-line error (the usage line); a run
 * ended by SIGINT, SIGTERM or SIGHUP ends by that signal, its temporary
 * output file removed.  A run writes nothing to standard output. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


#include "api/slabfit.h"
#include "app/help.h"
#include "platform/cleanup.h"
#include "platform/input_file.h"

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

/* The usage line, written at every report level, outside the logger;
 * returns the status of a command-line error. */
int usage(const char* prog) {
  fprintf(stderr, "usage: %s [parm_file] [s_parm_file]\n", prog);
  return 2;
}

/* The result files' directory must be there before the fit starts, so
 * that a long fit is not lost to a mistyped name at its end. */
bool output_dir_usable(const char* dir) {
  struct stat st;
  const int err = stat(dir, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (!err) return true;
  log_printf(log_error, "Unable to open output directory '%s'.\n", dir);
  log_printf(log_error, INPUT_OPEN_REASON "\n", strerror(err));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help")) return write_stdout(slabfit_help_text);
    if (!strcmp(argv[1], "--version")) return write_stdout(slabfit_version_line);
  }
  keep_standard_streams();
  log_init(log_info);
  const char* prog = argc > 0 && argv[0] ? argv[0] : "slabfit";
  /* Options begin with "--"; other arguments are file names, the first two
   * the run's, any further ones ignored. */
  const char* files[2] = {nullptr, nullptr};
  int n_files = 0;
  const char* output_dir = nullptr;
  bool options_done = false;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const bool is_option = !options_done && !strncmp(a, "--", 2);
    if (!is_option) {
      if (n_files < 2) files[n_files++] = a;
    } else if (!strcmp(a, "--")) {
      options_done = true;
    } else if (!strcmp(a, "--help")) {
      return write_stdout(slabfit_help_text);
    } else if (!strcmp(a, "--version")) {
      return write_stdout(slabfit_version_line);
    } else if (!strcmp(a, "--output-dir") || !strncmp(a, "--output-dir=", 13)) {
      if (a[12] == '=') {
        output_dir = a + 13;
      } else if (i + 1 < argc) {
        output_dir = argv[++i];
      } else {
        fprintf(stderr, "Option --output-dir needs a value.\n");
        return usage(prog);
      }
      if (!*output_dir) {
        fprintf(stderr, "Option --output-dir needs a directory name.\n");
        return usage(prog);
      }
    } else {
      fprintf(stderr, "Unknown option '%s'.\n", a);
      return usage(prog);
    }
  }
  if (n_files < 2) return usage(prog);
  if (output_dir) {
    if (!output_dir_usable(output_dir)) return 1;
    eps_set_output_dir(output_dir);
  }
  cleanup_install_signals();
  return sim_run(files[0], files[1]) ? 0 : 1;
}
