/* gen_uncertainty: intervals and flags of the general model's nodes (see
 * gen_uncertainty.h). */
#include "fit/gen_uncertainty.h"

#include <math.h>
#include <string.h>

#include <Eigen/Dense>
#include <algorithm>
#include <complex>

#include "fit/eps_uncertainty.h"
#include "fit/block_tridiag.h"
#include "fit/weights.h"
#include "model/eps_model.h"
#include "model/gen_model.h"

namespace {

typedef std::complex<double> C;
typedef Eigen::MatrixXd M;
typedef Eigen::VectorXd V;

/* The misfit flag's thresholds, as for the transmission-only fit: more than
 * this many times the noise the data show, and above this share of the
 * measured RMS; fewer second differences give no noise figure. */
const double misfit_noise_ratio = 8.0;
const double misfit_floor_percent = 2.0;
const size_t misfit_min_points = 5;

/* One fitted frequency: its interval and weights, the measured values less
 * the model (S21, S11), and the model's derivatives by the P material
 * values of the frequency (eps', eps'', mu', mu''). */
struct point_def {
  Uint fi, i;
  double wl, wr, w; /* interpolation weights; the error's weight */
  C m21, m11;       /* the model at the fit's node values */
  C r21, r11;
  C d21[4], d11[4];
  C dd21, dd11; /* by the thickness, with d_sigma */
};

/* How far a node's value reaches in the inverse of the normal matrix, in
 * nodes each side: for hat functions its blocks fall by about a quarter
 * per node, so the fourth neighbour is below 1 % and the rest is left out
 * (as for the transmission-only intervals). */
const Uint reach = 4;

/* The block-tridiagonal normal matrix of the node values (ridge
 * included). */
typedef block_tridiag_def<M> gen_normal_def;

/* The noise variance that each node value's interval uses (node_var:
 * band.N vectors of P), and its mean over all values weighted by their
 * white-noise variance (returned).
 *
 * A real bench leaves a residual that is mostly model error (fixture,
 * connectors, a standing wave between port and sample, a reference plane
 * a little off), smooth over many neighbouring frequencies.  A node value
 * moves by Re sum_t conj(g_t) r_t for residual r (g_t its row of
 * (J^T W J)^-1 J^T W^1/2, whitened); independent residuals average out in
 * that sum, correlated ones add up, and the ratio of the two variances
 * (eps_correlation_factor) widens the interval.  S21 and S11 are two
 * series of their own: a fixture's error shapes the two differently (the
 * transmitted wave crosses the whole set-up, the reflected one sees the
 * front connector and the reference plane of port 1), their levels differ
 * (a low-loss slab reflects little), and each turns with its own model's
 * phase.  So each gets its own autocorrelation, from its own residual at
 * the least-squares nodes, and its own residual variance for the
 * correlated part; their cross-correlation is left out.
 *
 * The white part keeps the white-noise calibration: the pooled residual
 * variance var, or, with repeated scans (scan_var: the variance of their mean per
 * real component of S21, frequency by frequency), the scans' scatter,
 * weighted over the node's reach by |g_t|^2.  The scans are of S21 alone,
 * so S11's white part is its own residual variance then.  A weighted fit
 * passes its known noise of S21 as scan_var (in the search's weight
 * units: 1 / fit_weight_norm per component); its S11, weighted alike but
 * of a noise of its own (one scan, another receiver level), keeps its own
 * residual variance too. */
double node_noise(const std::vector<point_def>& pts, const std::vector<V>& step, const gen_normal_def& nm,
                  Uint P, bool with_s11, double var, double dof, const double* scan_var,
                  std::vector<V>* node_var) {
  const Uint Nb = (Uint)nm.Dg.size();
  node_var->assign(Nb, V::Constant(P, var));
  const Uint n = (Uint)pts.size();
  if (!(var < HUGE_VAL) || n < 2) return var;

  /* The residuals at the least-squares nodes, whitened and turned by the
   * model's phase. */
  const int n_series = with_s11 ? 2 : 1;
  std::vector<C> u[2], turn[2];
  double ss[2] = {0.0, 0.0};
  for (int s = 0; s < n_series; s++) {
    u[s].resize(n);
    turn[s].resize(n);
  }
  for (Uint t = 0; t < n; t++) {
    const point_def& p = pts[t];
    const double sw = sqrt(p.w);
    C lin21 = 0.0, lin11 = 0.0;
    for (Uint c = 0; c < P; c++) {
      const double dx = p.wl * step[p.i](c) + p.wr * step[p.i + 1](c);
      lin21 += p.d21[c] * dx;
      lin11 += p.d11[c] * dx;
    }
    for (int s = 0; s < n_series; s++) {
      const C m = s ? p.m11 : p.m21;
      const double am = std::abs(m);
      turn[s][t] = am > 0 ? std::conj(m) / am : C(1.0);
      u[s][t] = ((s ? p.r11 - lin11 : p.r21 - lin21) * sw) * turn[s][t];
      ss[s] += std::norm(u[s][t]);
    }
  }
  /* Each series' residual variance, the degrees of freedom shared in
   * proportion to its points. */
  std::vector<C> R[2];
  bool any[2] = {false, false}, corr[2] = {false, false};
  double var_s[2] = {var, var};
  for (int s = 0; s < n_series; s++) {
    var_s[s] = dof > 0 ? ss[s] / (dof / n_series) : var;
    corr[s] = eps_residual_correlation(u[s], &R[s], &any[s]) && any[s];
  }
  if (!scan_var && !corr[0] && !corr[1]) return var;

  /* Row k of (J^T W J)^-1, block by block out to the reach each side. */
  std::vector<M> row(Nb, M::Zero(P, P));
  std::vector<Uint> first(Nb, n), last(Nb, 0);
  for (Uint t = 0; t < n; t++) {
    const Uint i = pts[t].i;
    first[i] = std::min(first[i], t);
    last[i] = t;
  }
  std::vector<C> g, gg;
  double sum_var = 0.0, sum_w = 0.0;
  for (Uint k = 0; k < Nb; k++) {
    const Uint j0 = k > reach ? k - reach : 0, j1 = std::min(Nb - 1, k + reach);
    nm.inverse_row(k, reach, &row);
    Uint t0 = n, t1 = 0;
    for (Uint i = j0; i < j1; i++) {
      if (first[i] >= n) continue;
      t0 = std::min(t0, first[i]);
      t1 = std::max(t1, last[i]);
    }
    if (t0 > t1) continue;
    const Uint m = t1 - t0 + 1;
    for (Uint c = 0; c < P; c++) {
      /* The white part and the correlated excess, summed over the series:
       * sum_s white_s base_s + var_s white_s (factor_s - 1). */
      double white_all = 0.0, part = 0.0;
      for (int s = 0; s < n_series; s++) {
        g.assign(m, C(0.0));
        double white = 0.0, a_sum = 0.0;
        for (Uint q = 0; q < m; q++) {
          const point_def& p = pts[t0 + q];
          if (p.i < j0 || p.i + 1 > j1) continue; /* beyond the reach */
          C v = 0.0;
          for (Uint a = 0; a < P; a++) {
            /* P(k, j) = P(j, k)^T: row c of node k against value a of node j. */
            const double h = p.wl * row[p.i](a, c) + p.wr * row[p.i + 1](a, c);
            v += h * (s ? p.d11[a] : p.d21[a]);
          }
          g[q] = v * sqrt(p.w) * turn[s][t0 + q];
          white += std::norm(g[q]);
          if (scan_var && s == 0) a_sum += std::norm(g[q]) * scan_var[p.fi];
        }
        if (!(white > 0.0)) continue;
        const double factor = corr[s] ? eps_correlation_factor(g, white, R[s], &gg) : 1.0;
        const double base = !scan_var ? var : s == 0 ? a_sum / white : var_s[s];
        part += white * base + var_s[s] * white * (factor - 1.0);
        white_all += white;
      }
      if (!(white_all > 0.0)) continue;
      (*node_var)[k](c) = part / white_all;
      sum_var += part;
      sum_w += white_all;
    }
  }
  return sum_w > 0.0 ? sum_var / sum_w : var;
}


/* The material of value vector x = (eps', eps'', mu', mu''): loss positive. */
void material(const double* x, Uint P, C* eps, C* mu) {
  *eps = C(x[0], -x[1]);
  *mu = P > 2 ? C(x[2], -x[3]) : C(1.0, 0.0);
}

}  // namespace

