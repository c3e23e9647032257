/* eps_uncertainty: intervals and quality flags of the fitted nodes (see
 * eps_uncertainty.h).
 *
 * The piecewise-linear permittivity ties every frequency to two nodes, so
 * the normal matrix J^T J of the 2 band.N real node values (eps', eps''
 * of each node) is block tridiagonal with 2 x 2 blocks.  Its inverse's
 * diagonal blocks, the marginal covariances that count the correlation of
 * neighbouring nodes, come from one forward and one backward sweep of
 * Schur complements; the thickness's effect from one block-tridiagonal
 * solve.  Everything is O(band.N) beside one pass over the fitted
 * frequencies, so the intervals cost a fraction of one search. */
#include "fit/eps_uncertainty.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>
#include <algorithm>
#include <complex>

#include "fit/block_tridiag.h"
#include "fit/weights.h"
#include "model/eps_model.h"

namespace {

typedef std::complex<double> C;
typedef Eigen::Matrix2d M2;
typedef Eigen::Vector2d V2;

const size_t max_basins = 64;

/* Half the distance from sweep value j to its neighbours below and above
 * (by value; the one neighbour's at an end of the sweep; 0 for one value). */
void half_steps(const parm_sweep_def* p, Uint j, double* below, double* above) {
  *below = *above = 0.0;
  if (p->N < 2) return;
  const double v = p->vals[j];
  double lo = -1.0, hi = -1.0;
  for (int side = -1; side <= 1; side += 2) {
    if ((side < 0 && j == 0) || (side > 0 && j + 1 >= p->N)) continue;
    const double w = p->vals[j + side];
    if (w < v) lo = v - w;
    else hi = w - v;
  }
  if (lo < 0.0) lo = hi;
  if (hi < 0.0) hi = lo;
  *below = 0.5 * lo;
  *above = 0.5 * hi;
}


/* One fitted frequency as the intervals see it. */
struct fit_point_def {
  Uint fi, i;   /* frequency index, the interval whose weights it carries */
  double wl, wr; /* weights of nodes i and i + 1 */
  C m;          /* the fit's model there */
  C dA, dB;     /* its derivatives by eps' and eps'' */
  C r;          /* measured less model */
  C ms;         /* the model's derivative by the amplitude scale ("scale_fit 1"; else 0) */
};

/* The normal matrix J^T J of the node values (ridge included). */
typedef block_tridiag_def<M2> normal_def;

/* How far a node's value reaches in the inverse of the normal matrix, in
 * nodes each side: its blocks fall by about 2 - sqrt(3) = 0.27 per node
 * for hat functions, so the fourth neighbour is below 1 % and the rest is
 * left out. */
const Uint reach = 4;

/* The linear autocorrelation c[l] = sum_t x[t + l] conj(x[t]) of the first
 * n values of x, l = 0 .. n - 1, by FFT (zero-padded to a power of two of
 * at least 2n, so the circular correlation is the linear one): O(n log n),
 * where the direct sums over every lag would be O(n^2) for the long
 * ranges of a fine grid. */
void autocorrelation(const std::vector<C>& x, Uint n, std::vector<C>* c) {
  size_t len = 1;
  while (len < 2 * (size_t)n) len <<= 1;
  std::vector<C> a(len, C(0.0)), spectrum;
  std::copy(x.begin(), x.begin() + n, a.begin());
  Eigen::FFT<double> fft;
  fft.fwd(spectrum, a);
  for (C& v : spectrum) v = std::norm(v);
  fft.inv(a, spectrum);
  c->assign(a.begin(), a.begin() + n);
}

}  // namespace

bool eps_residual_correlation(const std::vector<C>& u, std::vector<C>* R, bool* any) {
  /* R(l) = sum_t u_{t+l} conj(u_t) / sum |u|^2; the points are consecutive
   * frequencies (the fitted range has no gaps), so a lag in points is one
   * in frequency.  Only the lags that stand out of the white-noise scatter
   * (about 1/sqrt(n) in magnitude) are kept. */
  const Uint n = (Uint)u.size();
  *any = false;
  double r0 = 0.0;
  for (Uint t = 0; t < n; t++) r0 += std::norm(u[t]);
  if (!(r0 > 0.0)) return false;
  const double floor = 2.0 / sqrt((double)n);
  autocorrelation(u, n, R);
  for (Uint l = 1; l < n; l++) {
    (*R)[l] /= r0;
    if (std::abs((*R)[l]) > floor) *any = true;
    else (*R)[l] = 0.0;
  }
  return true;
}

double eps_correlation_factor(const std::vector<C>& g, double white, const std::vector<C>& R,
                              std::vector<C>* scratch) {
  const Uint m = (Uint)g.size(), n = (Uint)R.size();
  double corr = white;
  autocorrelation(g, m, scratch);
  for (Uint l = 1; l < m && l < n; l++) corr += 2.0 * ((*scratch)[l] * std::conj(R[l])).real();
  return std::max(1.0, corr / white);
}

