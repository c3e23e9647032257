/* stack: the transmission of a known-layer stack (films on substrates,
 * liquids in cells, samples behind windows) with one unknown layer, the
 * sample, whose eps and mu the fit searches.
 *
 * The layers lie in order from the source side, at normal incidence (or in
 * the TE10 mode of a rectangular guide with "cutoff"), between free space
 * (the empty guide) on both sides.  Each interface between media a and b
 * reflects r_ab = (y_a - y_b) / (y_a + y_b) and transmits 1 + r_ab, with y
 * the medium's admittance relative to free space: n / mu in a TEM wave
 * (n = sqrt(eps) sqrt(mu), principal roots of each), ng / mu in the guide
 * (ng = sqrt(eps mu - (fc/f)^2), principal root; the empty guide's is
 * n0 = sqrt(1 - (fc/f)^2)).  A layer of thickness t carries P = exp(-j theta),
 * theta = 2 pi f n t / c0.
 *
 * Echoes.  Inside every layer the wave makes round trips between the layer's
 * faces; the stack sums, per layer and per visit, the round trips of the
 * series sum_k (r_front r_back P^2)^k up to the layer's echo count N (the
 * "ord" of the record unless the layer's line gives its own): k = 0 .. N for
 * a wave that crosses the layer, 1 .. N for one that it reflects back.  The
 * reflections r_front and r_back are those of the whole stack in front of
 * and behind the layer, formed the same way (recursively from the source
 * side for the layers in front of the sample, from the exit side for those
 * behind it).  For one layer this is exactly the slab model's sum of ord
 * round trips; with large N it is the exact transfer-matrix answer.  A measurement's
 * time window T keeps the round trips of a layer whose delay 2 n' t / c0 fits
 * into it: N = floor(T c0 / (2 n' t)) for a thick layer (a substrate, a
 * window), and every echo of a film far thinner than the wavelength inside
 * it (set N to the maximum, SIM_ORD_MAX: the sums are closed-form, so that
 * costs no more than 10).  The limit counts per layer, not a path's total
 * delay: a path that combines echoes of two layers is kept while each
 * layer's count allows it, even where their delays add up past the window
 * (such paths carry the product of both layers' reflections).
 *
 * The sums are closed-form, (1 - x^(N+1)) / (1 - x), with x^(N+1) by
 * repeated squaring and 1 - x formed from small quantities directly: in a
 * thin film x = g P^2 with P^2 close to 1, so 1 - x = (1 - g) - g expm1(-2 j theta),
 * and the transmissions 1 +- r of every interface are 2 y / (y_a + y_b),
 * never 1 - r formed from r.  Nothing then cancels when the film's phase is
 * far below one radian.
 *
 * What does not depend on the candidate (the known layers' reflections and
 * transmissions seen from the sample's two faces, and the reference) is
 * formed once per run and frequency, in double, by stack_prepare; the search
 * then forms only the sample layer and its two faces (stack_response).
 *
 * Reference.  The data are relative to the stack with the sample replaced
 * by air of the same thickness ("stack_ref 1", the default: a bare
 * substrate, an empty cell) or to the empty path ("stack_ref 0").  The fit
 * moves measured data relative to an empty path by the air the sample
 * replaced, exp(-j 2 pi f d / c0), as "air_ref 1" does for a slab (the
 * parameter reader turns it on for a stack); the model carries the same
 * factor, so in free space a stack of the sample alone is the slab model
 * itself (in a guide its reference is the empty guide, exp(-j k0 n0 d)). */
#ifndef SLABFIT_STACK_H
#define SLABFIT_STACK_H

#include <math.h>

#include "model/eps_model.h"

/* What the search needs of the known layers at one frequency (float, the
 * driver's precomputation; every value from double-precision steps). */
