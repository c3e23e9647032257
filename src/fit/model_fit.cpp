/* model_fit: the dispersion model's search, polish, intervals and files
 * (see model_fit.h). */
#include "fit/model_fit.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <new>
#include <vector>

#include "backend/search.h"
#include "fit/eps_uncertainty.h"
#include "model/dispersion.h"
#include "model/eps_model.h"
#include "model/model_eps.h"
#include "platform/cancel.h"
#include "platform/log.h"
#include "platform/pool.h"
#include "platform/replace.h"

namespace {

typedef std::complex<double> C;
typedef Eigen::MatrixXd Mat;
typedef Eigen::VectorXd Vec;

const Real no_fit = 3e38f;

/* The fitted range: every band interval's frequencies, contiguous. */
void fitted_range(const sim_def* sim, Uint* f1i, Uint* f2i) {
  *f1i = sim->band_fi1[0];
  *f2i = sim->band_fi2[sim->band.N - 2];
}

/* ------------------------------------------------------------ search */

/* Candidates in blocks, each block's errors written by the one worker that
 * takes it, so the errors do not depend on the threads. */
const Uint block_size = 256;

struct search_job_def {
  const sim_def* sim;
  const Cplx* S;
  Uint n_params, n_cand, f1i, f2i;
  Real* err;
  std::vector<std::vector<Cplx>>* eps; /* per worker: the candidate's eps over the range */
  std::vector<std::vector<Cplx>>* M;   /* per worker: its model, Nf values */
};

/* The error of every candidate of one block: the model's eps at each
 * frequency of the range as the slab model takes it (fi df + f0), the slab
 * model, and the float sum of |S - M|^2 in increasing frequency order,
 * |x|^2 as hypotf(x) squared, as the node fit sums it. */
void search_block(void* ctx, Uint worker, Uint block) {
  const search_job_def* j = (const search_job_def*)ctx;
  const sim_def* sim = j->sim;
  Cplx* eps = (*j->eps)[worker].data();
  Cplx* M = (*j->M)[worker].data();
  Real p[DISP_PARAM_MAX];
  const Uint n0 = block * block_size, n1 = std::min(j->n_cand, n0 + block_size);
  for (Uint n = n0; n < n1; n++) {
    model_candidate(sim, j->n_params, n, p);
    for (Uint fi = j->f1i; fi <= j->f2i; fi++) eps[fi - j->f1i] = model_eps(sim, p, eps_freq(sim, fi));
    get_S_tline(sim, eps, M, j->f1i, j->f2i);
    Real e = 0.0f;
    for (Uint fi = j->f1i; fi <= j->f2i; fi++) {
      const Real h = hypotf(j->S[fi].real() - M[fi].real(), j->S[fi].imag() - M[fi].imag());
      e = e + h * h;
    }
    j->err[n] = e;
  }
}

/* The exhaustive search over the model's grid into err (n_cand values).
 * Returns 0 after one message. */
Bool model_search(const sim_def* sim, const Cplx* S, Uint n_cand, Real* err) {
  const disp_model_info_def* m = disp_info(sim->model);
  Uint f1i, f2i;
  fitted_range(sim, &f1i, &f2i);
  const Uint n_blocks = (n_cand + block_size - 1) / block_size;
  const Uint T = pool_threads(sim->n_threads, n_blocks);
  std::vector<std::vector<Cplx>> eps, M;
  try {
    eps.assign(T, std::vector<Cplx>(f2i - f1i + 1));
    M.assign(T, std::vector<Cplx>(sim->Nf));
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for search workspace.\n");
    return 0;
  }
  search_job_def j = {sim, S, m->n_params, n_cand, f1i, f2i, err, &eps, &M};
  if (!pool_run(T, n_blocks, search_block, &j)) {
    log_printf(log_error, "Unable to allocate space for search workspace.\n");
    return 0;
  }
  if (cancel_requested()) {
    log_printf(log_error, "The fit was cancelled.\n");
    return 0;
  }
  return 1;
}

/* ------------------------------------------------------------ polish */

/* The parameters the polish moves, in the coordinates it moves them in: a
 * logarithmic sweep's parameter by its logarithm (a time or a frequency
 * over decades, whose effect is even on that scale), the others as they
 * are.  A sweep of one value holds its parameter fixed. */
struct coords_def {
  const sim_def* sim;
  const disp_model_info_def* m;
  std::vector<Uint> free;   /* parameter index of each coordinate */
  std::vector<double> base; /* every parameter, the fixed ones' values */

