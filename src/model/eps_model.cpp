/* eps_model: the slab transmission model (see eps_model.h). */
#include "model/eps_model.h"

static const Real c0 = eps_c0;
static const double two_pi = eps_two_pi;

void sim_node_window(const sim_def* sim, Uint m, Uint* i1, Uint* i2) {
  const Uint last = sim->band.N - 1;
  *i1 = m == 0 ? 0 : m - 1;
  *i2 = m == last ? last : m + 1;
}

Real eps_spread(const sim_def* sim, Uint n) {
  if (sim->spread_type == 0) return 1.0f;
  /* 3D: amplitude falls as 1/distance, so the path of (2n+1) d through the
   * slab adds to the port distance D.  2D: as 1/sqrt(distance).  With the
   * default D = 3e38 the sum rounds to D and the factor is exactly 1. */
  const Real g = sim->D / ((Real)(2u * n + 1u) * sim->d + sim->D);
  return sim->spread_type == 2 ? sqrtf(g) : g;
}

Cplx eps_cexp(Cplx z) { return thrust::exp(z); }

/* What the slab does to the wave once its index n (refractive, or guided
 * in a waveguide) and its face reflection G0 are known, at frequency f:
 * the phase, the direct pass, ord round trips and the exit.  spreading
 * off takes every spreading factor as 1 (exactly what factors of 1 give). */
static Cplx slab_S21(const sim_def* sim, Cplx n, Cplx G0, Real f, bool spreading) {
  /* beta = 2 pi f n / c0.  Formed in double: 2 pi f reaches 1e11 and its
   * product with n must not lose the phase of long, dense samples. */
  const double w = two_pi * (double)f;
  const Cplx beta((Real)(w * (double)n.real() / (double)c0), (Real)(w * (double)n.imag() / (double)c0));
  const Cplx theta = beta * sim->d;
  const Cplx T0 = thrust::exp(Cplx(theta.imag(), -theta.real())); /* exp(-j theta) */

  /* Direct pass: enter through 1 + G0, cross once.  In double because
   * 1 + G0 cancels for dense materials (G0 near -1). */
  Real gn = spreading ? eps_spread(sim, 0) : 1.0f;
  const double a = 1.0 + (double)G0.real();
  Cplx S21_prev((Real)(a * (double)T0.real() - (double)G0.imag() * (double)T0.imag()),
                (Real)(a * (double)T0.imag() + (double)G0.imag() * (double)T0.real()));
  Cplx S21_sum(S21_prev.real() * gn, S21_prev.imag() * gn);

  /* Each round trip adds two internal reflections and two crossings. */
  for (Uint k = 1; k <= sim->ord; k++) {
    if (spreading) gn = eps_spread(sim, k);
    S21_prev = (((S21_prev * G0) * G0) * T0) * T0;
    S21_sum = Cplx(S21_sum.real() + gn * S21_prev.real(), S21_sum.imag() + gn * S21_prev.imag());
  }

  /* Leave through 1 - G0, again in double against cancellation. */
  const double b = 1.0 - (double)G0.real();
  const double c = -(double)G0.imag();
  return Cplx((Real)((double)S21_sum.real() * b - (double)S21_sum.imag() * c),
              (Real)((double)S21_sum.real() * c + (double)S21_sum.imag() * b));
}

/* The slab in a rectangular guide carrying its TE10 mode (cut-off fc).
 * Guided indices replace the refractive ones: n0 = sqrt(1 - (fc/f)^2) in
 * the empty guide, ng = sqrt(eps - (fc/f)^2) (principal root) in the
 * filled one.  The phase is 2 pi f ng d / c0, and since the TE wave
 * impedance is inversely proportional to the guided index, the face
 * reflection is G0 = (n0 - ng) / (n0 + ng).  A guide does not spread the
 * wave (the spreading factors are 1; the reader makes the spreading 1D).
 *
 * Double-precision steps, beside the TEM model's three (beta, 1 + G0,
 * 1 - G0, unchanged): q = (fc/f)^2, n0 = sqrt(1 - q) and eps' - q.  Near
 * cut-off 1 - q cancels, and for a light material so does eps' - q; formed
 * in single precision they would lose most of their digits exactly where
 * the guide is most dispersive.  Each is rounded to single precision once,
 * as it enters the single-precision model. */
void eps_te10_q_n0(const sim_def* sim, Real f, double* q, Real* n0) {
  const double r = sim->cutoff / (double)f;
  *q = r * r;
  *n0 = (Real)sqrt(1.0 - *q);
}

Cplx eps_S21_te10(const sim_def* sim, Cplx eps, Real f) {
  double q;
  Real n0;
  eps_te10_q_n0(sim, f, &q, &n0);
  /* The imaginary part is eps's own (a signed zero included, so a lossless
   * candidate below its own cut-off takes the decaying root). */
  const Cplx ng = thrust::sqrt(Cplx((Real)((double)eps.real() - q), eps.imag()));
  const Cplx G0 = (Cplx(n0, 0.0f) - ng) / (Cplx(n0, 0.0f) + ng);
  return slab_S21(sim, ng, G0, f, false);
}

