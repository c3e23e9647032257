/* eps_write: the output files "eps_r.out" and "eps_r.csv" (see eps.h). */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <complex>
#include <list>
#include <new>
#include <string>

#include "fit/eps.h"
#include "fit/model_fit.h"
#include "model/eps_model.h"
#include "platform/replace.h"

eps_table_row_def eps_table_row(const sim_def* sim, Cplx eps, const fit_node_quality_def& q) {
  eps_table_row_def r = {eps.real(), -(double)eps.imag(), q.eps_real_low, q.eps_real_high,
                         q.eps_loss_low, q.eps_loss_high};
  if (!eps_has_coax_gap(sim)) return r;
  /* Without loss the map rises with eps' up to its pole P = L3/L1.  With
   * a loss b the bulk eps' turns over before the pole, at the apparent
   * eps' = P - |b|, and the bulk eps'' at the apparent eps'' = P - eps'
   * (its one maximum; -(P - eps') its minimum, for a gain): an interval's
   * ends alone need not bound the
   * value, so each interval spans its ends, the value and the turnover
   * where it lies inside.  The reader keeps the fitted eps' below P; an
   * apparent interval that reaches P holds an infinitely permittive
   * (lossless) sample, so the bulk interval then has no upper end. */
  typedef std::complex<double> C;
  const double pole = eps_coax_apparent_max(sim);
  const double a = r.eps_real, b = r.eps_loss;
  const double a_top = std::min(std::max(pole - fabs(b), q.eps_real_low), q.eps_real_high);
  const double b_top = std::min(std::max(pole - a, q.eps_loss_low), q.eps_loss_high);
  const double b_bot = std::min(std::max(a - pole, q.eps_loss_low), q.eps_loss_high);
  const C bulk = eps_coax_bulk(sim, C(a, -b));
  const double r1 = eps_coax_bulk(sim, C(q.eps_real_low, -b)).real();
  /* An end at or past the pole maps to no passive sample: only the part
   * of the interval below it counts. */
  const Bool open_top = !(q.eps_real_high < pole);
  const double r2 = open_top ? r1 : eps_coax_bulk(sim, C(q.eps_real_high, -b)).real();
  const double r3 = eps_coax_bulk(sim, C(a_top, -b)).real();
  const double l1 = -eps_coax_bulk(sim, C(a, -q.eps_loss_low)).imag();
  const double l2 = -eps_coax_bulk(sim, C(a, -q.eps_loss_high)).imag();
  const double l3 = -eps_coax_bulk(sim, C(a, -b_top)).imag();
  const double l4 = -eps_coax_bulk(sim, C(a, -b_bot)).imag();
  r.eps_real = bulk.real();
  r.eps_loss = -bulk.imag();
  r.real_low = std::min({r1, r2, r3, r.eps_real}), r.real_high = std::max({r1, r2, r3, r.eps_real});
  if (open_top) r.real_high = HUGE_VAL;
  r.loss_low = std::min({l1, l2, l3, l4, r.eps_loss}), r.loss_high = std::max({l1, l2, l3, l4, r.eps_loss});
  return r;
}

namespace {

struct table_body_def {
  const sim_def* sim;
  const Cplx* eps_r;
  const fit_node_quality_def* q;
  const double* thickness; /* best, low, high; or null */
  const Cplx* mu_r;        /* node permeabilities, or null */
};

/* Nine significant digits: a single-precision value exactly, and more
 * than any interval bound means.  A sweep's best thickness and its bounds
 * are columns of every row, so that the table stays one rectangle that any
 * CSV reader takes as it is. */
Bool write_table_body(FILE* fp, const void* ctx) {
  const table_body_def* b = (const table_body_def*)ctx;
  /* The header up to the eps intervals, then the mu columns, then the rest
   * (the plain header is one string, written unchanged without mu). */
  const char* header = eps_table_header;
  const char* rest = strstr(header, ",quality");
  Bool ok = (b->mu_r ? fprintf(fp, "%.*s,%s%s", (int)(rest - header), header, eps_table_mu_header, rest) > 0
                     : fputs(header, fp) >= 0) &&
            (!b->thickness || fputs(eps_table_thickness_header, fp) >= 0) && fputc('\n', fp) != EOF;
  for (Uint k = 0; k < b->sim->band.N && ok; k++) {
    const fit_node_quality_def& q = b->q[k];
    const eps_table_row_def r = eps_table_row(b->sim, b->eps_r[k], q);
    char flags[160];
    eps_flag_words(q.flags, flags, sizeof(flags));
    ok = fprintf(fp, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g", (double)b->sim->band.vals[k], r.eps_real,
                 r.eps_loss + 0.0, r.eps_loss / r.eps_real, r.real_low, r.real_high, r.loss_low, r.loss_high) > 0;
    if (ok && b->mu_r)
      ok = fprintf(fp, ",%.9g,%.9g,%.9g,%.9g,%.9g,%.9g", (double)b->mu_r[k].real(), -(double)b->mu_r[k].imag() + 0.0,
                   q.mu_real_low, q.mu_real_high, q.mu_loss_low, q.mu_loss_high) > 0;
    ok = ok && fprintf(fp, ",%s,%.9g", flags, q.rms_percent) > 0;
    if (ok && b->thickness)
      ok = fprintf(fp, ",%.9g,%.9g,%.9g", b->thickness[0], b->thickness[1], b->thickness[2]) > 0;
    ok = ok && fputc('\n', fp) != EOF;
  }
  return ok;
}

}  // namespace