  bool is_log(Uint c) const { return sim->model_p[free[c]].is_log != 0; }
  std::vector<double> params(const Vec& x) const {
    std::vector<double> p = base;
    for (Uint c = 0; c < free.size(); c++) p[free[c]] = is_log(c) ? exp(x(c)) : x(c);
    return p;
  }
  Vec coords(const std::vector<double>& p) const {
    Vec x((Eigen::Index)free.size());
    for (Uint c = 0; c < free.size(); c++) x(c) = is_log(c) ? log(p[free[c]]) : p[free[c]];
    return x;
  }
  /* Whether p lies in the passive range (and the corners in order). */
  bool passive(const std::vector<double>& p) const {
    for (Uint k = 0; k < m->n_params; k++)
      if (!std::isfinite(p[k]) || !disp_in_range(m->params[k].range, p[k])) return false;
    if (sim->model == disp_djordjevic_sarkar && !(p[2] < p[3])) return false;
    return true;
  }
  /* The polish stays within the sweeps' ranges: where the data hardly
   * see a parameter (a Djordjevic-Sarkar corner far above the band) the
   * least-squares valley runs out to values no material has, with the
   * others trading along it; the sweeps say what is plausible.  A value
   * held at a range's end is warned of. */
  void clamp(std::vector<double>* p) const {
    for (Uint k : free) {
      const model_sweep_def& sw = sim->model_p[k];
      const double lo = std::min(sw.vals[0], sw.vals[sw.N - 1]), hi = std::max(sw.vals[0], sw.vals[sw.N - 1]);
      (*p)[k] = std::min(std::max((*p)[k], lo), hi);
    }
  }
};

/* The model's S21 at every fitted frequency, in double. */
void model_S21(const sim_def* sim, const std::vector<double>& p, double d, Uint f1i, Uint f2i,
               std::vector<C>* M) {
  M->resize(f2i - f1i + 1);
  for (Uint fi = f1i; fi <= f2i; fi++) {
    const double f = (double)eps_freq(sim, fi);
    (*M)[fi - f1i] = eps_S21_double(sim, f, model_eps_double(sim, p.data(), f), d);
  }
}

double residual_ss(const Cplx* S, const std::vector<C>& M, Uint f1i) {
  double e = 0.0;
  for (size_t t = 0; t < M.size(); t++) e += std::norm(C(S[f1i + t].real(), S[f1i + t].imag()) - M[t]);
  return e;
}

/* The step of coordinate c for central differences. */
double diff_step(const coords_def& co, const Vec& x, Uint c) {
  return co.is_log(c) ? 1e-6 : 1e-6 * std::max(1e-3, fabs(x(c)));
}

/* The model's derivatives by each coordinate at x (columns of J, complex),
 * by central differences; a side that leaves the passive range is
 * replaced by the one-sided difference. */
void jacobian(const coords_def& co, const Vec& x, double d, Uint f1i, Uint f2i, const std::vector<C>& M0,
              std::vector<std::vector<C>>* J) {
  const Uint P = (Uint)co.free.size();
  J->assign(P, std::vector<C>());
  std::vector<C> Mp, Mm;
  for (Uint c = 0; c < P; c++) {
    const double h = diff_step(co, x, c);
    Vec xp = x, xm = x;
    xp(c) += h;
    xm(c) -= h;
    std::vector<double> pp = co.params(xp), pm = co.params(xm);
    const bool okp = co.passive(pp), okm = co.passive(pm);
    if (okp) model_S21(co.sim, pp, d, f1i, f2i, &Mp);
    if (okm) model_S21(co.sim, pm, d, f1i, f2i, &Mm);
    std::vector<C>& col = (*J)[c];
    col.resize(M0.size());
    for (size_t t = 0; t < M0.size(); t++) {
      if (okp && okm) col[t] = (Mp[t] - Mm[t]) / (2 * h);
      else if (okp) col[t] = (Mp[t] - M0[t]) / h;
      else if (okm) col[t] = (M0[t] - Mm[t]) / h;
      else col[t] = 0.0;
    }
  }
}

/* J^T J and J^T r of the real residual vector (Re, Im of each point). */
void normal_eq(const std::vector<std::vector<C>>& J, const Cplx* S, const std::vector<C>& M, Uint f1i,
               Mat* A, Vec* g) {
  const Uint P = (Uint)J.size();
  *A = Mat::Zero(P, P);
  *g = Vec::Zero(P);
  for (Uint a = 0; a < P; a++) {
    for (Uint b = a; b < P; b++) {
      double s = 0.0;
      for (size_t t = 0; t < M.size(); t++) s += (std::conj(J[a][t]) * J[b][t]).real();
      (*A)(a, b) = (*A)(b, a) = s;
    }
    double s = 0.0;
    for (size_t t = 0; t < M.size(); t++)
      s += (std::conj(J[a][t]) * (C(S[f1i + t].real(), S[f1i + t].imag()) - M[t])).real();
    (*g)(a) = s;
  }
}

/* Levenberg-Marquardt from the grid winner p (updated in place): steps
 * that lower the residual sum are taken, the damping falls after each and
 * rises after a refused one; a step that leaves the passive range is
 * refused.  Stops when the sum no longer falls by a part in 1e12 or the
 * damping runs away.  Returns the final residual sum. */
double polish(const coords_def& co, std::vector<double>* p, const Cplx* S, double d, Uint f1i, Uint f2i) {
  std::vector<C> M, Mt;
  model_S21(co.sim, *p, d, f1i, f2i, &M);
  double e = residual_ss(S, M, f1i);
  if (co.free.empty() || !std::isfinite(e)) return e;
  Vec x = co.coords(*p);
  double lambda = 1e-3;
  std::vector<std::vector<C>> J;
  Mat A;
  Vec g;
  for (int it = 0; it < 200; it++) {
    jacobian(co, x, d, f1i, f2i, M, &J);
    normal_eq(J, S, M, f1i, &A, &g);
    bool moved = false;
    while (lambda < 1e12) {
      Mat Ad = A;
      for (Eigen::Index k = 0; k < A.rows(); k++) Ad(k, k) += lambda * std::max(A(k, k), 1e-300);
      const Vec step = Ad.ldlt().solve(g);
      if (!step.allFinite()) {
        lambda *= 10;
        continue;
      }
      std::vector<double> pt = co.params(x + step);
      co.clamp(&pt);
      if (co.passive(pt)) {
        model_S21(co.sim, pt, d, f1i, f2i, &Mt);
        const double et = residual_ss(S, Mt, f1i);
        if (et < e) {
          const double gain = e - et;
          x = co.coords(pt);
          *p = pt;
          M.swap(Mt);
          e = et;
          lambda = std::max(lambda * 0.1, 1e-9);
          moved = true;
          if (gain <= 1e-12 * e) return e;
          break;
        }
      }
      lambda *= 10;
    }
    if (!moved) break;
  }
  return e;
}

/* -------------------------------------------------------- intervals */

/* The parameters' and the nodes' uncertainty at the optimum p.  The
 * covariance of the free coordinates is (J^T J)^-1 times the noise
 * variance, from the residual with its degrees of freedom (two per
 * frequency, one per free parameter), each parameter's variance widened
 * by the residual's correlation over frequency (or taken from the scatter
 * of repeated scans) as the node fit does, plus the thickness's
 * uncertainty through the linearised shift of the optimum per metre. */
struct model_cov_def {
  Mat cov;           /* free coordinates */
  double var = 0;    /* white-noise variance per real component */
  double var_all = 0; /* the intervals' variance, averaged over the parameters */
  bool ok = false;
};

void covariance(const coords_def& co, const std::vector<double>& p, const sim_def* sim, const Cplx* S,
                const double* scan_var, Uint f1i, Uint f2i, model_cov_def* out) {
  const Uint P = (Uint)co.free.size();
  const double d = sim->d;
  std::vector<C> M;
  model_S21(sim, p, d, f1i, f2i, &M);
  const Uint n = (Uint)M.size();
  const double rss = residual_ss(S, M, f1i);
  const double dof = 2.0 * n - P;
  out->var = dof > 0 ? rss / dof : HUGE_VAL;
  out->var_all = out->var;
  out->cov = Mat::Zero(P, P);
  if (P == 0 || !(out->var < HUGE_VAL)) return;
  const Vec x = co.coords(p);
  std::vector<std::vector<C>> J;
  jacobian(co, x, d, f1i, f2i, M, &J);
  Mat A;
  Vec g;
  normal_eq(J, S, M, f1i, &A, &g);
  /* The parameters' scales differ by many decades (a permittivity of
   * order 1, a frequency of 1e10 Hz), so the matrix is inverted with unit
   * diagonal.  A parameter the data do not see would make it singular; a
   * ridge far below any measured sensitivity gives it a wide interval. */
  Vec sc(P);
  for (Uint k = 0; k < P; k++) sc(k) = A(k, k) > 0 ? 1.0 / sqrt(A(k, k)) : 1.0;
  Mat As = sc.asDiagonal() * A * sc.asDiagonal();
  for (Uint k = 0; k < P; k++) As(k, k) += 1e-12;
  const Mat Pinv = sc.asDiagonal() * As.ldlt().solve(Mat::Identity(P, P)) * sc.asDiagonal();
  if (!Pinv.allFinite()) return;

  /* The residual turned by the model's phase, its correlation. */
  std::vector<C> u(n), turn(n);
  for (Uint t = 0; t < n; t++) {
    const double am = std::abs(M[t]);
    turn[t] = am > 0 ? std::conj(M[t]) / am : C(1.0);
    u[t] = (C(S[f1i + t].real(), S[f1i + t].imag()) - M[t]) * turn[t];
  }
  std::vector<C> R, gk, scratch;
  bool any = false;
  const bool corr = eps_residual_correlation(u, &R, &any) && any;
  Vec var_k = Vec::Constant(P, out->var);
  double sum_var = 0.0, sum_w = 0.0;
  for (Uint k = 0; k < P; k++) {
    /* g_t: the least-squares change of coordinate k per unit residual at
     * point t, row k of (J^T J)^-1 J^T. */
    gk.assign(n, C(0.0));
    double white = 0.0, a_sum = 0.0;
    for (Uint t = 0; t < n; t++) {
      C v = 0.0;
      for (Uint c = 0; c < P; c++) v += Pinv(k, c) * J[c][t];
      gk[t] = v * turn[t];
      white += std::norm(gk[t]);
      if (scan_var) a_sum += std::norm(gk[t]) * scan_var[f1i + t];
    }
    if (!(white > 0.0)) continue;
    const double factor = corr ? eps_correlation_factor(gk, white, R, &scratch) : 1.0;
    const double base = scan_var ? a_sum / white : out->var;
    var_k(k) = base + out->var * (factor - 1.0);
    sum_var += var_k(k) * white;
    sum_w += white;
  }
  if (sum_w > 0.0) out->var_all = sum_var / sum_w;
  const Vec s = var_k.cwiseSqrt();
  out->cov = s.asDiagonal() * Pinv * s.asDiagonal();
  /* The thickness: dx/dd = -(J^T J)^-1 J^T dM/dd. */
  if (sim->d_sigma > 0.0f) {
    const double hd = 1e-6 * fabs(d);
    std::vector<C> Mp, Mm;
    model_S21(sim, p, d + hd, f1i, f2i, &Mp);
    model_S21(sim, p, d - hd, f1i, f2i, &Mm);
    Vec b = Vec::Zero(P);
    for (Uint c = 0; c < P; c++)
      for (Uint t = 0; t < n; t++) b(c) += (std::conj(J[c][t]) * ((Mp[t] - Mm[t]) / (2 * hd))).real();
    const Vec dx = -(Pinv * b) * (double)sim->d_sigma;
    out->cov += dx * dx.transpose();
  }
  out->ok = out->cov.allFinite();
}

/* --------------------------------------------------------- the fit */

/* The relative RMS figure of a residual sum over n points, as the log shows
 * it (against the measured spectrum's mean power). */
double rms_of(double e, Uint n, double avg_S) { return sqrt((e / n) / avg_S); }

void log_params(const char* lead, const disp_model_info_def* m, const double* p) {
  log_printf(log_info, "%s", lead);
  for (Uint k = 0; k < m->n_params; k++)
    log_printf(log_info, "%s%s=%e", k ? " " : "", m->params[k].name, p[k]);
  log_printf(log_info, "\n");
}

}  // namespace