namespace {

/* The noise variance per real component that each node's eps' and eps''
 * interval uses (node_var, band.N entries), and its mean over the nodes
 * weighted by their white-noise variance (returned); var is the residual's
 * white-noise estimate, step and da the linearised least-squares steps of
 * the node values and of the amplitude scale (0 without "scale_fit 1")
 * from the fit's values.
 *
 * A real bench's residual is mostly model error (fixture, connectors, a
 * standing wave between antenna and sample), smooth over many neighbouring
 * frequencies.  A node's least-squares value moves by
 * Re sum_t conj(g_t) r_t for residual r, with g_t the node's row of
 * (J^T J)^-1 J^T: its own hat function sharpened by alternating tails into
 * the neighbours' bands.  Independent residuals average out in that sum
 * (variance var sum |g_t|^2, the diagonal of (J^T J)^-1 times var), but
 * correlated ones add up: the variance is var Re sum_t sum_s conj(g_t) g_s
 * R(s - t) with R the residual's complex autocorrelation, and the ratio of
 * the two, at least 1, widens the node's interval (a
 * heteroscedasticity-and-autocorrelation-consistent sandwich, one node at a
 * time).  R comes from the whole fitted range (many more points than one
 * window, so a steadier estimate) of the residual at the least-squares
 * nodes (the grid's own steps would look like a smooth error), turned by
 * the model's phase (the rotation that the sample's electrical length
 * gives every point cancels against g's, and what is left is the error's
 * structure relative to the model).  Lags whose correlation is within
 * twice its white-noise scatter count as zero, so that independent noise
 * keeps the interval as it was.
 *
 * With several scans (scan_var: per frequency, the variance of their mean
 * per real component) the scatter between them is the noise, frequency by
 * frequency: its g-weighted mean over the node's reach takes the place of
 * the residual's one variance, so a node where the scans agree gets a
 * narrow interval and one where they scatter a wide one.  The residual's
 * correlated part is added on top, since no repeat of the scan changes
 * what the model misses.  (Noise that every scan shares, such as that of
 * one reference trace, is not in the scatter.) */
double residual_noise(const std::vector<fit_point_def>& pts, const std::vector<V2>& step, double da,
                      const normal_def& nm, double var, const double* scan_var,
                      std::vector<V2>* node_var) {
  const Uint Nb = (Uint)nm.Dg.size();
  node_var->assign(Nb, V2(var, var));
  const Uint n = (Uint)pts.size();
  if (!(var < HUGE_VAL) || n < 2) return var;

  /* The residual at the least-squares nodes, phase-normalised. */
  std::vector<C> u(n), turn(n);
  for (Uint t = 0; t < n; t++) {
    const fit_point_def& p = pts[t];
    const V2& a = step[p.i];
    const V2& b = step[p.i + 1];
    const C lin = p.wl * (p.dA * a(0) + p.dB * a(1)) + p.wr * (p.dA * b(0) + p.dB * b(1)) + p.ms * da;
    const double am = std::abs(p.m);
    turn[t] = am > 0 ? std::conj(p.m) / am : C(1.0);
    u[t] = (p.r - lin) * turn[t];
  }
  std::vector<C> R;
  bool any = false;
  if (!eps_residual_correlation(u, &R, &any)) return var;

  /* Row k of (J^T J)^-1, block by block out to the reach each side. */
  std::vector<M2> row(Nb, M2::Zero());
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
    /* The points whose intervals touch the reach. */
    Uint t0 = n, t1 = 0;
    for (Uint i = j0; i < j1; i++) {
      if (first[i] >= n) continue;
      t0 = std::min(t0, first[i]);
      t1 = std::max(t1, last[i]);
    }
    if (t0 > t1) continue;
    const Uint m = t1 - t0 + 1;
    for (int c = 0; c < 2; c++) {
      /* g_t for component c of node k (row of P is symmetric: P(k, j) =
       * P(j, k)^T), turned as u was. */
      g.assign(m, C(0.0));
      double white = 0.0, a_sum = 0.0;
      for (Uint q = 0; q < m; q++) {
        const fit_point_def& p = pts[t0 + q];
        if (p.i < j0 || p.i + 1 > j1) continue; /* beyond the reach */
        const V2 h = p.wl * row[p.i].transpose().row(c).transpose() +
                     p.wr * row[p.i + 1].transpose().row(c).transpose();
        g[q] = (h(0) * p.dA + h(1) * p.dB) * turn[t0 + q];
        white += std::norm(g[q]);
        if (scan_var) a_sum += std::norm(g[q]) * scan_var[p.fi];
      }
      if (!(white > 0.0)) continue;
      const double factor = any ? eps_correlation_factor(g, white, R, &gg) : 1.0;
      const double base = scan_var ? a_sum / white : var;
      (*node_var)[k](c) = base + var * (factor - 1.0);
      sum_var += (*node_var)[k](c) * white;
      sum_w += white;
    }
  }
  return sum_w > 0.0 ? sum_var / sum_w : var;
}

}  // namespace

