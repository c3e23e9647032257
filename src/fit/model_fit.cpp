/* model_fit: the dispersion model's polish, intervals and files (see
 * model_fit.h). */
#include "fit/model_fit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <new>
#include <vector>

#include "fit/eps_uncertainty.h"
#include "fit/gen_aux.h"
#include "fit/weights.h"
#include "model/dispersion.h"
#include "model/eps_model.h"
#include "model/gen_model.h"
#include "model/medium.h"
#include "model/model_eps.h"
#include "platform/log.h"
#include "platform/replace.h"

namespace {

typedef std::complex<double> C;
typedef Eigen::MatrixXd Mat;
typedef Eigen::VectorXd Vec;

/* The measured data as the least squares see them: the fitted range's
 * S21 and, with reflection data, its S11 after them. */
struct meas_def {
  const sim_def* sim;
  gen_aux_host aux;
  std::shared_ptr<stack_host_def> st; /* a stack's known layers, which aux points into */
  std::shared_ptr<std::vector<Real>> weight; /* and the noise weights */
  Uint f1i, f2i;
  std::vector<C> S; /* n S21 values, then n S11 values with reflection */
  /* Each value's weight in the sum of squares: the search's noise weight
   * of its frequency ("weights 1": 1/sigma^2 over its mean, so the sum
   * keeps an unweighted fit's scale), else 1. */
  std::vector<double> w;
  /* With weights: each value's known noise variance per real component in
   * those weighted units (w sigma^2, about the same everywhere); empty
   * without. */
  std::vector<double> known;
};

meas_def measured(const sim_def* sim, const Cplx* S21, const fit_options_def* opt) {
  meas_def m;
  m.sim = sim;
  m.st = std::make_shared<stack_host_def>();
  m.weight = std::make_shared<std::vector<Real>>();
  if (!gen_host_aux(sim, opt, m.st.get(), m.weight.get(), &m.aux)) throw std::bad_alloc(); /* formed once already by the fit: only memory can fail */
  m.aux.S11 = sim_has_reflection(sim) ? opt->S11 : nullptr;
  m.f1i = sim->band_fi1[0];
  m.f2i = sim->band_fi2[sim->band.N - 2];
  for (Uint fi = m.f1i; fi <= m.f2i; fi++) m.S.push_back(C(S21[fi].real(), S21[fi].imag()));
  if (m.aux.S11)
    for (Uint fi = m.f1i; fi <= m.f2i; fi++) m.S.push_back(C(m.aux.S11[fi].real(), m.aux.S11[fi].imag()));
  /* The polish minimises the sum the search minimised, and the intervals
   * take the noise the weights came from: a terahertz spectrum's noise
   * rises by an order of magnitude towards the band's edges, where an
   * unweighted sum would let the noisiest frequencies pull the fit. */
  const Uint n = m.f2i - m.f1i + 1;
  m.w.assign(m.S.size(), 1.0);
  for (size_t t = 0; t < m.S.size() && m.aux.weight; t++) m.w[t] = (double)m.aux.weight[m.f1i + t % n];
  if (m.aux.weight && opt->sigma) {
    m.known.resize(m.S.size());
    for (size_t t = 0; t < m.S.size(); t++) {
      const double s = opt->sigma[m.f1i + t % n];
      m.known[t] = m.w[t] * s * s;
    }
  }
  return m;
}

/* The parameters of a candidate: the model's, then mu' and mu'' when mu
 * is searched (gen_dims of them, the candidate grid's order). */
Uint n_model(const sim_def* sim) { return disp_n_params(sim->model); }

/* The model's response at every point of md for parameters p and
 * thickness d, in double (medium_response_double: the slab with mu, the
 * guide, the spreading), in md.S's order. */
void response(const meas_def& md, const std::vector<double>& p, double d, std::vector<C>* M) {
  const sim_def* sim = md.sim;
  const Uint n = md.f2i - md.f1i + 1, P = n_model(sim);
  M->assign(md.aux.S11 ? 2 * n : n, C(0.0));
  const C mu = sim_has_mu(sim) ? C(p[P], -p[P + 1]) : C(1.0, 0.0);
  for (Uint fi = md.f1i; fi <= md.f2i; fi++) {
    const double f = (double)eps_freq(sim, fi);
    C s21, s11;
    medium_response_double(sim, &md.aux, f, fi, model_eps_double(sim, p.data(), f), mu, d, &s21,
                           md.aux.S11 ? &s11 : nullptr);
    (*M)[fi - md.f1i] = s21;
    if (md.aux.S11) (*M)[n + fi - md.f1i] = s11;
  }
}

double residual_ss(const meas_def& md, const std::vector<C>& M) {
  double e = 0.0;
  for (size_t t = 0; t < M.size(); t++) e += md.w[t] * std::norm(md.S[t] - M[t]);
  return e;
}

/* The parameters the polish moves, in the coordinates it moves them in: a
 * logarithmic sweep's parameter by its logarithm (a time or a frequency
 * over decades, whose effect is even on that scale), the others as they
 * are.  A sweep of one value holds its parameter fixed. */
struct coords_def {
  const sim_def* sim;
  std::vector<Uint> free;   /* parameter index of each coordinate */
  std::vector<double> base; /* every parameter, the fixed ones' values */

