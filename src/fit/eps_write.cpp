/* eps_write: the output files "eps_r.out" and "eps_r.csv" (see eps.h). */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fit/eps.h"

Bool eps_replace_file(const char* fname, Bool (*write_body)(FILE* fp, const void* ctx),
                      const void* ctx) {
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
  Bool ok = write_body(fp, ctx);
  ok = ok && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
  ok = (fclose(fp) == 0) && ok;
  ok = ok && rename(tmp, fname) == 0;
  if (!ok) {
    unlink(tmp);
    log_printf(log_error, "Unable to write eps output file '%s'.\n", fname);
  }
  return ok;
}

namespace {

struct eps_body_def {
  const sim_def* sim;
  const Cplx* eps_r;
};

Bool write_eps_body(FILE* fp, const void* ctx) {
  const eps_body_def* b = (const eps_body_def*)ctx;
  Bool ok = 1;
  for (Uint ii = 0; ii < b->sim->band.N && ok; ii++)
    ok = fprintf(fp, "%le %le\n", (double)b->eps_r[ii].real(), (double)b->eps_r[ii].imag()) > 0;
  return ok;
}

struct table_body_def {
  const sim_def* sim;
  const Cplx* eps_r;
  const fit_node_quality_def* q;
};

/* Nine significant digits: a single-precision value exactly, and more
 * than any interval bound means. */
Bool write_table_body(FILE* fp, const void* ctx) {
  const table_body_def* b = (const table_body_def*)ctx;
  Bool ok = fputs(eps_table_header, fp) >= 0 && fputc('\n', fp) != EOF;
  for (Uint k = 0; k < b->sim->band.N && ok; k++) {
    const double re = b->eps_r[k].real();
    const double loss = -(double)b->eps_r[k].imag();
    const fit_node_quality_def& q = b->q[k];
    char flags[64];
    eps_flag_words(q.flags, flags, sizeof(flags));
    ok = fprintf(fp, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%s\n", (double)b->sim->band.vals[k], re,
                 loss + 0.0, loss / re, q.eps_real_low, q.eps_real_high, q.eps_loss_low,
                 q.eps_loss_high, flags) > 0;
  }
  return ok;
}

}  // namespace

Bool eps_write_eps(const sim_def* sim, const char* fname, const Cplx* eps_r) {
  const eps_body_def b = {sim, eps_r};
  return eps_replace_file(fname, write_eps_body, &b);
}

Bool eps_write_table(const sim_def* sim, const char* fname, const Cplx* eps_r,
                     const fit_node_quality_def* q) {
  const table_body_def b = {sim, eps_r, q};
  return eps_replace_file(fname, write_table_body, &b);
}