void eps_half_steps(const parm_sweep_def* p, Uint j, double* below, double* above) {
  half_steps(p, j, below, above);
}

/* ------------------------------------------------------------- landscape */

void eps_landscape(const sim_def* sim, const Real* err, Uint best_idx, std::vector<Int>* scratch,
                   fit_landscape_def* out) {
  const Uint nr = sim->eps_real.N, ni = sim->eps_imag.N, n = nr * ni;
  const double best = err[best_idx];
  out->best_idx = best_idx;
  out->best_err = best;
  out->basins.clear();
  out->crowded = HUGE_VAL;

  /* The levels looked at: up to the winner's error above it.  The flag's
   * level, the noise variance, is a small part of a window's error (which
   * sums about twice the variance per frequency). */
  const double top = best + best;
  std::vector<Uint> order;
  for (Uint c = 0; c < n; c++)
    if ((double)err[c] <= top) order.push_back(c);
  std::sort(order.begin(), order.end(), [err](Uint a, Uint b) {
    return err[a] < err[b] || (err[a] == err[b] && a < b);
  });

  /* Candidates join the sublevel set in order of error; a newcomer that
   * touches two parts merges them, and the younger part (the higher
   * minimum) ends there.  A part's root is its first member (its
   * minimum), so the elder of two roots is the smaller slot. */
  std::vector<Int>& slot = *scratch;
  if (slot.size() != n) slot.assign(n, -1);
  std::vector<Uint> parent(order.size());
  auto root = [&parent](Uint s) {
    while (parent[s] != s) {
      parent[s] = parent[parent[s]];
      s = parent[s];
    }
    return s;
  };
  for (Uint s = 0; s < (Uint)order.size(); s++) {
    const Uint c = order[s];
    slot[c] = (Int)s;
    parent[s] = s;
    const Int ir = (Int)(c % nr), ii = (Int)(c / nr);
    for (Int di = -1; di <= 1; di++) {
      for (Int dr = -1; dr <= 1; dr++) {
        const Int jr = ir + dr, ji = ii + di;
        if ((di == 0 && dr == 0) || jr < 0 || ji < 0 || jr >= (Int)nr || ji >= (Int)ni) continue;
        const Int t = slot[(Uint)ji * nr + (Uint)jr];
        if (t < 0) continue;
        const Uint a = root(s), b = root((Uint)t);
        if (a == b) continue;
        const Uint young = std::max(a, b), elder = std::min(a, b);
        const double low = err[order[young]], join = err[c];
        if (join > low) out->basins.push_back({low - best, join - best});
        parent[young] = elder;
      }
    }
  }
  for (Uint s = 1; s < (Uint)order.size(); s++)
    if (parent[s] == s) out->basins.push_back({(double)err[order[s]] - best, HUGE_VAL});
  for (Uint c : order) slot[c] = -1;

  std::sort(out->basins.begin(), out->basins.end(),
            [](const fit_landscape_def::basin_def& a, const fit_landscape_def::basin_def& b) {
              return a.low < b.low;
            });
  if (out->basins.size() > max_basins) {
    out->crowded = out->basins[max_basins].low;
    out->basins.resize(max_basins);
  }
}

bool eps_landscape_ambiguous(const fit_landscape_def* land, double t) {
  if (t >= land->crowded) return true;
  for (const auto& b : land->basins)
    if (b.low <= t && t < b.join) return true;
  return false;
}

/* -------------------------------------------------------------- misfit */