double model_residual_sum(const sim_def* sim, const Cplx* S, const std::vector<double>& params) {
  Uint f1i, f2i;
  fitted_range(sim, &f1i, &f2i);
  std::vector<C> M;
  model_S21(sim, params, sim->d, f1i, f2i, &M);
  return residual_ss(S, M, f1i);
}

Bool model_finish(const sim_def* sim, const Cplx* S, const fit_options_def* opt, fit_result_def* res,
                  const double* thickness, replace_set_def* files) {
  const disp_model_info_def* m = disp_info(sim->model);
  const Uint Nb = sim->band.N, Nf = sim->Nf;
  Uint f1i, f2i;
  fitted_range(sim, &f1i, &f2i);
  const std::vector<double>& p = res->model_params;
  try {
    coords_def co{sim, m, {}, p};
    for (Uint k = 0; k < m->n_params; k++)
      if (sim->model_p[k].N > 1) co.free.push_back(k);
    model_cov_def cv;
    covariance(co, p, sim, S, opt->scan_var, f1i, f2i, &cv);
    res->noise_sigma = sqrt(cv.var);
    res->interval_sigma = sqrt(cv.var_all);

    /* Each parameter's interval: one standard deviation either side in
     * its coordinate (a logarithmic one's ends are then a factor apart),
     * kept inside the passive range (as a loss's interval stops at 0). */
    res->model_low = p;
    res->model_high = p;
    for (Uint c = 0; c < co.free.size(); c++) {
      const Uint k = co.free[c];
      const double sd = cv.ok && cv.cov(c, c) >= 0 ? sqrt(cv.cov(c, c)) : HUGE_VAL;
      double lo, hi;
      if (co.is_log(c)) {
        lo = p[k] * exp(-sd), hi = p[k] * exp(sd);
      } else {
        lo = p[k] - sd, hi = p[k] + sd;
      }
      const Uint r = m->params[k].range;
      if (r != disp_range_unit && r != disp_range_nonnegative) lo = std::max(lo, 0.0);
      if (r == disp_range_nonnegative) lo = std::max(lo, 0.0);
      if (r == disp_range_unit) lo = std::max(lo, 0.0), hi = std::min(hi, 1.0);
      res->model_low[k] = lo;
      res->model_high[k] = hi;
    }

    /* The nodes: the model's eps at each band node frequency, its
     * intervals from the parameters' covariance through the model's
     * derivatives there. */
    res->eps.resize(Nb);
    res->nodes.assign(Nb, fit_node_quality_def());
    const Vec x = co.coords(p);
    for (Uint k = 0; k < Nb; k++) {
      const double f = (double)sim->band.vals[k];
      const C e = model_eps_double(sim, p.data(), f);
      res->eps[k] = Cplx((Real)e.real(), (Real)e.imag());
      fit_node_quality_def& q = res->nodes[k];
      memset((void*)&q, 0, sizeof(q));
      Eigen::MatrixXd G(2, co.free.size());
      for (Uint c = 0; c < co.free.size(); c++) {
        const double h = diff_step(co, x, c);
        Vec xp = x, xm = x;
        xp(c) += h;
        xm(c) -= h;
        const C de = (model_eps_double(sim, co.params(xp).data(), f) -
                      model_eps_double(sim, co.params(xm).data(), f)) / (2 * h);
        G(0, c) = de.real();
        G(1, c) = -de.imag();
      }
      const Eigen::Matrix2d ce = cv.ok && co.free.size() ? Eigen::Matrix2d(G * cv.cov * G.transpose())
                                                          : Eigen::Matrix2d::Zero();
      const bool known = cv.ok || co.free.empty();
      q.eps_real_ls = e.real();
      q.eps_loss_ls = -e.imag();
      q.eps_real_sigma = known ? sqrt(std::max(0.0, ce(0, 0))) : HUGE_VAL;
      q.eps_loss_sigma = known ? sqrt(std::max(0.0, ce(1, 1))) : HUGE_VAL;
      q.eps_real_low = q.eps_real_ls - q.eps_real_sigma;
      q.eps_real_high = q.eps_real_ls + q.eps_real_sigma;
      q.eps_loss_low = std::max(q.eps_loss_ls - q.eps_loss_sigma, std::min(0.0, q.eps_loss_ls));
      q.eps_loss_high = q.eps_loss_ls + q.eps_loss_sigma;
    }

    /* Whether the model describes the data: the residual of every node's
     * window against the measurement's own noise, as for the nodes. */
    std::vector<C> M, r(Nf, C(0.0));
    std::vector<char> fitted(Nf, 0);
    model_S21(sim, p, sim->d, f1i, f2i, &M);
    for (Uint fi = f1i; fi <= f2i; fi++) {
      r[fi] = C(S[fi].real(), S[fi].imag()) - M[fi - f1i];
      fitted[fi] = 1;
    }
    eps_misfit_windows(sim, S, r, r, fitted, &res->nodes);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for the result table.\n");
    return 0;
  }

  for (Uint k = 0; k < m->n_params && opt->report_misfit; k++) {
    const Bool fixed = sim->model_p[k].N < 2;
    log_printf(log_info, fixed ? "%s = %.6g (held)\n" : "%s = %.6g (68 %% interval %.6g to %.6g)\n",
               m->params[k].name, p[k], res->model_low[k], res->model_high[k]);
  }
  if (!opt->output) {
    if (opt->report_misfit) eps_log_misfit(res->nodes);
    return 1;
  }
  const bool want_table = sim->table && opt->table;
  replace_set_def own;
  replace_set_init(&own);
  replace_set_def* set = files ? files : &own;
  if (!eps_write_eps(sim, opt->output, res->eps.data(), set)) return 0;
  if (want_table && !eps_write_table(sim, opt->table, res->eps.data(), res->nodes.data(), thickness, set))
    return 0;
  if (opt->model_table && !model_write_csv(sim, opt->model_table, res, set)) return 0;
  if (!files && !eps_commit_files(set)) return 0;
  if (opt->report_misfit) eps_log_misfit(res->nodes);
  return 1;
}