void get_S_tline(const sim_def* sim, const Cplx* eps_all, Cplx* S, Uint f1i, Uint f2i) {
  const Cplx eta0(eps_eta0, 0.0f); /* free-space wave impedance, ohm */
  if (f2i < f1i) return;
  for (Uint ii = f1i;; ii++) {
    const Cplx eps = eps_all[ii - f1i];
    const Real f = eps_freq(sim, ii);
    if (sim->cutoff > 0.0) {
      S[ii] = eps_S21_te10(sim, eps, f);
    } else {
      /* Complex refractive index; the principal root keeps the loss term
       * decaying along the direction of travel. */
      const Cplx sqrt_eps1 = thrust::sqrt(eps);
      const Cplx eta = eta0 / sqrt_eps1;           /* wave impedance in the slab */
      const Cplx G0 = (eta - eta0) / (eta + eta0); /* reflection at the entry face */
      S[ii] = slab_S21(sim, sqrt_eps1, G0, f, true);
    }
    if (ii == f2i) break;
  }
}

void eps_node_profile(const sim_def* sim, const Cplx* node_eps, Uint n_nodes, Cplx* eps_out) {
  for (Uint fi = 0; fi < sim->Nf; fi++) eps_out[fi] = node_eps[0];
  if (n_nodes == 1) return;
  /* Outside the fitted range: the nearest node, by frequency. */
  for (Uint fi = 0; fi < sim->Nf; fi++) {
    const Real f = eps_grid_freq(sim, fi);
    Uint best = 0;
    for (Uint k = 1; k < sim->band.N; k++)
      if (fabsf(f - sim->band.vals[k]) < fabsf(f - sim->band.vals[best])) best = k;
    eps_out[fi] = node_eps[best];
  }
  /* Inside: interval after interval, so a shared index on an inner node
   * ends with the right interval's value, as its weights do. */
  for (Uint i = 0; i + 1 < sim->band.N; i++) {
    if (sim->band_fi1[i] > sim->band_fi2[i]) continue;
    for (Uint fi = sim->band_fi1[i]; fi <= sim->band_fi2[i] && fi < sim->Nf; fi++)
      eps_out[fi] = eps_interp(node_eps[i], node_eps[i + 1], sim->band_weight_l[fi],
                               sim->band_weight_r[fi]);
  }
}

std::complex<double> eps_S21_double(const sim_def* sim, double f, std::complex<double> eps, double d) {
  typedef std::complex<double> C;
  const double eta0 = (double)eps_eta0;
  C n, G0;
  if (sim->cutoff > 0.0) {
    /* TE10: guided indices, the impedances inversely proportional to them. */
    const double q = (sim->cutoff / f) * (sim->cutoff / f);
    const double n0 = sqrt(1.0 - q);
    n = std::sqrt(eps - q);
    G0 = (n0 - n) / (n0 + n);
  } else {
    n = std::sqrt(eps); /* principal root: the loss decays along the path */
    const C eta = eta0 / n;
    G0 = (eta - eta0) / (eta + eta0);
  }
  const C theta = (two_pi * f / (double)c0) * d * n;
  const C T0 = std::exp(C(theta.imag(), -theta.real())); /* exp(-j theta) */
  const double D = (double)sim->D;
  C path = (1.0 + G0) * T0;
  C sum = 0.0;
  const C round_trip = G0 * G0 * T0 * T0;
  for (Uint k = 0;; k++) {
    double g = 1.0;
    if (sim->spread_type != 0 && !(sim->cutoff > 0.0)) {
      g = D / ((double)(2u * k + 1u) * d + D);
      if (sim->spread_type == 2) g = sqrt(g);
    }
    sum += g * path;
    if (k == sim->ord) break;
    path *= round_trip;
  }
  return sum * (1.0 - G0);
}

namespace {

/* The logarithms of the gap map: the gaps, the sample, the whole line. */
struct coax_logs_def {
  double L1, L2, L3;
};

coax_logs_def coax_logs(const sim_def* sim) {
  const double* D = sim->coax_gap;
  return {log(D[1] / D[0]) + log(D[3] / D[2]), log(D[2] / D[1]), log(D[3] / D[0])};
}

}  // namespace

std::complex<double> eps_coax_bulk(const sim_def* sim, std::complex<double> eps_meas) {
  const coax_logs_def c = coax_logs(sim);
  return eps_meas * c.L2 / (c.L3 - eps_meas * c.L1);
}

double eps_coax_apparent_max(const sim_def* sim) {
  const coax_logs_def c = coax_logs(sim);
  return c.L1 > 0.0 ? c.L3 / c.L1 : HUGE_VAL;
}

void eps_air_shift(const sim_def* sim, const Cplx* in, Cplx* out, int sign) {
  const double k = eps_two_pi * (double)sim->d / (double)eps_c0;
  for (Uint fi = 0; fi < sim->Nf; fi++) {
    const double f = (double)eps_freq(sim, fi);
    const double phase = sign < 0 ? -k * f : k * f;
    const std::complex<double> v = std::complex<double>(in[fi].real(), in[fi].imag()) * std::polar(1.0, phase);
    out[fi] = Cplx((Real)v.real(), (Real)v.imag());
  }
}