typedef struct {
  Cplx y_front; /* admittance of the medium before the sample (free space: 1, guide: n0) */
  Cplx A_front; /* P^2 Gamma of that layer: its round trip, times the reflection of
                   everything before it seen from inside it; 0 when the sample is first */
  Cplx B_front; /* the wave arriving at that layer's back face from a unit incident wave;
                   1 when the sample is first */
  Cplx y_back;  /* admittance of the medium behind the sample */
  Cplx A_back;  /* P^2 Gamma of that layer (everything behind it); 0 when the sample is last */
  Cplx B_back;  /* P tau of that layer: its one-way factor times the transmission from
                   its back face to the exit; 1 when the sample is last */
  Cplx ref;     /* exp(-j 2 pi f d / c0) / (the reference's transmission) */
} stack_freq_def;

/* ---------------------------------------------- float and double alike */

/* The mathematics library in the precision of the model's type. */
EPS_HD inline float stack_expm1(float x) { return expm1f(x); }
EPS_HD inline double stack_expm1(double x) { return expm1(x); }
EPS_HD inline float stack_sin(float x) { return sinf(x); }
EPS_HD inline double stack_sin(double x) { return sin(x); }
EPS_HD inline float stack_exp(float x) { return expf(x); }
EPS_HD inline double stack_exp(double x) { return exp(x); }

/* expm1 of the complex z = a + j b: exp(a) (cos b + j sin b) - 1 with the
 * real part expm1(a) cos b - 2 sin^2(b/2), so it keeps its digits when
 * |z| is small (the round trip of a thin film, P^2 - 1). */
template <typename T>
EPS_HD inline thrust::complex<T> stack_cexpm1(thrust::complex<T> z) {
  const T a = z.real(), b = z.imag();
  const T s = stack_sin(b * (T)0.5);
  const T e = stack_expm1(a);
  const T cb = (T)1 - (T)2 * s * s; /* cos b */
  return thrust::complex<T>(e * cb - (T)2 * s * s, stack_exp(a) * stack_sin(b));
}

/* x^N by repeated squaring, the factors multiplied in a fixed order. */
template <typename T>
EPS_HD inline thrust::complex<T> stack_pow_n(thrust::complex<T> x, Uint N) {
  thrust::complex<T> p((T)1, (T)0), b = x;
  for (Uint e = N; e;) {
    if (e & 1u) p = p * b;
    e >>= 1;
    if (e) b = b * b;
  }
  return p;
}

/* The echo series of a layer with at most N round trips per visit: the
 * wave crossing it takes 0 .. N round trips, S_trans = sum_{k=0}^{N} x^k, a
 * wave reflected by it 1 .. N (it entered and came back: one round trip is
 * in the reflection's first term), S_refl = sum_{k=0}^{N-1} x^k.  Closed
 * forms (1 - x^(N+1)) / (1 - x) and (1 - x^N) / (1 - x), with 1 - x given
 * (formed by the caller without cancellation).  1 - x = 0 exactly (a
 * lossless layer between two perfect reflectors, on resonance) gives N + 1
 * and N; x = 0 (no layer behind) gives exactly 1 and 1 (0 for N = 0). */
template <typename T>
struct stack_sums_def {
  thrust::complex<T> refl, trans;
};
template <typename T>
EPS_HD inline stack_sums_def<T> stack_echo_sums(thrust::complex<T> x, thrust::complex<T> one_minus_x, Uint N) {
  typedef thrust::complex<T> C;
  stack_sums_def<T> s;
  if (one_minus_x.real() == (T)0 && one_minus_x.imag() == (T)0) {
    s.refl = C((T)N, (T)0);
    s.trans = C((T)N + (T)1, (T)0);
  } else if (x.real() == (T)0 && x.imag() == (T)0) {
    s.refl = C(N ? (T)1 : (T)0, (T)0);
    s.trans = C((T)1, (T)0);
  } else {
    const C p = stack_pow_n(x, N);
    s.refl = ((T)1 - p) / one_minus_x;
    s.trans = ((T)1 - p * x) / one_minus_x;
  }
  return s;
}

/* The interface from medium a (admittance ya) into medium b: reflection r
 * of a wave in a, and the two transmissions 1 + r (a to b) and 1 - r (b
 * to a), each as 2 y / (ya + yb), so neither cancels for r near +-1. */