namespace {

/* A node's residual counts as a misfit when it is more than this many times
 * the noise that the data show: the second differences cancel not only a
 * smooth transmission but also a bench's smooth systematic errors (fixture
 * ripple, connector repeatability, drift), which a model of the sample
 * cannot explain either and which real benches leave at several times
 * their random noise. */
const double misfit_noise_ratio = 8.0;
/* ... and more than this share of the measured RMS, the level that a good
 * fit of a real bench leaves (a long coaxial sample near the top of its
 * band, a terahertz pulse's echoes). */
const double misfit_floor_percent = 2.0;
/* Fewer second differences than this give no noise figure worth a flag. */
const size_t misfit_min_points = 5;

/* The residual S - amp M at every fitted frequency for the node values
 * nodes (eps' - j eps''), the model with the weights of the interval that
 * owns the frequency (the last one that covers it, as in the band tables);
 * fitted[fi] marks the frequencies of the fitted range. */
void node_residual(const sim_def* sim, const Cplx* S, const std::vector<C>& nodes, double amp,
                   std::vector<C>* r, std::vector<char>* fitted) {
  const Uint Nb = sim->band.N, Nf = sim->Nf;
  r->assign(Nf, C(0, 0));
  fitted->assign(Nf, 0);
  for (Uint i = 0; i + 1 < Nb; i++) {
    for (Uint fi = sim->band_fi1[i]; fi <= sim->band_fi2[i] && fi < Nf; fi++) {
      const double wl = sim->band_weight_l[fi], wr = sim->band_weight_r[fi];
      const C eps = wl * nodes[i] + wr * nodes[i + 1];
      const double f = (double)eps_freq(sim, fi);
      (*r)[fi] = C(S[fi].real(), S[fi].imag()) - amp * eps_S21_double(sim, f, eps, sim->d);
      (*fitted)[fi] = 1;
    }
  }
}

/* How well the model reproduces the measured spectrum S in each node's
 * window, against the measurement's own noise estimated from S alone: sets
 * rms_percent, noise_percent and the misfit bit of q[k].flags.  The
 * residual is that of the better of two sets of node values: the reported
 * grid values eps_r, and the values ls towards the least-squares optimum
 * within one grid step of them (a coarse grid alone leaves a residual that
 * is the grid's, not the model's; where the linearised step overshoots,
 * the grid values are the better ones). */
void misfit(const sim_def* sim, const Cplx* S, const Cplx* eps_r, const std::vector<C>& ls, double amp,
            const double* sigma, std::vector<fit_node_quality_def>* q_out) {
  const Uint Nb = sim->band.N;
  std::vector<C> grid(Nb);
  for (Uint k = 0; k < Nb; k++) grid[k] = C(eps_r[k].real(), eps_r[k].imag());
  std::vector<C> r, r_ls;
  std::vector<char> fitted;
  node_residual(sim, S, grid, amp, &r, &fitted);
  node_residual(sim, S, ls, amp, &r_ls, &fitted);
  eps_misfit_windows(sim, S, r, r_ls, fitted, q_out, sigma);
}

}  // namespace

void eps_misfit_windows(const sim_def* sim, const Cplx* S, const std::vector<C>& r,
                        const std::vector<C>& r_ls, const std::vector<char>& fitted,
                        std::vector<fit_node_quality_def>* q_out, const double* sigma) {
  const Uint Nb = sim->band.N, Nf = sim->Nf;
  fit_node_quality_def* q = q_out->data();
  std::vector<double> d2;
  Uint n_misfit = 0;
  for (Uint k = 0; k < Nb; k++) {
    fit_node_quality_def& o = q[k];
    o.rms_percent = o.noise_percent = 0.0;
    o.flags &= ~(Uint)fit_flag_misfit;
    Uint i1, i2;
    sim_node_window(sim, k, &i1, &i2);
    Uint first = Nf, last = 0;
    for (Uint i = i1; i < i2; i++) {
      if (sim->band_fi1[i] > sim->band_fi2[i]) continue;
      first = std::min(first, sim->band_fi1[i]);
      last = std::max(last, std::min(sim->band_fi2[i], Nf - 1));
    }
    if (first > last) continue;
    double p = 0.0, e = 0.0, e_ls = 0.0, known = 0.0;
    Uint n = 0;
    d2.clear();
    for (Uint fi = first; fi <= last; fi++) {
      if (!fitted[fi]) continue;
      const C s(S[fi].real(), S[fi].imag());
      p += std::norm(s);
      e += std::norm(r[fi]);
      e_ls += std::norm(r_ls[fi]);
      if (sigma) known += 2.0 * sigma[fi] * sigma[fi];
      n++;
      /* The second difference of the measured spectrum: a transmission
       * that changes smoothly from one frequency to the next cancels, the
       * independent noise of the three points does not (its variance per
       * component is 1 + 4 + 1 = 6 times a point's).  Where the spectrum
       * turns fast between points (a thick sample's phase, its echoes) it
       * does not cancel, and the noise is overstated: a flag is then only
       * less likely. */
      if (fi > first && fi < last) {
        const C s0(S[fi - 1].real(), S[fi - 1].imag()), s2(S[fi + 1].real(), S[fi + 1].imag());
        d2.push_back(std::norm(s0 - 2.0 * s + s2));
      }
    }
    if (n == 0 || !(p > 0.0)) continue;
    const double meas = sqrt(p / n);
    if (e_ls < e) e = e_ls; /* a NaN of a broken-down model is never taken */
    o.rms_percent = 100.0 * sqrt(e / n) / meas;
    if (sigma) {
      /* The measurement's noise is known (the weights' own): its power
       * per complex point is twice the variance per component. */
      o.noise_percent = 100.0 * sqrt(known / n) / meas;
    } else {
      if (d2.size() < misfit_min_points) continue;
    /* Robust against a resonance or a glitch, which make a few second
     * differences large: the median.  |d2|^2 of complex Gaussian noise
     * (variance s^2 per component) is exponential with mean 12 s^2, whose
     * median is 12 s^2 ln 2; a point's noise power is 2 s^2. */
      std::nth_element(d2.begin(), d2.begin() + d2.size() / 2, d2.end());
      const double noise = sqrt(2.0 * d2[d2.size() / 2] / (12.0 * log(2.0)));
      o.noise_percent = 100.0 * noise / meas;
    }
    if (o.rms_percent > misfit_floor_percent && o.rms_percent > misfit_noise_ratio * o.noise_percent) {
      o.flags |= fit_flag_misfit;
      n_misfit++;
    }
  }
  /* A model that fails at half the band or more is not a model of this
   * sample (a magnetic one, a thru of the wrong length): where it still
   * fits, its node values absorb what it lacks (a permittivity-only fit
   * of a magnetic sample matches its upper band with a wrong eps'), so
   * every node is flagged. */
  if (n_misfit > 0 && 2 * n_misfit >= Nb)
    for (Uint k = 0; k < Nb; k++) q[k].flags |= fit_flag_misfit;
}

