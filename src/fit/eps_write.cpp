/* eps_write: the output files "eps_r.out" and "eps_r.csv" (see eps.h). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <complex>

#include "fit/eps.h"
#include "model/eps_model.h"
#include "platform/cleanup.h"

namespace {

enum replace_status { replace_ok, replace_open_failed, replace_write_failed };

/* Writes a file's whole content to fp; nonzero when every write succeeded. */
typedef Bool (*content_fn)(FILE* fp, const void* ctx);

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
Bool write_content(int fd, content_fn content, const void* ctx, Bool sync) {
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

/* Replaces the file `fname` by the content.  The result replaces an earlier
 * file only once it is complete: written to a new file beside it, synced,
 * then renamed over it, so a failure (or an interrupting signal) leaves the
 * earlier file as it was.  The replacement keeps the file's identity as a
 * write in place would: its permission bits (and owner, where the process
 * may set it); a new file gets 0666 less the umask; a symbolic link stays a
 * link and its target is replaced; a pipe or a device is written to.  Only when the directory allows no new
 * file but the existing file is writable is it written in place, and then a
 * failed write cannot keep the earlier content. */
replace_status replace_file(const char* fname, content_fn content, const void* ctx) {
  char target[4096];
  if (!resolve_target(fname, target, sizeof(target))) return replace_open_failed;
  struct stat st;
  const Bool exists = stat(target, &st) == 0;
  if (exists && (S_ISDIR(st.st_mode) || access(target, W_OK) != 0)) return replace_open_failed;
  if (exists && !S_ISREG(st.st_mode)) {
    /* A pipe or a device (a link to /dev/null, say) is written to, as a
     * write in place would; it is never replaced by a file.  A pipe
     * without a reader refuses the open instead of blocking the run. */
    const int fd = open(target, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return replace_open_failed;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      close(fd);
      return replace_open_failed;
    }
    return write_content(fd, content, ctx, 0) ? replace_ok : replace_write_failed;
  }

  char tmp[4096];
  int fd = -1;
  int open_errno = 0;
  for (int k = 0; k < 100 && fd < 0; k++) {
    if (snprintf(tmp, sizeof(tmp), "%s.tmp%ld.%d", target, (long)getpid(), k) >= (int)sizeof(tmp)) {
      open_errno = ENAMETOOLONG;
      break;
    }
    /* Recorded before it exists, so that no moment has a file that an
     * interrupting signal would leave behind.  Private until its mode is
     * set. */
    cleanup_record_temp(tmp);
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    open_errno = fd < 0 ? errno : 0;
    if (fd < 0) cleanup_forget_temp();
    if (fd < 0 && open_errno != EEXIST) break;
  }

  if (fd < 0) {
    if (!exists || (open_errno != EACCES && open_errno != EPERM)) return replace_open_failed;
    /* The directory takes no new file; the file itself is writable. */
    fd = open(target, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return replace_open_failed;
    return write_content(fd, content, ctx, 1) ? replace_ok : replace_write_failed;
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
      unlink(tmp);
      cleanup_forget_temp();
      return replace_open_failed;
    }
  }
  Bool ok = write_content(fd, content, ctx, 1);
  ok = ok && rename(tmp, target) == 0;
  if (!ok) unlink(tmp);
  cleanup_forget_temp();
  return ok ? replace_ok : replace_write_failed;
}

}  // namespace

eps_table_row_def eps_table_row(const sim_def* sim, Cplx eps, const fit_node_quality_def& q) {
  eps_table_row_def r = {eps.real(), -(double)eps.imag(), q.eps_real_low, q.eps_real_high,
                         q.eps_loss_low, q.eps_loss_high};
  if (!eps_has_coax_gap(sim)) return r;
  /* The map rises with eps', so the ends stay ordered, but they are
   * sorted all the same. */
  typedef std::complex<double> C;
  const C bulk = eps_coax_bulk(sim, C(r.eps_real, -r.eps_loss));
  const double r1 = eps_coax_bulk(sim, C(q.eps_real_low, -r.eps_loss)).real();
  const double r2 = eps_coax_bulk(sim, C(q.eps_real_high, -r.eps_loss)).real();
  const double l1 = -eps_coax_bulk(sim, C(r.eps_real, -q.eps_loss_low)).imag();
  const double l2 = -eps_coax_bulk(sim, C(r.eps_real, -q.eps_loss_high)).imag();
  r.eps_real = bulk.real();
  r.eps_loss = -bulk.imag();
  r.real_low = std::min(r1, r2), r.real_high = std::max(r1, r2);
  r.loss_low = std::min(l1, l2), r.loss_high = std::max(l1, l2);
  return r;
}