void gen_landscape(const sim_def* sim, const Real* err, Uint best_idx, fit_landscape_def* out) {
  const unsigned long long total = gen_count(sim);
  const double best = err[best_idx];
  out->best_idx = best_idx;
  out->best_err = best;
  out->basins.clear();
  out->crowded = HUGE_VAL;
  if (total > gen_landscape_max) return;
  const Uint n = (Uint)total, K = gen_dims(sim);
  Uint radix[GEN_DIM_MAX];
  for (Uint k = 0; k < K; k++) radix[k] = gen_dim(sim, k).N;

  const double top = best + best;
  std::vector<Uint> order;
  for (Uint c = 0; c < n; c++)
    if ((double)err[c] <= top) order.push_back(c);
  std::sort(order.begin(), order.end(),
            [err](Uint a, Uint b) { return err[a] < err[b] || (err[a] == err[b] && a < b); });

  /* Candidates join in order of error; a newcomer touching two parts
   * merges them and the younger part (the higher minimum) ends there. */
  std::vector<Int> slot(n, -1);
  std::vector<Uint> parent(order.size());
  auto root = [&parent](Uint s) {
    while (parent[s] != s) {
      parent[s] = parent[parent[s]];
      s = parent[s];
    }
    return s;
  };
  Uint n_offsets = 1;
  for (Uint k = 0; k < K; k++) n_offsets *= 3;
  for (Uint s = 0; s < (Uint)order.size(); s++) {
    const Uint c = order[s];
    slot[c] = (Int)s;
    parent[s] = s;
    Uint digit[GEN_DIM_MAX];
    for (Uint k = 0, r = c; k < K; k++) {
      digit[k] = r % radix[k];
      r /= radix[k];
    }
    /* Every neighbour: each digit moved by -1, 0 or +1, not all 0. */
    for (Uint o = 0; o < n_offsets; o++) {
      Uint t = 0, stride = 1, code = o;
      bool inside = true, moved = false;
      for (Uint k = 0; k < K; k++) {
        const int dk = (int)(code % 3) - 1;
        code /= 3;
        const long long v = (long long)digit[k] + dk;
        if (v < 0 || v >= (long long)radix[k]) {
          inside = false;
          break;
        }
        moved = moved || dk != 0;
        t += (Uint)v * stride;
        stride *= radix[k];
      }
      if (!inside || !moved || slot[t] < 0) continue;
      const Uint a = root(s), b = root((Uint)slot[t]);
      if (a == b) continue;
      const Uint young = std::max(a, b), elder = std::min(a, b);
      const double low = err[order[young]], join = err[c];
      if (join > low) out->basins.push_back({low - best, join - best});
      parent[young] = elder;
    }
  }
  for (Uint s = 1; s < (Uint)order.size(); s++)
    if (parent[s] == s) out->basins.push_back({(double)err[order[s]] - best, HUGE_VAL});
  std::sort(out->basins.begin(), out->basins.end(),
            [](const fit_landscape_def::basin_def& a, const fit_landscape_def::basin_def& b) { return a.low < b.low; });
  const size_t keep = 64;
  if (out->basins.size() > keep) {
    out->crowded = out->basins[keep].low;
    out->basins.resize(keep);
  }
}