template <typename T>
struct stack_face_def {
  thrust::complex<T> r, t_ab, t_ba;
};
template <typename T>
EPS_HD inline stack_face_def<T> stack_face(thrust::complex<T> ya, thrust::complex<T> yb) {
  const thrust::complex<T> inv = thrust::complex<T>((T)1, (T)0) / (ya + yb);
  stack_face_def<T> s;
  s.r = (ya - yb) * inv;
  s.t_ab = (ya + ya) * inv;
  s.t_ba = (yb + yb) * inv;
  return s;
}

/* The sample at its two faces.  In front: the interface sample -> front
 * medium (reflection r, from the sample's side) and the layer there with
 * A, B and its echo count N: reflection seen from inside the sample
 *   Gamma = r + (1 + r)(1 - r) A S_refl,  x = -r A,
 * and the wave entering the sample (1 - r) B S_trans.  Behind, the same with
 * the exit side's values (the wave leaving the stack: (1 + r) B S_trans). */
template <typename T>
struct stack_side_def {
  thrust::complex<T> gamma; /* reflection seen from inside the sample */
  thrust::complex<T> tau;   /* transmission into (front) or out of (back) the sample */
};
template <typename T>
EPS_HD inline stack_side_def<T> stack_side(thrust::complex<T> y_s, thrust::complex<T> y_n, thrust::complex<T> A,
                                           thrust::complex<T> B, Uint N, bool front) {
  const stack_face_def<T> f = stack_face(y_s, y_n); /* r: sample -> neighbour */
  const thrust::complex<T> rA = f.r * A;
  const stack_sums_def<T> S = stack_echo_sums(-rA, thrust::complex<T>((T)1, (T)0) + rA, N);
  stack_side_def<T> o;
  o.gamma = f.r + (f.t_ab * f.t_ba) * (A * S.refl);
  o.tau = (front ? f.t_ba : f.t_ab) * (B * S.trans);
  return o;
}

/* The stack's transmission with the sample's admittance y_s and one-way
 * phase theta (P = exp(-j theta)), before the reference: the wave entering
 * the sample, crossing it, leaving it, and the sample's N round trips
 *   x = Gamma_front Gamma_back P^2,  1 - x = (1 - g) - g expm1(-2 j theta). */
template <typename T>
EPS_HD inline thrust::complex<T> stack_through(thrust::complex<T> y_s, thrust::complex<T> theta, Uint N_s,
                                               thrust::complex<T> y_f, thrust::complex<T> A_f,
                                               thrust::complex<T> B_f, Uint N_f, thrust::complex<T> y_b,
                                               thrust::complex<T> A_b, thrust::complex<T> B_b, Uint N_b) {
  typedef thrust::complex<T> C;
  const stack_side_def<T> fr = stack_side(y_s, y_f, A_f, B_f, N_f, true);
  const stack_side_def<T> bk = stack_side(y_s, y_b, A_b, B_b, N_b, false);
  const C P = thrust::exp(C(theta.imag(), -theta.real()));                     /* exp(-j theta) */
  const C em = stack_cexpm1(C((T)2 * theta.imag(), (T)-2 * theta.real()));   /* P^2 - 1 */
  const C g = fr.gamma * bk.gamma;
  const C x = g + g * em;
  const C one_minus_x = (C((T)1, (T)0) - g) - g * em;
  return ((fr.tau * P) * bk.tau) * stack_echo_sums(x, one_minus_x, N_s).trans;
}

/* ------------------------------------------------------- float (search) */

/* The modelled data of the stack at frequency index fi (frequency f, as the
 * model takes it), the sample's eps and mu (mu exactly 1 + 0j for a
 * non-magnetic sample), with fr the run's precomputation at fi: the stack's
 * transmission over its reference, times exp(-j 2 pi f d / c0).  Single
 * precision but for the phase 2 pi f n / c0 and the guide's eps' - (fc/f)^2,
 * in double as the slab model forms them. */