namespace {

/* The directory of the run's result files ("" for the working directory)
 * and the names made from it; a list, so that every name handed out stays
 * valid while a set of files waits for its commit, and one that allocates
 * nothing until it is used (no allocation may fail before main). */
std::string output_dir;
std::list<std::string> output_names;

}  // namespace

/* Called once, before any run, by the program. */
void eps_set_output_dir(const char* dir) {
  output_dir = dir ? dir : "";
  if (!output_dir.empty() && output_dir.back() != '/') output_dir += '/';
}

const char* eps_output_name(const char* fname) {
  if (output_dir.empty() || !fname || fname[0] == '/') return fname;
  const std::string name = output_dir + fname;
  for (const std::string& n : output_names)
    if (n == name) return n.c_str();
  output_names.push_back(name);
  return output_names.back().c_str();
}

namespace {

/* The one message of a file that could not be replaced. */
Bool file_failed(replace_status s, const char* fname) {
  if (s == replace_write_failed)
    log_printf(log_error, "Unable to write eps output file '%s'.\n", fname);
  else
    log_printf(log_error, "Unable to open eps output file '%s'.\n", fname);
  return 0;
}

/* The file alone, or as one of the set's files. */
Bool replace_or_add(replace_set_def* set, const char* fname, replace_content_fn write_body,
                    const void* ctx) {
  try {
    fname = eps_output_name(fname);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for the output file name '%s'.\n", fname);
    return 0;
  }
  const replace_status s =
      set ? replace_set_add(set, fname, write_body, ctx) : replace_file(fname, write_body, ctx);
  return s == replace_ok ? 1 : file_failed(s, fname);
}

}  // namespace

Bool eps_replace_file(const char* fname, Bool (*write_body)(FILE* fp, const void* ctx),
                      const void* ctx) {
  return replace_or_add(nullptr, fname, write_body, ctx);
}

Bool eps_commit_files(replace_set_def* set) {
  int bad = -1;
  const replace_status s = replace_set_commit(set, &bad);
  return s == replace_ok ? 1 : file_failed(s, set->file[bad].name);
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

Bool eps_write_eps(const sim_def* sim, const char* fname, const Cplx* eps_r, replace_set_def* set) {
  const eps_content_def c{sim, eps_r};
  return replace_or_add(set, fname, write_eps_lines, &c);
}

Bool eps_write_table(const sim_def* sim, const char* fname, const Cplx* eps_r,
                     const fit_node_quality_def* q, const double* thickness, replace_set_def* set,
                     const Cplx* mu_r) {
  const table_body_def b = {sim, eps_r, q, thickness, mu_r};
  return replace_or_add(set, fname, write_table_body, &b);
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

Bool eps_write_sweep(const char* fname, const std::vector<double>& d, const std::vector<Real>& rms,
                     replace_set_def* set) {
  const sweep_body_def b = {&d, &rms};
  return replace_or_add(set, fname, write_sweep_body, &b);
}

namespace {

struct model_body_def {
  const sim_def* sim;
  const fit_result_def* res;
};

Bool write_model_body(FILE* fp, const void* ctx) {
  const model_body_def* b = (const model_body_def*)ctx;
  const fit_result_def* r = b->res;
  Bool ok = fputs(model_csv_header, fp) >= 0 && fputc('\n', fp) != EOF;
  for (size_t k = 0; ok && k < r->model_names.size(); k++)
    ok = fprintf(fp, "%s,%.9g,%.9g,%.9g\n", r->model_names[k].c_str(), r->model_params[k], r->model_low[k],
                 r->model_high[k]) > 0;
  return ok;
}

}  // namespace

Bool model_write_csv(const sim_def* sim, const char* fname, const fit_result_def* res,
                     replace_set_def* set) {
  const model_body_def b = {sim, res};
  return replace_or_add(set, fname, write_model_body, &b);
}