/* ----------------------------------------------------------- intervals */

void eps_quality(const sim_def* sim, const Cplx* S, const Cplx* eps_r,
                 const std::vector<fit_landscape_def>& land, std::vector<fit_node_quality_def>* q,
                 double* noise_sigma, double amp, const double* scan_var, double* interval_sigma,
                 const double* sigma, double sigma_corr_points) {
  const Uint Nb = sim->band.N, Nf = sim->Nf;
  /* Weighted fits: every point's residual and derivatives divided by its
   * noise (whitened), so that the least squares below are the weighted
   * ones the search made and the noise of every point is 1 per component,
   * known as the scatter of repeated scans is. */
  std::vector<double> white_var(sigma ? Nf : 0, 1.0);
  if (sigma) scan_var = white_var.data();
  auto whiten = [&](Uint fi) { return sigma ? 1.0 / sigma[fi] : 1.0; };
  /* The fit's model: the slab's S21 times its amplitude scale ("scale_fit
   * 1"; 1 otherwise, which changes no bit). */
  auto model = [&](double f, C eps, double dd) { return amp * eps_S21_double(sim, f, eps, dd); };
  const double d = sim->d;
  const bool with_d = sim->d_sigma > 0.0f;

  /* The interval whose weights each frequency carries: the last one that
   * covers it, as in the band tables. */
  std::vector<Int> owner(Nf, -1);
  for (Uint i = 0; i + 1 < Nb; i++)
    for (Uint fi = sim->band_fi1[i]; fi <= sim->band_fi2[i] && fi < Nf; fi++) owner[fi] = (Int)i;

  /* One pass over the fitted frequencies: the residual, and the blocks of
   * J^T J and of J^T dS/dd.  The model's derivatives with respect to eps'
   * and eps'' (eps = eps' - j eps'') and d by central differences; a node
   * value enters a frequency through its interpolation weight. */
  std::vector<M2> Dg(Nb, M2::Zero()), Bo(Nb > 1 ? Nb - 1 : 1, M2::Zero());
  std::vector<V2> g(Nb, V2::Zero()), jr(Nb, V2::Zero());
  double rss = 0.0;
  Uint n_pts = 0;
  /* "scale_fit 1": the amplitude scale is one more fitted value, shared by
   * every node: its column of J is the unscaled model M0, so J^T J gains
   * the border ba (node values against the scale) and the corner c. */
  const bool scaled = sim->scale_fit != 0;
  std::vector<V2> ba(scaled ? Nb : 0, V2::Zero());
  double c_aa = 0.0, j_a = 0.0;
  /* Kept per fitted point for the residual's correlation, in frequency
   * order: the point, the model and its derivatives, the residual. */
  std::vector<fit_point_def> pts;
  pts.reserve(Nf);
  for (Uint fi = 0; fi < Nf; fi++) {
    if (owner[fi] < 0) continue;
    const Uint i = (Uint)owner[fi];
    const double wl = sim->band_weight_l[fi], wr = sim->band_weight_r[fi];
    const C eps = wl * C(eps_r[i].real(), eps_r[i].imag()) + wr * C(eps_r[i + 1].real(), eps_r[i + 1].imag());
    const double f = (double)eps_freq(sim, fi);
    const double wt = whiten(fi);
    const C m_raw = eps_S21_double(sim, f, eps, d);
    const C m0 = m_raw * wt;
    const C r = (C(S[fi].real(), S[fi].imag()) - amp * m_raw) * wt;
    rss += std::norm(r);
    n_pts++;
    const double h = 1e-6 * std::max(1.0, std::abs(eps));
    const C dA = (model(f, eps + h, d) - model(f, eps - h, d)) / (2 * h) * wt;
    const C dB = (model(f, eps - C(0, h), d) - model(f, eps + C(0, h), d)) /
                 (2 * h) * wt;
    pts.push_back({fi, i, wl, wr, amp * m0, dA, dB, r, scaled ? m0 : C(0.0)});
    M2 G;
    G(0, 0) = std::norm(dA);
    G(1, 1) = std::norm(dB);
    G(0, 1) = G(1, 0) = (std::conj(dA) * dB).real();
    Dg[i] += (wl * wl) * G;
    Dg[i + 1] += (wr * wr) * G;
    Bo[i] += (wl * wr) * G;
    const V2 v((std::conj(dA) * r).real(), (std::conj(dB) * r).real());
    jr[i] += wl * v;
    jr[i + 1] += wr * v;
    if (scaled) {
      const V2 u((std::conj(dA) * m0).real(), (std::conj(dB) * m0).real());
      ba[i] += wl * u;
      ba[i + 1] += wr * u;
      c_aa += std::norm(m0);
      j_a += (std::conj(m0) * r).real();
    }
    if (with_d) {
      const double hd = 1e-6 * fabs(d);
      const C dD = (model(f, eps, d + hd) - model(f, eps, d - hd)) / (2 * hd) * wt;
      const V2 u((std::conj(dA) * dD).real(), (std::conj(dB) * dD).real());
      g[i] += wl * u;
      g[i + 1] += wr * u;
    }
  }

  /* A node that the data do not see at all would make the matrix singular;
   * a ridge far below any measured sensitivity keeps the sweeps finite and
   * gives such a node an interval as wide as it deserves. */
  double scale = 0.0;
  for (Uint k = 0; k < Nb; k++) scale = std::max(scale, Dg[k].trace());
  const double ridge = scale > 0 ? 1e-12 * scale : 1.0;
  for (Uint k = 0; k < Nb; k++) Dg[k] += ridge * M2::Identity();

  /* The Schur complements from both sides: the inverse's diagonal blocks
   * and (J^T J)^-1 b by block elimination. */
  normal_def nm;
  nm.Dg = std::move(Dg);
  nm.Bo = std::move(Bo);
  nm.factor();
  auto solve = [&](const std::vector<V2>& b, std::vector<V2>* x) { nm.solve(b, x); };

  /* The least-squares solution near the grid winner, one Gauss-Newton step
   * away.  The node-by-node search moves one node at a time on the grid, so
   * where neighbouring nodes trade off against each other it can stop a
   * few steps short of the joint optimum; the intervals are centred on the
   * optimum, and the noise comes from its residual (the linearised
   * residual sum, rss less the part the step explains). */
  std::vector<V2> step;
  solve(jr, &step);
  for (auto& v : step)
    if (!std::isfinite(v(0)) || !std::isfinite(v(1))) v = V2::Zero(); /* a model that broke down */
  double rss_ls = rss;
  for (Uint k = 0; k < Nb; k++) rss_ls -= step[k].dot(jr[k]);
  if (!(rss_ls >= 0.0) || rss_ls > rss) rss_ls = rss;

  /* Noise variance per real component: two per frequency, less one per
   * fitted value (the amplitude scale is one more).  Without degrees of freedom left it is unknown. */
  const double dof = 2.0 * n_pts - 2.0 * Nb - (sim->scale_fit ? 1.0 : 0.0);
  const double var = dof > 0 ? rss_ls / dof : HUGE_VAL;
  *noise_sigma = sqrt(var);

  /* With the scale fitted as well, the node values' covariance is that of
   * the border's Schur complement: (A - ba ba^T / c)^-1 = A^-1 + x x^T / s
   * with x = A^-1 ba and s = c - ba^T x (Sherman-Morrison), so each
   * diagonal block gains x_k x_k^T / s.  The scale trades mostly against
   * the loss, whose intervals widen accordingly. */
  std::vector<V2> xa;
  double s_aa = 0.0;
  if (scaled) {
    solve(ba, &xa);
    s_aa = c_aa;
    for (Uint k = 0; k < Nb; k++) s_aa -= ba[k].dot(xa[k]);
    if (!(s_aa > 0.0) || !std::isfinite(s_aa)) xa.clear();
  }

  /* The variance each node's interval uses: the residual's correlation
   * and the scans' scatter counted (residual_noise), on the residual at
   * the joint least-squares optimum.  With the scale fitted, that optimum
   * moves the scale too (the refinement holds it between re-estimates, so
   * it ends a little off): left in, the model's own smooth shape times that
   * small offset would look like a correlated error. */
  std::vector<V2> joint = step;
  double da = 0.0;
  if (!xa.empty()) {
    da = j_a;
    for (Uint k = 0; k < Nb; k++) da -= ba[k].dot(step[k]);
    da /= s_aa;
    if (!std::isfinite(da)) da = 0.0;
    for (Uint k = 0; k < Nb; k++) joint[k] -= xa[k] * da;
  }
  std::vector<V2> node_var;
  double var_all = residual_noise(pts, joint, da, nm, var, scan_var, &node_var);
  /* Known noise correlated over P grid points (the zero padding of a
   * transformed trace): a node's least-squares sum over its smooth window
   * gathers P times the variance of independent points.  The residual's
   * autocorrelation shows only part of that (the fit takes some of it, and
   * its lags fade into the white-noise floor), so P is the least. */
  if (sigma && sigma_corr_points > 1.0) {
    for (auto& v : node_var) v = v.cwiseMax(V2(sigma_corr_points, sigma_corr_points));
    var_all = std::max(var_all, sigma_corr_points);
  }
  if (interval_sigma) *interval_sigma = sqrt(var_all);

  /* The linearised shift of the node values per metre of thickness:
   * dx/dd = -(J^T J)^-1 J^T dS/dd. */
  std::vector<V2> dxdd(Nb, V2::Zero());
  if (with_d) {
    solve(g, &dxdd);
    for (auto& v : dxdd) v = -v;
  }

  /* The level of a search's error above its winner that holds 68 % of the
   * two searched values (eps', eps'') jointly: chi-square with two degrees
   * of freedom up by -2 ln(1 - 0.6827) = 2.30, in units of the noise
   * variance (the error sums the squares of both components).  Aliases
   * that move every node together (a thick sample over a narrow band: eps'
   * one phase turn apart) show only in the global search: with a second
   * constant material within that level of the best one, the refinement
   * started from a choice the data did not make, at every node. */
  const double level = -2.0 * log(1.0 - 0.6827) * var / (sigma ? fit_weight_norm(sim, sigma) : 1.0);
  const bool global_ambiguous = var < HUGE_VAL && eps_landscape_ambiguous(&land[Nb], level);

  q->assign(Nb, fit_node_quality_def());
  std::vector<C> ls_near(Nb);
  const double ds = sim->d_sigma;
  for (Uint k = 0; k < Nb; k++) {
    fit_node_quality_def& o = (*q)[k];
    memset(&o, 0, sizeof(o));
    M2 P = nm.diag_inverse(k);
    if (!xa.empty()) P += xa[k] * xa[k].transpose() / s_aa;
    double sa = HUGE_VAL, sb = HUGE_VAL;
    if (var < HUGE_VAL && std::isfinite(P(0, 0)) && P(0, 0) > 0) {
      sa = sqrt(node_var[k](0) * P(0, 0) + (dxdd[k](0) * ds) * (dxdd[k](0) * ds));
    }
    if (var < HUGE_VAL && std::isfinite(P(1, 1)) && P(1, 1) > 0) {
      sb = sqrt(node_var[k](1) * P(1, 1) + (dxdd[k](1) * ds) * (dxdd[k](1) * ds));
    }
    const Uint nr = sim->eps_real.N, ni = sim->eps_imag.N;
    const Uint jr_k = land[k].best_idx % nr, ji = (land[k].best_idx / nr) % ni;
    const double a = eps_r[k].real(), b = -(double)eps_r[k].imag();
    double below, above;
    /* The interval about the optimum, stretched to hold the reported grid
     * value, then widened by half a grid step each side for the grid's
     * own resolution.  With the scale fitted, the optimum is the joint
     * one of the nodes and the scale: the refinement ends with the scale
     * a little off (it trades slowly against the loss), and the optimum
     * with that scale held would carry its offset into every node's loss
     * while the covariance counts the scale as free, an interval about the
     * wrong centre that a dense grid makes narrow enough to miss. */
    const double ca = a + joint[k](0), cb = b + joint[k](1);
    half_steps(&sim->eps_real, jr_k, &below, &above);
    /* The values the misfit is judged at: the optimum at the fit's own
     * scale (the residual is measured with it), but no further from the
     * grid value than the neighbouring grid values (the grid's
     * resolution, not a material outside the sweeps or a gain). */
    const double ma = a + step[k](0), mb = b + step[k](1);
    ls_near[k] = C(std::min(std::max(ma, a - 2.0 * below), a + 2.0 * above), 0.0);
    o.eps_real_ls = ca;
    o.eps_real_sigma = sa;
    o.eps_real_low = std::min(ca - sa, a) - below;
    o.eps_real_high = std::max(ca + sa, a) + above;
    half_steps(&sim->eps_imag, ji, &below, &above);
    ls_near[k] -= C(0.0, std::min(std::max(mb, b - 2.0 * below), b + 2.0 * above));
    o.eps_loss_ls = cb;
    o.eps_loss_sigma = sb;
    o.eps_loss_low = std::min(cb - sb, b) - below;
    o.eps_loss_high = std::max(cb + sb, b) + above;
    /* A passive material has no negative loss: the interval stops at 0
     * (where the answer itself is a loss; a gain that a negative loss
     * sweep chose keeps its interval). */
    o.eps_loss_low = std::max(o.eps_loss_low, std::min(0.0, b));

    /* At an end of a sweep of several values the best fit may lie beyond
     * it: the search could not go further. */
    if (nr > 1 && (jr_k == 0 || jr_k == nr - 1)) o.flags |= fit_flag_edge_real;
    if (ni > 1 && (ji == 0 || ji == ni - 1)) o.flags |= fit_flag_edge_loss;
    if (var < HUGE_VAL) {
      /* Measured power in the node's bands against the noise power 2 var
       * of a complex point: with the signal's share (the mean power less
       * the noise) not above the noise, a signal-to-noise ratio of 0 dB
       * or less, the phase that carries eps' is lost and the node is not
       * determined by its own data. */
      Uint i1, i2;
      sim_node_window(sim, k, &i1, &i2);
      double p = 0.0;
      Uint np = 0;
      for (Uint i = i1; i < i2; i++) {
        for (Uint fi = sim->band_fi1[i]; fi <= sim->band_fi2[i] && fi < Nf; fi++) {
          if (i > i1 && fi == sim->band_fi2[i - 1]) continue; /* the shared point once */
          p += std::norm(C(S[fi].real(), S[fi].imag()) * whiten(fi));
          np++;
        }
      }
      if (np > 0 && p / np - 2.0 * var <= 2.0 * var) o.flags |= fit_flag_below_noise;
      /* A second basin of the node's error landscape whose floor lies
       * within the 68 % level of the winner's fits the data as well as
       * the answer. */
      if (eps_landscape_ambiguous(&land[k], level) || global_ambiguous) o.flags |= fit_flag_ambiguous;
    }
  }
  misfit(sim, S, eps_r, ls_near, amp, sigma, q);
}