EPS_HD inline Cplx stack_response(const sim_def* sim, const stack_freq_def* fr, Real f, Cplx eps, Cplx mu) {
  const bool nonmagnetic = mu.real() == 1.0f && mu.imag() == 0.0f;
  Cplx n, y;
  if (sim->cutoff > 0.0) {
    const double r = sim->cutoff / (double)f;
    const double q = r * r;
    /* For mu = 1 eps's own imaginary part, a signed zero included (a
     * lossless candidate below its own cut-off takes the decaying root). */
    const Cplx em = nonmagnetic ? eps : eps * mu;
    n = thrust::sqrt(Cplx((Real)((double)em.real() - q), em.imag()));
    y = nonmagnetic ? n : n / mu;
  } else if (nonmagnetic) {
    n = thrust::sqrt(eps);
    y = n;
  } else {
    const Cplx se = thrust::sqrt(eps), sm = thrust::sqrt(mu);
    n = se * sm;
    y = se / sm;
  }
  const double w = eps_two_pi * (double)f;
  const Cplx beta((Real)(w * (double)n.real() / (double)eps_c0), (Real)(w * (double)n.imag() / (double)eps_c0));
  const Cplx theta = beta * sim->d;
  const Uint s = sim->sample_layer;
  const Uint N_f = s > 0 ? sim->layers[s - 1].echoes : 0u;
  const Uint N_b = s + 1 < sim->n_layers ? sim->layers[s + 1].echoes : 0u;
  const Cplx S = stack_through<Real>(y, theta, sim->layers[s].echoes, fr->y_front, fr->A_front, fr->B_front, N_f,
                                     fr->y_back, fr->A_back, fr->B_back, N_b);
  return S * fr->ref;
}

#if !defined(__CUDACC__)
#include <complex>
#include <vector>

/* A layer's eps(f) as its file gives it: frequencies rising, eps' and the
 * positive loss eps''. */
struct stack_eps_table_def {
  std::vector<double> f, eps_real, eps_loss;
};

/* Reads an eps(f) file: lines of at least three numbers "frequency_hz
 * eps_real eps_loss" separated by white space or commas (so a previous
 * run's "eps_r.csv" reads as it is; further columns are ignored), other
 * lines (a header, comments, blank lines) skipped.  The frequencies must
 * rise and reach from lo or below to hi or above (the fit's band).  Returns
 * 0 after one message naming the file (and the line) otherwise. */
Bool stack_read_eps_table(const char* fname, double lo, double hi, stack_eps_table_def* tab);

/* eps = eps' - j eps'' of a table at frequency f, linear between its two
 * neighbouring rows; outside the table the nearest end's value. */
std::complex<double> stack_table_eps(const stack_eps_table_def& tab, double f);

/* Everything of a run's stack that the candidates share: the layers' eps(f)
 * tables (empty for the others) and the float precomputation at every
 * frequency index of the record's grid and thickness. */
struct stack_host_def {
  std::vector<stack_eps_table_def> tables; /* per layer */
  std::vector<stack_freq_def> freq;        /* per frequency index, Nf */
};

/* Reads the layers' files and forms out->freq at the model's frequencies
 * (sim->df must be set) and thickness sim->d.  Returns 0 after one message
 * when a file cannot be read or the memory cannot be had. */
Bool stack_prepare(const sim_def* sim, stack_host_def* out);

/* The precomputation at one frequency f and sample thickness d, in double
 * (stack_prepare rounds it to float).  st may be null when no layer takes
 * its eps(f) from a file (such a layer's values are NaN without it). */
struct stack_freq_double_def {
  thrust::complex<double> y_front, A_front, B_front, y_back, A_back, B_back, ref;
};
stack_freq_double_def stack_freq_double(const sim_def* sim, const stack_host_def* st, double f, double d);

/* stack_response in double throughout, at frequency f and sample thickness
 * d (the intervals' finite differences; within float rounding of
 * stack_response at the record's values).  st null: a file layer's table
 * is read for the call (NaN when it cannot be, after its message). */
std::complex<double> stack_response_double(const sim_def* sim, const stack_host_def* st, double f,
                                           std::complex<double> eps, std::complex<double> mu, double d);
#endif

#endif