  coords_def(const sim_def* s, const std::vector<double>& p) : sim(s), base(p) {
    for (Uint k = 0; k < (Uint)p.size(); k++)
      if (gen_dim(sim, k).N > 1) free.push_back(k);
  }
  bool log_sweep(Uint k) const {
    const Uint P = n_model(sim);
    if (k < P) return sim->model_p[k].is_log != 0;
    return (k == P ? sim->mu_real.is_log : sim->mu_imag.is_log) != 0;
  }
  bool is_log(Uint c) const { return log_sweep(free[c]); }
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
  /* Whether the model's parameters lie in the passive range (and the
   * corners in order). */
  bool passive(const std::vector<double>& p) const {
    const disp_model_info_def* m = disp_info(sim->model);
    for (size_t k = 0; k < p.size(); k++)
      if (!std::isfinite(p[k])) return false;
    for (Uint k = 0; k < m->n_params; k++)
      if (!disp_in_range(m->params[k].range, p[k])) return false;
    if (sim->model == disp_djordjevic_sarkar && !(p[2] < p[3])) return false;
    return true;
  }
  /* The polish stays within the sweeps' ranges: where the data hardly see
   * a parameter (a Djordjevic-Sarkar corner far above the band) the
   * least-squares valley runs out to values no material has, with the
   * others trading along it; the sweeps say what is plausible.  A value
   * held at a range's end is warned of. */
  void clamp(std::vector<double>* p) const {
    for (Uint k : free) {
      const gen_dim_def sw = gen_dim(sim, k);
      const double lo = std::min(sw.vals[0], sw.vals[sw.N - 1]), hi = std::max(sw.vals[0], sw.vals[sw.N - 1]);
      (*p)[k] = std::min(std::max((*p)[k], lo), hi);
    }
  }
};

/* The step of coordinate c for central differences. */
double diff_step(const coords_def& co, const Vec& x, Uint c) {
  return co.is_log(c) ? 1e-6 : 1e-6 * std::max(1e-3, fabs(x(c)));
}

/* The response's derivatives by each coordinate at x (columns of J,
 * complex), by central differences; a side that leaves the passive range
 * is replaced by the one-sided difference. */
void jacobian(const meas_def& md, const coords_def& co, const Vec& x, double d, const std::vector<C>& M0,
              std::vector<std::vector<C>>* J) {
  const Uint P = (Uint)co.free.size();
  J->assign(P, std::vector<C>());
  std::vector<C> Mp, Mm;
  for (Uint c = 0; c < P; c++) {
    const double h = diff_step(co, x, c);
    Vec xp = x, xm = x;
    xp(c) += h;
    xm(c) -= h;
    const std::vector<double> pp = co.params(xp), pm = co.params(xm);
    const bool okp = co.passive(pp), okm = co.passive(pm);
    if (okp) response(md, pp, d, &Mp);
    if (okm) response(md, pm, d, &Mm);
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
void normal_eq(const meas_def& md, const std::vector<std::vector<C>>& J, const std::vector<C>& M, Mat* A, Vec* g) {
  const Uint P = (Uint)J.size();
  *A = Mat::Zero(P, P);
  *g = Vec::Zero(P);
  for (Uint a = 0; a < P; a++) {
    for (Uint b = a; b < P; b++) {
      double s = 0.0;
      for (size_t t = 0; t < M.size(); t++) s += md.w[t] * (std::conj(J[a][t]) * J[b][t]).real();
      (*A)(a, b) = (*A)(b, a) = s;
    }
    double s = 0.0;
    for (size_t t = 0; t < M.size(); t++) s += md.w[t] * (std::conj(J[a][t]) * (md.S[t] - M[t])).real();
    (*g)(a) = s;
  }
}

/* Levenberg-Marquardt from the grid winner p (updated in place): steps
 * that lower the residual sum are taken, the damping falls after each and
 * rises after a refused one; a step is projected into the sweeps' ranges
 * and refused when it leaves the passive range.  Stops when the sum no
 * longer falls by a part in 1e12 or the damping runs away.  Returns the
 * final residual sum. */
double polish(const meas_def& md, const coords_def& co, std::vector<double>* p, double d) {
  std::vector<C> M, Mt;
  response(md, *p, d, &M);
  double e = residual_ss(md, M);
  if (co.free.empty() || !std::isfinite(e)) return e;
  Vec x = co.coords(*p);
  double lambda = 1e-3;
  std::vector<std::vector<C>> J;
  Mat A;
  Vec g;
  for (int it = 0; it < 200; it++) {
    jacobian(md, co, x, d, M, &J);
    normal_eq(md, J, M, &A, &g);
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
        response(md, pt, d, &Mt);
        const double et = residual_ss(md, Mt);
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

/* The relative size of the part of S11's residual (model M, md.S's
 * order) that its noise does not explain: sqrt((sum |r|^2 - n noise^2) /
 * sum |M|^2) over the S11 values, S11's noise from the median squared
 * second difference of the measured S11 (12 s^2 ln 2 for complex Gaussian
 * noise of s^2 per component, a point's noise power 2 s^2); 0 without S11
 * or with too few points. */
double s11_scale_error(const meas_def& md, const std::vector<C>& M) {
  const size_t n = md.S.size() / 2;
  if (!md.aux.S11 || n < 7) return 0.0;
  std::vector<double> d2;
  for (size_t i = n + 1; i + 1 < 2 * n; i++) d2.push_back(std::norm(md.S[i - 1] - 2.0 * md.S[i] + md.S[i + 1]));
  std::nth_element(d2.begin(), d2.begin() + d2.size() / 2, d2.end());
  const double noise2 = 2.0 * d2[d2.size() / 2] / (12.0 * log(2.0));
  double e = 0.0, m = 0.0;
  for (size_t t = n; t < 2 * n; t++) {
    e += std::norm(md.S[t] - M[t]);
    m += std::norm(M[t]);
  }
  const double unexplained = e - (double)n * noise2;
  return m > 0.0 && unexplained > 0.0 ? sqrt(unexplained / m) : 0.0;
}

/* The covariance of the free coordinates at the optimum p: (J^T J)^-1
 * times the noise variance, from the residual with its degrees of freedom
 * (two per point, one per free parameter), each parameter's variance
 * widened by the residual's correlation over frequency (or taken from the
 * scatter of repeated scans) as the node fit does, plus the thickness's
 * uncertainty through the linearised shift of the optimum per metre and,
 * with reflection data, that of S11's scale. */
struct model_cov_def {
  Mat cov;            /* free coordinates */
  double var = 0;     /* white-noise variance per real component */
  double var_all = 0; /* the intervals' variance, averaged over the parameters */
  bool ok = false;
};

void covariance(const meas_def& md, const coords_def& co, const std::vector<double>& p, const fit_options_def* opt,
                model_cov_def* out) {
  const double* scan_var = opt->scan_var;
  const sim_def* sim = md.sim;
  const Uint P = (Uint)co.free.size();
  const double d = sim->d;
  std::vector<C> M;
  response(md, p, d, &M);
  const Uint n = (Uint)M.size(), n_freq = md.f2i - md.f1i + 1;
  const double rss = residual_ss(md, M);
  const double dof = 2.0 * n - P;
  out->var = dof > 0 ? rss / dof : HUGE_VAL;
  out->var_all = out->var;
  out->cov = Mat::Zero(P, P);
  if (P == 0 || !(out->var < HUGE_VAL)) {
    out->ok = P == 0;
    return;
  }
  const Vec x = co.coords(p);
  std::vector<std::vector<C>> J;
  jacobian(md, co, x, d, M, &J);
  Mat A;
  Vec g;
  normal_eq(md, J, M, &A, &g);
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

  /* The residual turned by the model's phase, and its correlation over
   * neighbouring points (S21's, then S11's). */
  std::vector<C> u(n), turn(n);
  for (Uint t = 0; t < n; t++) {
    const double am = std::abs(M[t]);
    turn[t] = am > 0 ? std::conj(M[t]) / am : C(1.0);
    u[t] = (md.S[t] - M[t]) * turn[t] * sqrt(md.w[t]);
  }
  const bool known = !md.known.empty();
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
      gk[t] = v * turn[t] * sqrt(md.w[t]);
      white += std::norm(gk[t]);
      if (known) a_sum += std::norm(gk[t]) * md.known[t];
      else if (scan_var && t < n_freq) a_sum += std::norm(gk[t]) * scan_var[md.f1i + t];
    }
    if (!(white > 0.0)) continue;
    const double factor = corr ? eps_correlation_factor(gk, white, R, &scratch) : 1.0;
    const double base = known || scan_var ? a_sum / white : out->var;
    var_k(k) = base + out->var * (factor - 1.0);
    /* Known noise correlated over P grid points (a zero-padded transform
     * of a trace): the parameter's least-squares sum over the band gathers
     * P times the variance of independent points.  The residual's own
     * correlation shows only part of that (the fit takes some of it), so
     * P is the least. */
    if (known && opt->sigma_corr_points > 1.0) var_k(k) = std::max(var_k(k), opt->sigma_corr_points * base);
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
    response(md, p, d + hd, &Mp);
    response(md, p, d - hd, &Mm);
    Vec b = Vec::Zero(P);
    for (Uint c = 0; c < P; c++)
      for (Uint t = 0; t < n; t++) b(c) += md.w[t] * (std::conj(J[c][t]) * ((Mp[t] - Mm[t]) / (2 * hd))).real();
    const Vec dx = -(Pinv * b) * (double)sim->d_sigma;
    out->cov += dx * dx.transpose();
  }
  /* The scale of S11, which a calibration knows least and the fit cannot
   * see (it trades eps against mu along the index): a scale error as large
   * as S11's residual above the noise, relative to the reflection, moves
   * the parameters by its least-squares response (as the node fit's
   * intervals count it). */
  if (md.aux.S11) {
    const double delta = s11_scale_error(md, M);
    if (delta > 0.0) {
      Vec b = Vec::Zero(P);
      for (Uint c = 0; c < P; c++)
        for (Uint t = n_freq; t < n; t++) b(c) += md.w[t] * (std::conj(J[c][t]) * (delta * M[t])).real();
      const Vec dx = Pinv * b;
      out->cov += dx * dx.transpose();
    }
  }
  out->ok = out->cov.allFinite();
}

/* The name of parameter k of the record's candidates. */
const char* param_name(const sim_def* sim, Uint k) {
  const disp_model_info_def* m = disp_info(sim->model);
  if (k < m->n_params) return m->params[k].name;
  return k == m->n_params ? "mu_real" : "mu_loss";
}

/* Models with two terms of one kind (two relaxations, two oscillators)
 * describe the same eps(f) with the terms exchanged, so overlapping sweeps
 * hold two mirror minima and the search's winner picks either.  The result
 * is given in one order, the slower relaxation (the larger tau) and the
 * higher resonance second: the first term's parameters start at first, the
 * second's at second, count of them each.  The terms are exchanged only
 * where that keeps every reported parameter's meaning: each pair of
 * partners both fitted, or both held at one value (a held value must stay
 * where its line put it).  Both p and grid are exchanged together. */
void canonical_order(const sim_def* sim, std::vector<double>* p, std::vector<double>* grid) {
  Uint first, second, count, key;
  if (sim->model == disp_debye2) first = 1, second = 3, count = 2, key = 1;        /* delta, tau */
  else if (sim->model == disp_lorentz2) first = 1, second = 4, count = 3, key = 1; /* delta, f0, gamma */
  else return;
  if (!((*p)[first + key] > (*p)[second + key])) return;
  for (Uint c = 0; c < count; c++) {
    const gen_dim_def a = gen_dim(sim, first + c), b = gen_dim(sim, second + c);
    const bool free_a = a.N > 1, free_b = b.N > 1;
    if (free_a != free_b || (!free_a && a.vals[0] != b.vals[0])) return;
  }
  for (Uint c = 0; c < count; c++) {
    std::swap((*p)[first + c], (*p)[second + c]);
    std::swap((*grid)[first + c], (*grid)[second + c]);
  }
}

/* The mean power of the measured data as the general driver forms it (S21
 * and S11 beside it), which the RMS figures are relative to. */
Real mean_power(const sim_def* sim, const Cplx* S21, const Cplx* S11) {
  Real sum = 0.0f;
  for (Uint fi = 0; fi < sim->Nf; fi++) {
    const Real h = hypotf(S21[fi].real(), S21[fi].imag());
    sum = sum + h * h;
    if (S11) {
      const Real h11 = hypotf(S11[fi].real(), S11[fi].imag());
      sum = sum + h11 * h11;
    }
  }
  return sum / (Real)sim->Nf;
}

}  // namespace

void model_log_grid(const sim_def* sim, const Real* p) {
  const Uint K = gen_dims(sim);
  for (Uint k = 0; k < K; k++) log_printf(log_info, "%s%s=%e", k ? " " : "", param_name(sim, k), (double)p[k]);
  log_printf(log_info, "\n");
}

double model_residual_sum(const sim_def* sim, const Cplx* S21, const fit_options_def* opt,
                          const std::vector<double>& params) {
  const meas_def md = measured(sim, S21, opt);
  std::vector<C> M;
  response(md, params, sim->d, &M);
  return residual_ss(md, M);
}

Bool model_polish(const sim_def* sim, const Cplx* S21, const fit_options_def* opt, const Real* p_grid,
                  Uint best_idx, fit_result_def* res) {
  const Uint K = gen_dims(sim);
  try {
    const meas_def md = measured(sim, S21, opt);
    std::vector<double> p(p_grid, p_grid + K);
    res->model_grid = p;
    const coords_def co(sim, p);
    const double e = polish(md, co, &p, sim->d);
    const Real avg_S = mean_power(sim, S21, md.aux.S11);
    const double rms = sqrt((e / (double)(md.f2i - md.f1i + 1)) / (double)avg_S);
    log_printf(log_info, "Least squares: RMS Error: %.1f %%\n", rms * 100.0);
    res->rms_global = (Real)rms;
    res->model_params = p;
    res->model_names.clear();
    for (Uint k = 0; k < K; k++) res->model_names.push_back(param_name(sim, k));
    /* A winner at an end of its sweep that the polish did not bring inside
     * it: the best value may lie beyond the sweep, where the search could
     * not look. */
    Uint rest = best_idx;
    for (Uint k = 0; k < K; k++) {
      const gen_dim_def sw = gen_dim(sim, k);
      const Uint j = rest % sw.N;
      rest /= sw.N;
      if (sw.N < 2 || (j != 0 && j != sw.N - 1)) continue;
      const double lo = std::min(sw.vals[0], sw.vals[sw.N - 1]), hi = std::max(sw.vals[0], sw.vals[sw.N - 1]);
      if (p[k] <= lo || p[k] >= hi)
        log_printf(log_warning, "Warning: %s%s is at the end of its sweep (%g); widen the sweep.\n",
                   k < n_model(sim) ? "model_" : "", param_name(sim, k), p[k]);
    }
    /* After the sweep check, which reads each value against its own sweep. */
    canonical_order(sim, &res->model_params, &res->model_grid);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for search workspace.\n");
    return 0;
  }
  return 1;
}

Bool model_finish(const sim_def* sim, const Cplx* S21, const fit_options_def* opt, const fit_result_def& r_in,
                  fit_result_def* res_out, const double* thickness, replace_set_def* files) {
  const Uint Nb = sim->band.N, Nf = sim->Nf, P = n_model(sim), K = gen_dims(sim);
  fit_result_def res;
  try {
    res = r_in;
    const std::vector<double>& p = res.model_params;
    const meas_def md = measured(sim, S21, opt);
    const coords_def co(sim, p);
    model_cov_def cv;
    covariance(md, co, p, opt, &cv);
    res.noise_sigma = sqrt(cv.var);
    res.interval_sigma = sqrt(cv.var_all);

    /* Each parameter's interval: one standard deviation either side in
     * its coordinate (a logarithmic one's ends are then a factor apart),
     * kept inside the passive range (as a loss's interval stops at 0). */
    res.model_low = p;
    res.model_high = p;
    const disp_model_info_def* m = disp_info(sim->model);
    for (Uint c = 0; c < co.free.size(); c++) {
      const Uint k = co.free[c];
      const double sd = cv.ok && cv.cov(c, c) >= 0 ? sqrt(cv.cov(c, c)) : HUGE_VAL;
      double lo = co.is_log(c) ? p[k] * exp(-sd) : p[k] - sd;
      double hi = co.is_log(c) ? p[k] * exp(sd) : p[k] + sd;
      if (k < P) {
        lo = std::max(lo, 0.0);
        if (m->params[k].range == disp_range_unit) hi = std::min(hi, 1.0);
      } else if (k == P + 1) {
        lo = std::max(lo, std::min(0.0, p[k])); /* a magnetic loss, as an eps'' */
      }
      res.model_low[k] = lo;
      res.model_high[k] = hi;
    }

    /* The nodes: the model's eps at each band node frequency, its
     * intervals from the parameters' covariance through the model's
     * derivatives there. */
    res.eps.resize(Nb);
    res.mu.clear();
    if (sim_has_mu(sim)) res.mu.assign(Nb, Cplx((Real)p[P], (Real)-p[P + 1]));
    res.nodes.assign(Nb, fit_node_quality_def());
    const Vec x = co.coords(p);
    for (Uint k = 0; k < Nb; k++) {
      const double f = (double)sim->band.vals[k];
      const C e = model_eps_double(sim, p.data(), f);
      res.eps[k] = Cplx((Real)e.real(), (Real)e.imag());
      fit_node_quality_def& q = res.nodes[k];
      memset((void*)&q, 0, sizeof(q));
      Mat G = Mat::Zero(2, co.free.size());
      for (Uint c = 0; c < co.free.size(); c++) {
        if (co.free[c] >= P) continue; /* mu does not move eps */
        const double h = diff_step(co, x, c);
        Vec xp = x, xm = x;
        xp(c) += h;
        xm(c) -= h;
        const C de = (model_eps_double(sim, co.params(xp).data(), f) - model_eps_double(sim, co.params(xm).data(), f)) /
                     (2 * h);
        G(0, c) = de.real();
        G(1, c) = -de.imag();
      }
      const Mat ce = co.free.empty() ? Mat::Zero(2, 2) : Mat(G * cv.cov * G.transpose());
      q.eps_real_ls = e.real();
      q.eps_loss_ls = -e.imag();
      q.eps_real_sigma = cv.ok ? sqrt(std::max(0.0, ce(0, 0))) : HUGE_VAL;
      q.eps_loss_sigma = cv.ok ? sqrt(std::max(0.0, ce(1, 1))) : HUGE_VAL;
      q.eps_real_low = q.eps_real_ls - q.eps_real_sigma;
      q.eps_real_high = q.eps_real_ls + q.eps_real_sigma;
      q.eps_loss_low = std::max(q.eps_loss_ls - q.eps_loss_sigma, std::min(0.0, q.eps_loss_ls));
      q.eps_loss_high = q.eps_loss_ls + q.eps_loss_sigma;
    }

    /* Whether the model describes the data: the residual of S21 in every
     * node's window against the measurement's own noise, as for the
     * nodes. */
    std::vector<C> M, rr(Nf, C(0.0));
    std::vector<char> fitted(Nf, 0);
    response(md, p, sim->d, &M);
    for (Uint fi = md.f1i; fi <= md.f2i; fi++) {
      rr[fi] = md.S[fi - md.f1i] - M[fi - md.f1i];
      fitted[fi] = 1;
    }
    eps_misfit_windows(sim, S21, rr, rr, fitted, &res.nodes, md.known.empty() ? nullptr : opt->sigma);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for the result table.\n");
    return 0;
  }

  /* The parameters with their intervals, once, for the reported fit (a
   * sweep's trial fits stay quiet). */
  for (Uint k = 0; k < K && opt->report_misfit; k++) {
    const Bool fixed = gen_dim(sim, k).N < 2;
    log_printf(log_info, fixed ? "%s = %.6g (held)\n" : "%s = %.6g (68 %% interval %.6g to %.6g)\n",
               param_name(sim, k), res.model_params[k], res.model_low[k], res.model_high[k]);
  }
  Bool ok = 1;
  if (opt->output) {
    replace_set_def own;
    replace_set_init(&own);
    replace_set_def* set = files ? files : &own;
    ok = eps_write_eps(sim, opt->output, res.eps.data(), set) &&
         (!sim_has_mu(sim) || !opt->mu_output || eps_write_eps(sim, opt->mu_output, res.mu.data(), set)) &&
         (!sim->table || !opt->table ||
          eps_write_table(sim, opt->table, res.eps.data(), res.nodes.data(), thickness, set)) &&
         (!opt->model_table || model_write_csv(sim, opt->model_table, &res, set)) &&
         (files || eps_commit_files(set));
  }
  if (ok && opt->report_misfit) eps_log_misfit(res.nodes);
  if (ok && res_out) *res_out = std::move(res);
  return ok;
}