/* --------------------------------------------------------------- flags */

static const struct {
  Uint bit;
  const char* word;
  const char* reason;
} flag_text[] = {
    {fit_flag_edge_real, "edge_real",
     "eps' is at an end of the eps_real sweep (the answer may lie outside it)"},
    {fit_flag_edge_loss, "edge_loss",
     "eps'' is at an end of the eps_imag sweep (the answer may lie outside it)"},
    {fit_flag_below_noise, "below_noise",
     "the measured S21 in its bands is not above the noise (the data cannot determine it)"},
    {fit_flag_ambiguous, "ambiguous",
     "another, separate minimum of the error fits the data about as well (the answer is ambiguous)"},
    {fit_flag_misfit, "misfit",
     "the model leaves a residual larger than the measurement's noise (it does not describe the data)"},
    {fit_flag_edge_mu_real, "edge_mu_real",
     "mu' is at an end of the mu_real sweep (the answer may lie outside it)"},
    {fit_flag_edge_mu_loss, "edge_mu_loss",
     "mu'' is at an end of the mu_imag sweep (the answer may lie outside it)"},
    {fit_flag_mu_undetermined, "mu_undetermined",
     "the data do not determine mu (its interval spans much of the mu_real sweep, or the reflection is at the noise)"},
};

void eps_flag_words(Uint flags, char* buf, size_t len) {
  size_t at = 0;
  if (len) buf[0] = '\0';
  for (const auto& t : flag_text) {
    if (!(flags & t.bit)) continue;
    const int n = snprintf(buf + at, len > at ? len - at : 0, "%s%s", at ? ";" : "", t.word);
    if (n > 0) at += (size_t)n;
  }
}

void eps_log_flags(const sim_def* sim, const std::vector<fit_node_quality_def>& q) {
  for (Uint k = 0; k < (Uint)q.size(); k++) {
    if (!q[k].flags) continue;
    char why[512];
    size_t at = 0;
    why[0] = '\0';
    for (const auto& t : flag_text) {
      if (!(q[k].flags & t.bit)) continue;
      const int n = snprintf(why + at, sizeof(why) - at, "%s%s", at ? "; " : "", t.reason);
      if (n > 0) at = std::min(sizeof(why) - 1, at + (size_t)n);
    }
    log_printf(log_warning, "Warning: band node %d (%e Hz): %s.\n", (int)k, (double)sim->band.vals[k],
               why);
  }
}