namespace {

struct table_body_def {
  const sim_def* sim;
  const Cplx* eps_r;
  const fit_node_quality_def* q;
  const double* thickness; /* best, low, high; or null */
};

/* Nine significant digits: a single-precision value exactly, and more
 * than any interval bound means.  A sweep's best thickness and its bounds
 * are columns of every row, so that the table stays one rectangle that any
 * CSV reader takes as it is. */
Bool write_table_body(FILE* fp, const void* ctx) {
  const table_body_def* b = (const table_body_def*)ctx;
  Bool ok = fputs(eps_table_header, fp) >= 0 &&
            (!b->thickness || fputs(eps_table_thickness_header, fp) >= 0) && fputc('\n', fp) != EOF;
  for (Uint k = 0; k < b->sim->band.N && ok; k++) {
    const fit_node_quality_def& q = b->q[k];
    const eps_table_row_def r = eps_table_row(b->sim, b->eps_r[k], q);
    char flags[80];
    eps_flag_words(q.flags, flags, sizeof(flags));
    ok = fprintf(fp, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%s,%.9g", (double)b->sim->band.vals[k],
                 r.eps_real, r.eps_loss + 0.0, r.eps_loss / r.eps_real, r.real_low, r.real_high,
                 r.loss_low, r.loss_high, flags, q.rms_percent) > 0;
    if (ok && b->thickness)
      ok = fprintf(fp, ",%.9g,%.9g,%.9g", b->thickness[0], b->thickness[1], b->thickness[2]) > 0;
    ok = ok && fputc('\n', fp) != EOF;
  }
  return ok;
}

}  // namespace

Bool eps_replace_file(const char* fname, Bool (*write_body)(FILE* fp, const void* ctx),
                      const void* ctx) {
  switch (replace_file(fname, write_body, ctx)) {
    case replace_ok: return 1;
    case replace_open_failed:
      log_printf(log_error, "Unable to open eps output file '%s'.\n", fname);
      return 0;
    default:
      log_printf(log_error, "Unable to write eps output file '%s'.\n", fname);
      return 0;
  }
}

namespace {

struct eps_content_def {
  const sim_def* sim;
  const Cplx* eps_r;
};

Bool write_eps_lines(FILE* fp, const void* ctx) {
  const eps_content_def* c = (const eps_content_def*)ctx;
  Bool ok = 1;
  for (Uint ii = 0; ii < c->sim->band.N && ok; ii++)
    ok = fprintf(fp, "%le %le\n", (double)c->eps_r[ii].real(), (double)c->eps_r[ii].imag()) > 0;
  return ok;
}

}  // namespace

Bool eps_write_eps(const sim_def* sim, const char* fname, const Cplx* eps_r) {
  const eps_content_def c{sim, eps_r};
  return eps_replace_file(fname, write_eps_lines, &c);
}

Bool eps_write_table(const sim_def* sim, const char* fname, const Cplx* eps_r,
                     const fit_node_quality_def* q, const double* thickness) {
  const table_body_def b = {sim, eps_r, q, thickness};
  return eps_replace_file(fname, write_table_body, &b);
}

namespace {

struct sweep_body_def {
  const std::vector<double>* d;
  const std::vector<Real>* rms;
};

Bool write_sweep_body(FILE* fp, const void* ctx) {
  const sweep_body_def* b = (const sweep_body_def*)ctx;
  Bool ok = fputs(eps_sweep_header, fp) >= 0 && fputc('\n', fp) != EOF;
  for (size_t i = 0; i < b->d->size() && ok; i++)
    ok = fprintf(fp, "%.9g,%.9g\n", (*b->d)[i], (double)(*b->rms)[i] * 100.0) > 0;
  return ok;
}

}  // namespace

Bool eps_write_sweep(const char* fname, const std::vector<double>& d, const std::vector<Real>& rms) {
  const sweep_body_def b = {&d, &rms};
  return eps_replace_file(fname, write_sweep_body, &b);
}