Bool model_fit_once(sim_def* sim, const Cplx* S, const search_backend_def* b, const fit_options_def* opt,
                    fit_result_def* res_in) {
  fit_result_def local;
  fit_result_def* res = res_in ? res_in : &local;
  *res = fit_result_def();
  const disp_model_info_def* m = disp_info(sim->model);
  const Uint Nf = sim->Nf;
  sim->df = eps_freq_step(sim);
  Uint f1i, f2i;
  fitted_range(sim, &f1i, &f2i);

  /* Mean power of the whole measured spectrum, as the node fit forms it:
   * the RMS figures are relative to it. */
  Real sum = 0.0f;
  for (Uint fi = 0; fi < Nf; fi++) {
    const Real h = hypotf(S[fi].real(), S[fi].imag());
    sum = sum + h * h;
  }
  const Real avg_S = sum / (Real)Nf;

  Uint n_cand = 1;
  for (Uint k = 0; k < m->n_params; k++) n_cand *= sim->model_p[k].N;
  Real* err = (Real*)malloc((size_t)n_cand * sizeof(Real));
  if (!err) {
    log_printf(log_error, "Unable to allocate space for err_copy.\n");
    return 0;
  }
  const char* line = b && !b->gpu ? b->global_line : "CPU: Computing %d cases. ";
  log_printf(log_info, line, (int)n_cand);
  if (!model_search(sim, S, n_cand, err)) {
    log_printf(log_info, "\n");
    free(err);
    return 0;
  }
  log_printf(log_info, "\n");
  Uint best_idx = 0;
  Real best_err = no_fit;
  eps_select(err, n_cand, &best_idx, &best_err);
  const Bool won = eps_has_winner(err, n_cand, best_err);
  if (won && opt->keep_errors && res_in) {
    try {
      res->searches.push_back(fit_search_def{fit_global, 0, best_idx, best_err, std::vector<Real>(err, err + n_cand)});
    } catch (const std::bad_alloc&) {
      free(err);
      log_printf(log_error, "Unable to allocate space for err_copy.\n");
      return 0;
    }
  }
  free(err);
  if (!won) return 0;
  const Real x = (best_err / (Real)(f2i - f1i + 1)) / avg_S;
  log_printf(log_info, "RMS Error: %.1f %%\n", (double)sqrtf(x) * 100.0);

  Real pg[DISP_PARAM_MAX];
  model_candidate(sim, m->n_params, best_idx, pg);
  std::vector<double> p(pg, pg + m->n_params);
  log_params("", m, p.data());
  res->model_grid = p;

  /* The polish: least squares in double from the grid winner. */
  coords_def co{sim, m, {}, p};
  for (Uint k = 0; k < m->n_params; k++)
    if (sim->model_p[k].N > 1) co.free.push_back(k);
  double e;
  try {
    e = polish(co, &p, S, sim->d, f1i, f2i);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for search workspace.\n");
    return 0;
  }
  const double rms = rms_of(e, f2i - f1i + 1, (double)avg_S);
  log_printf(log_info, "Least squares: RMS Error: %.1f %%\n", rms * 100.0);
  res->rms_global = (Real)rms;
  res->model_params = p;
  try {
    for (Uint k = 0; k < m->n_params; k++) res->model_names.push_back(m->params[k].name);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for the result table.\n");
    return 0;
  }
  /* A winner at an end of its sweep that the polish did not bring inside
   * it: the best value may lie beyond the sweep, where the search could
   * not look (another minimum than the one polished). */
  Uint rest = best_idx;
  for (Uint k = 0; k < m->n_params; k++) {
    const model_sweep_def& sw = sim->model_p[k];
    const Uint j = rest % sw.N;
    rest /= sw.N;
    if (sw.N < 2) continue;
    const double lo = std::min(sw.vals[0], sw.vals[sw.N - 1]), hi = std::max(sw.vals[0], sw.vals[sw.N - 1]);
    if ((j == 0 || j == sw.N - 1) && !(p[k] > lo && p[k] < hi) && (p[k] <= lo || p[k] >= hi))
      log_printf(log_warning, "Warning: model_%s is at the end of its sweep (%g); widen the sweep.\n",
                 m->params[k].name, p[k]);
  }
  return model_finish(sim, S, opt, res, nullptr, nullptr);
}
