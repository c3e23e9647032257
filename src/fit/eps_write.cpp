/* eps_write: the permittivity output file "eps_r.out" (see eps.h). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fit/eps.h"

Bool eps_write_eps(const sim_def* sim, const char* fname, const Cplx* eps_r) {
  /* The result replaces an earlier file only once it is complete: written
   * to a new file beside it, checked, synced, then renamed over it.  A
   * failure leaves the earlier file as it was. */
  struct stat st;
  if (stat(fname, &st) == 0 && (S_ISDIR(st.st_mode) || access(fname, W_OK) != 0)) {
    log_printf(log_error, "Unable to open eps output file '%s'.\n", fname);
    return 0;
  }
  char tmp[4096];
  int fd = -1;
  for (int k = 0; k < 100 && fd < 0; k++) {
    if (snprintf(tmp, sizeof(tmp), "%s.tmp%ld.%d", fname, (long)getpid(), k) >= (int)sizeof(tmp))
      break;
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  FILE* fp = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (!fp) {
    if (fd >= 0) {
      close(fd);
      unlink(tmp);
    }
    log_printf(log_error, "Unable to open eps output file '%s'.\n", fname);
    return 0;
  }
  Bool ok = 1;
  for (Uint ii = 0; ii < sim->band.N && ok; ii++)
    ok = fprintf(fp, "%le %le\n", (double)eps_r[ii].real(), (double)eps_r[ii].imag()) > 0;
  ok = ok && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
  ok = (fclose(fp) == 0) && ok;
  ok = ok && rename(tmp, fname) == 0;
  if (!ok) {
    unlink(tmp);
    log_printf(log_error, "Unable to write eps output file '%s'.\n", fname);
  }
  return ok;
}