void gen_quality(const sim_def* sim, const Cplx* S21, const gen_aux_host* aux, const Cplx* eps_nodes,
                 const Cplx* mu_nodes, const std::vector<fit_landscape_def>& land,
                 std::vector<fit_node_quality_def>* q, double* noise_sigma, const double* scan_var,
                 const double* sigma, double sigma_corr_points, double* interval_sigma) {
  const Uint Nb = sim->band.N, Nf = sim->Nf;
  const Uint P = mu_nodes ? 4u : 2u;
  const Cplx* S11 = aux ? aux->S11 : nullptr;
  const Real* weight = aux ? aux->weight : nullptr;
  const double d = sim->d;
  const bool with_d = sim->d_sigma > 0.0f;

  /* The node values as real vectors, loss positive. */
  std::vector<V> x(Nb, V::Zero(P));
  for (Uint k = 0; k < Nb; k++) {
    x[k](0) = eps_nodes[k].real();
    x[k](1) = -(double)eps_nodes[k].imag();
    if (P > 2) {
      x[k](2) = mu_nodes[k].real();
      x[k](3) = -(double)mu_nodes[k].imag();
    }
  }
  auto model = [&](double f, Uint fi, const double* v, double dd, C* m21, C* m11) {
    C eps, mu;
    material(v, P, &eps, &mu);
    medium_response_double(sim, aux, f, fi, eps, mu, dd, m21, S11 ? m11 : nullptr);
  };

  /* The interval whose weights each frequency carries: the last one that
   * covers it, as in the band tables. */
  std::vector<Int> owner(Nf, -1);
  for (Uint i = 0; i + 1 < Nb; i++)
    for (Uint fi = sim->band_fi1[i]; fi <= sim->band_fi2[i] && fi < Nf; fi++) owner[fi] = (Int)i;

  /* One pass: the residuals, the derivatives by central differences, the
   * blocks of J^T W J (diagonal Dg, couplings Bo), J^T W r and J^T W dS/dd. */
  std::vector<point_def> pts;
  std::vector<M> Dg(Nb, M::Zero(P, P)), Bo(Nb > 1 ? Nb - 1 : 1, M::Zero(P, P));
  std::vector<V> jr(Nb, V::Zero(P)), jd(Nb, V::Zero(P));
  double rss = 0.0;
  for (Uint fi = 0; fi < Nf; fi++) {
    if (owner[fi] < 0) continue;
    point_def p;
    p.fi = fi;
    p.i = (Uint)owner[fi];
    p.wl = sim->band_weight_l[fi];
    p.wr = sim->band_weight_r[fi];
    p.w = weight ? (double)weight[fi] : 1.0;
    const double f = (double)eps_freq(sim, fi);
    double v[4] = {0.0, 0.0, 0.0, 0.0}, vp[4], vm[4];
    for (Uint c = 0; c < P; c++) v[c] = p.wl * x[p.i](c) + p.wr * x[p.i + 1](c);
    C m21, m11 = 0.0;
    model(f, fi, v, d, &m21, &m11);
    p.m21 = m21;
    p.m11 = m11;
    p.r21 = C(S21[fi].real(), S21[fi].imag()) - m21;
    p.r11 = S11 ? C(S11[fi].real(), S11[fi].imag()) - m11 : C(0.0);
    rss += p.w * (std::norm(p.r21) + std::norm(p.r11));
    for (Uint c = 0; c < P; c++) {
      const double h = 1e-6 * std::max(1.0, fabs(v[c]));
      memcpy(vp, v, sizeof(v));
      memcpy(vm, v, sizeof(v));
      vp[c] += h;
      vm[c] -= h;
      C a21, a11 = 0.0, b21, b11 = 0.0;
      model(f, fi, vp, d, &a21, &a11);
      model(f, fi, vm, d, &b21, &b11);
      p.d21[c] = (a21 - b21) / (2 * h);
      p.d11[c] = (a11 - b11) / (2 * h);
    }
    p.dd21 = p.dd11 = 0.0;
    if (with_d) {
      const double hd = 1e-6 * fabs(d);
      C a21, a11 = 0.0, b21, b11 = 0.0;
      model(f, fi, v, d + hd, &a21, &a11);
      model(f, fi, v, d - hd, &b21, &b11);
      p.dd21 = (a21 - b21) / (2 * hd);
      p.dd11 = (a11 - b11) / (2 * hd);
    }
    M G(P, P);
    V g(P), gd(P);
    for (Uint a = 0; a < P; a++) {
      for (Uint b = 0; b < P; b++)
        G(a, b) = p.w * ((std::conj(p.d21[a]) * p.d21[b]).real() + (std::conj(p.d11[a]) * p.d11[b]).real());
      g(a) = p.w * ((std::conj(p.d21[a]) * p.r21).real() + (std::conj(p.d11[a]) * p.r11).real());
      gd(a) = p.w * ((std::conj(p.d21[a]) * p.dd21).real() + (std::conj(p.d11[a]) * p.dd11).real());
    }
    Dg[p.i] += (p.wl * p.wl) * G;
    Dg[p.i + 1] += (p.wr * p.wr) * G;
    Bo[p.i] += (p.wl * p.wr) * G;
    jr[p.i] += p.wl * g;
    jr[p.i + 1] += p.wr * g;
    jd[p.i] += p.wl * gd;
    jd[p.i + 1] += p.wr * gd;
    pts.push_back(p);
  }

  /* A ridge far below any measured sensitivity keeps an unseen value finite
   * (its interval then as wide as it deserves). */
  double top = 0.0;
  for (Uint k = 0; k < Nb; k++) top = std::max(top, Dg[k].trace());
  const double ridge = top > 0 && std::isfinite(top) ? 1e-12 * top : 1.0;
  for (Uint k = 0; k < Nb; k++) Dg[k] += ridge * M::Identity(P, P);

  /* The Schur complements from both sides: the inverse's diagonal blocks
   * and (J^T W J)^-1 b by block elimination. */
  gen_normal_def nm;
  nm.Dg = std::move(Dg);
  nm.Bo = std::move(Bo);
  nm.factor();
  auto solve = [&](const std::vector<V>& b, std::vector<V>* out) { nm.solve(b, out); };

  /* One Gauss-Newton step towards the least-squares optimum; the noise from
   * its residual: two real components per S-parameter and frequency, less
   * the fitted values. */
  std::vector<V> step, dxdd;
  solve(jr, &step);
  for (auto& s : step)
    if (!s.allFinite()) s = V::Zero(P);
  double rss_ls = rss;
  for (Uint k = 0; k < Nb; k++) rss_ls -= step[k].dot(jr[k]);
  if (!(rss_ls >= 0.0) || rss_ls > rss) rss_ls = rss;
  const double dof = (S11 ? 4.0 : 2.0) * (double)pts.size() - (double)P * Nb;
  const double var = dof > 0 ? rss_ls / dof : HUGE_VAL;
  *noise_sigma = sqrt(var);
  if (with_d) {
    solve(jd, &dxdd);
    for (auto& v : dxdd) v = -v;
  }

  /* The variance each value's interval uses: the residual's correlation
   * over frequency and the scans' scatter counted.  A weighted fit's
   * residuals are whitened by the search's own weights, (1 / sigma^2) /
   * norm, so its known noise is 1 / norm per component of S21, in place
   * of the scans' scatter; its noise spread over
   * sigma_corr_points grid points (a zero-padded transform) floors each
   * value's variance at that many times the known one. */
  std::vector<double> known;
  const double* base_var = scan_var;
  double norm = 1.0;
  if (sigma && weight) {
    norm = fit_weight_norm(sim, sigma);
    known.assign(Nf, 1.0 / norm);
    base_var = known.data();
  }
  std::vector<V> node_var;
  double var_all = node_noise(pts, step, nm, P, S11 != nullptr, var, dof, base_var, &node_var);
  if (sigma && weight && sigma_corr_points > 1.0) {
    const double floor = sigma_corr_points / norm;
    for (auto& v : node_var) v = v.cwiseMax(V::Constant(P, floor));
    var_all = std::max(var_all, floor);
  }
  /* Reported whitened, as the transmission-only fit reports a weighted
   * fit's noise (1 per component where sigma is right): a thickness sweep
   * takes them back to the errors' units. */
  if (sigma && weight) *noise_sigma = sqrt(var * norm);
  if (interval_sigma) *interval_sigma = sqrt(var_all * (sigma && weight ? norm : 1.0));

  const parm_sweep_def* sweeps[4] = {&sim->eps_real, &sim->eps_imag, &sim->mu_real, &sim->mu_imag};
  const Uint flag_edge[4] = {fit_flag_edge_real, fit_flag_edge_loss, fit_flag_edge_mu_real, fit_flag_edge_mu_loss};
  const double ds = sim->d_sigma;
  /* The level above a search's winner that holds 68 % of its P values
   * jointly, in units of the noise variance: the chi-square quantile with
   * P degrees of freedom (2.30 for two, 4.72 for four).  A second basin of
   * the global search within it is an alias that moves every node. */
  const double level = (P > 2 ? 4.72 : -2.0 * log(1.0 - 0.6827)) * var;
  const bool have_land = land.size() == Nb + 1;
  const bool global_ambiguous = have_land && var < HUGE_VAL && eps_landscape_ambiguous(&land[Nb], level);
  q->assign(Nb, fit_node_quality_def());
  for (Uint k = 0; k < Nb; k++) {
    fit_node_quality_def& o = (*q)[k];
    memset(&o, 0, sizeof(o));

    /* The node's window: its measured power, the residual and the noise
     * that the data show (second differences, as for the transmission-only
     * fit), S21 and S11 together. */
    Uint i1, i2;
    sim_node_window(sim, k, &i1, &i2);
    double p21 = 0.0, p11 = 0.0, e = 0.0, e11 = 0.0, m11 = 0.0, known = 0.0;
    Uint n = 0;
    std::vector<double> d2, d2_11;
    for (const point_def& pt : pts) {
      if (pt.i < i1 || pt.i >= i2) continue;
      const Uint fi = pt.fi;
      if (sigma) known += 2.0 * sigma[fi] * sigma[fi];
      p21 += std::norm(C(S21[fi].real(), S21[fi].imag()));
      if (S11) p11 += std::norm(C(S11[fi].real(), S11[fi].imag()));
      e += std::norm(pt.r21) + std::norm(pt.r11);
      e11 += std::norm(pt.r11);
      m11 += std::norm(pt.m11);
      n++;
      if (fi > 0 && fi + 1 < Nf && owner[fi - 1] >= 0 && owner[fi + 1] >= 0) {
        auto second = [&](const Cplx* S) {
          const C a(S[fi - 1].real(), S[fi - 1].imag()), b(S[fi].real(), S[fi].imag()),
              c(S[fi + 1].real(), S[fi + 1].imag());
          return std::norm(a - 2.0 * b + c);
        };
        d2.push_back(second(S21));
        if (S11) {
          d2.push_back(second(S11));
          d2_11.push_back(second(S11));
        }
      }
    }
    const double parts = S11 ? 2.0 : 1.0;
    const double meas = n > 0 ? sqrt((p21 + p11) / (n * parts)) : 0.0;
    double noise = -1.0;            /* a point's noise power is noise^2 */
    if (meas > 0.0) {
      if (sigma && !S11) {
        /* A weighted fit knows its noise (the weights' own, per real
         * component of S21): a point's noise power is twice its variance.
         * The data's second differences cannot stand in for it where the
         * spectrum turns fast between points (a thick substrate's fringes)
         * or the noise itself is smooth over them (a zero-padded
         * transform). */
        noise = sqrt(known / n);
      } else if (d2.size() >= misfit_min_points) {
        /* Median of |second difference|^2: 12 s^2 ln 2 for complex
         * Gaussian noise of s^2 per component; a point's noise power is
         * 2 s^2. */
        std::nth_element(d2.begin(), d2.begin() + d2.size() / 2, d2.end());
        noise = sqrt(2.0 * d2[d2.size() / 2] / (12.0 * log(2.0)));
      }
    }

    /* The scale of S11 is what its calibration knows least (the
     * reflection tracking of a one-port calibration, a connector's or a
     * fixture's mismatch), and a scale error is the one error of S11 that
     * no residual shows: scaling the reflection by 1 + delta is, to first
     * order, a change of the face's impedance sqrt(mu / eps) alone, which
     * the fit takes up by trading eps against mu along the index that S21
     * fixes.  The part of S11's residual above the noise, relative to the
     * reflection's size, says how far the reflection's calibration is off
     * here; the values' intervals count the shift that a scale error of
     * that size would give them (its least-squares response through the
     * whole band system).  Where the model describes S11 to its noise,
     * delta is 0 and nothing changes.  S11's noise is its own (its second
     * differences): a reflection measured noisier than the transmission
     * must not pass for a calibration error. */
    double scale_shift[4] = {0.0, 0.0, 0.0, 0.0};
    if (S11 && d2_11.size() >= misfit_min_points && m11 > 0.0 && var < HUGE_VAL) {
      std::nth_element(d2_11.begin(), d2_11.begin() + d2_11.size() / 2, d2_11.end());
      const double noise11_sq = 2.0 * d2_11[d2_11.size() / 2] / (12.0 * log(2.0));
      const double unexplained = std::max(0.0, e11 - (double)n * noise11_sq);
      const double delta = sqrt(unexplained / m11);
      if (delta > 0.0) {
        std::vector<V> rhs(Nb, V::Zero(P)), dx;
        for (const point_def& pt : pts) {
          if (pt.i < i1 || pt.i >= i2) continue;
          V g(P);
          for (Uint c = 0; c < P; c++) g(c) = pt.w * (std::conj(pt.d11[c]) * (delta * pt.m11)).real();
          rhs[pt.i] += pt.wl * g;
          rhs[pt.i + 1] += pt.wr * g;
        }
        solve(rhs, &dx);
        if (dx[k].allFinite())
          for (Uint c = 0; c < P; c++) scale_shift[c] = dx[k](c);
      }
    }

    const M cov = nm.diag_inverse(k);
    double lo[4], hi[4], ls[4], sg[4];
    for (Uint c = 0; c < P; c++) {
      /* The node's value is a value of its sweep: which one. */
      const double val = x[k](c);
      Uint j = 0;
      for (Uint t = 1; t < sweeps[c]->N; t++)
        if (fabs((double)sweeps[c]->vals[t] - val) < fabs((double)sweeps[c]->vals[j] - val)) j = t;
      double s = HUGE_VAL;
      if (var < HUGE_VAL && std::isfinite(cov(c, c)) && cov(c, c) > 0) {
        const double sd = with_d ? dxdd[k](c) * ds : 0.0;
        s = sqrt(node_var[k](c) * cov(c, c) + sd * sd + scale_shift[c] * scale_shift[c]);
      }
      double below, above;
      eps_half_steps(sweeps[c], j, &below, &above);
      ls[c] = val + step[k](c);
      sg[c] = s;
      lo[c] = std::min(ls[c] - s, val) - below;
      hi[c] = std::max(ls[c] + s, val) + above;
      /* A passive material has no negative loss (a gain that a negative
       * loss sweep chose keeps its interval). */
      if (c % 2 == 1) lo[c] = std::max(lo[c], std::min(0.0, val));
      if (sweeps[c]->N > 1 && (j == 0 || j == sweeps[c]->N - 1)) o.flags |= flag_edge[c];
    }
    o.eps_real_low = lo[0], o.eps_real_high = hi[0], o.eps_real_ls = ls[0], o.eps_real_sigma = sg[0];
    o.eps_loss_low = lo[1], o.eps_loss_high = hi[1], o.eps_loss_ls = ls[1], o.eps_loss_sigma = sg[1];
    if (P > 2) {
      o.mu_real_low = lo[2], o.mu_real_high = hi[2], o.mu_real_ls = ls[2], o.mu_real_sigma = sg[2];
      o.mu_loss_low = lo[3], o.mu_loss_high = hi[3], o.mu_loss_ls = ls[3], o.mu_loss_sigma = sg[3];
    }

    if (n == 0) continue;
    if (meas > 0.0) {
      o.rms_percent = 100.0 * sqrt(e / (n * parts)) / meas;
      if (noise >= 0.0) {
        o.noise_percent = 100.0 * noise / meas;
        if (o.rms_percent > misfit_floor_percent && o.rms_percent > misfit_noise_ratio * o.noise_percent)
          o.flags |= fit_flag_misfit;
      }
    }
    if (var < HUGE_VAL) {
      /* Not above the noise: a measured power per point at most twice the
       * noise power 2 var (0 dB signal-to-noise or less). */
      const bool s21_low = p21 / n - 2.0 * var <= 2.0 * var;
      const bool s11_low = !S11 || p11 / n - 2.0 * var <= 2.0 * var;
      if (s21_low && s11_low) o.flags |= fit_flag_below_noise;
      if (have_land && (eps_landscape_ambiguous(&land[k], level) || global_ambiguous)) o.flags |= fit_flag_ambiguous;
      if (P > 2) {
        const double span = fabs((double)sim->mu_real.vals[sim->mu_real.N - 1] - (double)sim->mu_real.vals[0]);
        const bool wide = !(sg[2] < HUGE_VAL) || (span > 0.0 && hi[2] - lo[2] >= 0.5 * span);
        if (wide || s11_low) o.flags |= fit_flag_mu_undetermined;
      }
    } else if (P > 2) {
      o.flags |= fit_flag_mu_undetermined;
    }
  }
  /* A model that fails at half the band or more is not one of this sample:
   * where it still fits, its values absorb what it lacks, so every node is
   * flagged (as for the transmission-only fit). */
  Uint n_misfit = 0;
  for (const auto& o : *q) n_misfit += (o.flags & fit_flag_misfit) ? 1u : 0u;
  if (n_misfit > 0 && 2 * n_misfit >= Nb)
    for (auto& o : *q) o.flags |= fit_flag_misfit;
}
