/* medium: what the sample does to the wave in the general model, S21 and
 * S11 at one frequency, and the error of a candidate.
 *
 * ---------------------------------------------------------------- interface
 *
 *   gen_aux_host / gen_aux_view   the run's data beyond the record (S11
 *                                 measured, noise weights, the stack's
 *                                 precomputation), host and device pointers
 *   medium_response(sim, aux, fi, f, eps, mu, &S21, &S11 or null)
 *                                 the model in single precision (EPS_HD)
 *   medium_response_double(sim, aux, f, fi, eps, mu, d, &S21, &S11 or null)
 *                                 its double-precision twin, for intervals
 *                                 and polishing
 *   gen_error(sim, aux, S21, rq, n)
 *                                 the error of candidate n (EPS_HD)
 *
 * The single slab.  A slab of thickness d, permittivity eps and
 * permeability mu, in air (or an empty guide).  With the slab's wave
 * impedance eta = eta0 z and its index n, the face seen from air reflects
 * G0 = (z - 1)/(z + 1); seen from inside, -G0; entering the field is
 * multiplied by 1 + G0, leaving by 1 - G0, one crossing by
 * T = exp(-j beta d), beta = 2 pi f n / c0.
 *
 *   TEM (plane wave, coaxial line): n = sqrt(eps mu), z = sqrt(mu/eps).
 *   They are formed as sqrt(eps) sqrt(mu) and sqrt(mu)/sqrt(eps) from the
 *   principal roots of each: for a passive material both roots lie in the
 *   fourth quadrant (arguments in (-pi/2, 0]), so n has an argument in
 *   (-pi, 0] (Im n <= 0: the wave decays along its path) and z one in
 *   (-pi/2, pi/2) (Re z > 0: the slab takes power).  The root of the
 *   product eps mu could instead land on the growing branch once the two
 *   arguments add up below -pi.  The impedance is formed as
 *   eta = (eta0 sqrt(mu)) / sqrt(eps), so that for mu = 1 every step is the
 *   transmission-only model's.
 *
 *   TE10 (rectangular guide, cut-off fc, q = (fc/f)^2): the filled guide's
 *   propagation constant is kz = k0 sqrt(eps mu - q), so its guided index is
 *   ng = sqrt(eps mu - q), the empty guide's n0 = sqrt(1 - q).  The TE wave
 *   impedance is omega mu mu0 / kz = eta0 mu / ng in the filled guide and
 *   eta0 / n0 in the empty one, so
 *     G0 = (mu/ng - 1/n0) / (mu/ng + 1/n0) = (mu n0 - ng) / (mu n0 + ng),
 *   (n0 - ng)/(n0 + ng) for mu = 1.  The phase is 2 pi f ng d / c0; a guide
 *   does not spread the wave.  eps mu - q is formed with its real part's
 *   subtraction in double (it cancels near cut-off for a light material),
 *   n0 in double, each rounded once to single precision.
 *
 * The series.  S21 is the direct pass plus `ord` round trips:
 *   S21 = (1 - G0) sum_{k=0..ord} g21_k (1 + G0) T (G0^2 T^2)^k,
 * S11 the front face's reflection plus the paths that reach the back face
 * as S21's path k does, are reflected there (-G0), cross back (T) and
 * leave through the front face (1 - G0):
 *   S11 = G0 + (1 - G0) sum_{k=0..ord} g11_k (1 + G0) T (G0^2 T^2)^k (-G0) T.
 * Summed to infinity without spreading they are the closed forms
 *   S21 = (1 - G0^2) T / (1 - G0^2 T^2),  S11 = G0 (1 - T^2) / (1 - G0^2 T^2).
 * Spreading (3D, 2D: spread_type) weights a path by its length inside the
 * slab, L = (2k + 1) d for S21's path k and L = (2k + 2) d for S11's,
 * relative to the port distance D: g = D/(L + D) in 3D, sqrt of it in 2D.
 * The measured S11 is referred to the sample's front face, so the front
 * reflection itself is not spread (its factor is 1).
 *
 * Precision: single, except the steps of the transmission-only model that
 * are in double (2 pi f n, 1 + G0, the exit by 1 - G0, and for TE10 q, n0,
 * (eps mu)' - q); S11's front reflection is added to its exit term in
 * double and rounded once.  The host arithmetic is defined to the bit (no
 * fused multiply-add); the complex exponential on the host is eps_cexp,
 * compiled beside the transmission-only model so both call the same
 * library functions. */
#ifndef SLABFIT_MEDIUM_H
#define SLABFIT_MEDIUM_H

#include <math.h>

#include "model/eps_const.h"
#include "model/gen_model.h"
#include "model/sim_def.h"
#include "model/stack.h"

/* The run's data beyond the record, on the host: S11 measured (Nf values)
 * or null; the noise weight of each frequency (Nf values) or null for
 * weights of 1; the stack's per-frequency precomputation or null. */
typedef struct {
  const Cplx* S11;
  const Real* weight;
  const void* stack;      /* stack_freq_def[Nf] (model/stack.h) */
  const void* stack_host; /* the stack_host_def it came from, for the double twin */
} gen_aux_host;

/* The same arrays where the search runs: host pointers for the CPU
 * backends, device pointers for the GPU kernel. */
typedef struct {
  const Cplx* S11;
  const Real* weight;
  const void* stack;
} gen_aux_view;

EPS_HD inline Cplx medium_cexp(Cplx z) {
#if defined(__CUDA_ARCH__)
  return thrust::exp(z);
#else
  return eps_cexp(z);
#endif
}

/* Spreading factor of a path of length len d inside the slab; for
 * len = 2n + 1 it is eps_spread(sim, n) to the bit. */
EPS_HD inline Real medium_spread(const sim_def* sim, Uint len) {
  if (sim->spread_type == 0) return 1.0f;
  const Real g = sim->D / ((Real)len * sim->d + sim->D);
  return sim->spread_type == 2 ? sqrtf(g) : g;
}

/* The slab once its index n and face reflection G0 are known (see the top
 * of this file); S11 null: S21 alone.  spreading off: every factor 1. */
EPS_HD inline void medium_slab(const sim_def* sim, Cplx n, Cplx G0, Real f, bool spreading, Cplx* S21,
                               Cplx* S11) {
  /* beta = 2 pi f n / c0 in double: 2 pi f reaches 1e11, and its product
   * with n must not lose the phase of long, dense samples. */
  const double w = eps_two_pi * (double)f;
  const double c0 = (double)eps_c0;
  const Cplx beta((Real)(w * (double)n.real() / c0), (Real)(w * (double)n.imag() / c0));
  const Cplx theta = beta * sim->d;
  const Cplx T0 = medium_cexp(Cplx(theta.imag(), -theta.real())); /* exp(-j theta) */

  /* Enter through 1 + G0 and cross once; in double because 1 + G0 cancels
   * for dense materials (G0 near -1). */
  Real gn = spreading ? medium_spread(sim, 1u) : 1.0f;
  const double a = 1.0 + (double)G0.real();
  Cplx prev((Real)(a * (double)T0.real() - (double)G0.imag() * (double)T0.imag()),
            (Real)(a * (double)T0.imag() + (double)G0.imag() * (double)T0.real()));
  Cplx sum(prev.real() * gn, prev.imag() * gn);
  /* S11's paths: at the back face after the same crossings, reflected by
   * -G0 and carried back once more. */
  const Cplx mG0(-G0.real(), -G0.imag());
  Cplx back(0.0f, 0.0f);
  if (S11) {
    const Real gb = spreading ? medium_spread(sim, 2u) : 1.0f;
    const Cplx t = (prev * mG0) * T0;
    back = Cplx(gb * t.real(), gb * t.imag());
  }
  for (Uint k = 1; k <= sim->ord; k++) {
    if (spreading) gn = medium_spread(sim, 2u * k + 1u);
    prev = (((prev * G0) * G0) * T0) * T0;
    sum = Cplx(sum.real() + gn * prev.real(), sum.imag() + gn * prev.imag());
    if (S11) {
      const Real gb = spreading ? medium_spread(sim, 2u * k + 2u) : 1.0f;
      const Cplx t = (prev * mG0) * T0;
      back = Cplx(back.real() + gb * t.real(), back.imag() + gb * t.imag());
    }
  }

  /* Leave through 1 - G0, in double against cancellation. */
  const double b = 1.0 - (double)G0.real();
  const double c = -(double)G0.imag();
  *S21 = Cplx((Real)((double)sum.real() * b - (double)sum.imag() * c),
              (Real)((double)sum.real() * c + (double)sum.imag() * b));
  if (S11)
    *S11 = Cplx((Real)((double)G0.real() + ((double)back.real() * b - (double)back.imag() * c)),
                (Real)((double)G0.imag() + ((double)back.real() * c + (double)back.imag() * b)));
}

/* The single slab's index and face reflection at frequency f; spreading
 * tells whether the paths spread (not in a guide). */
EPS_HD inline void medium_faces(const sim_def* sim, Real f, Cplx eps, Cplx mu, Cplx* n, Cplx* G0,
                                bool* spreading) {
  if (sim->cutoff > 0.0) {
    const double r = sim->cutoff / (double)f;
    const double q = r * r;
    const Real n0 = (Real)sqrt(1.0 - q);
    const Real em_re = eps.real() * mu.real() - eps.imag() * mu.imag();
    const Real em_im = eps.real() * mu.imag() + eps.imag() * mu.real();
    /* The imaginary part keeps its signed zero, so a lossless candidate
     * below its own cut-off takes the decaying root. */
    const Cplx ng = thrust::sqrt(Cplx((Real)((double)em_re - q), em_im));
    const Cplx mn0(mu.real() * n0, mu.imag() * n0);
    *n = ng;
    *G0 = (mn0 - ng) / (mn0 + ng);
    *spreading = false;
    return;
  }
  const Real eta0_r = eps_eta0; /* a copy: the constructor takes a reference */
  const Cplx eta0(eta0_r, 0.0f);
  const Cplx sqrt_eps = thrust::sqrt(eps);
  const Cplx sqrt_mu = thrust::sqrt(mu);
  const Cplx eta = (eta0 * sqrt_mu) / sqrt_eps; /* the slab's wave impedance */
  *n = sqrt_eps * sqrt_mu;
  *G0 = (eta - eta0) / (eta + eta0);
  *spreading = true;
}

/* S21 and (S11 not null) S11 of the sample at grid index fi, frequency f,
 * for the material eps, mu. */
EPS_HD inline void medium_response(const sim_def* sim, const gen_aux_view* aux, Uint fi, Real f, Cplx eps,
                                   Cplx mu, Cplx* S21, Cplx* S11) {
  if (sim->n_layers) {
    /* A stack of known layers: the sample layer between the known layers'
     * precomputed responses at index fi.  A stack is fitted from its
     * transmission only (the reader refuses reflection data with it). */
    *S21 = aux && aux->stack ? stack_response(sim, (const stack_freq_def*)aux->stack + fi, f, eps, mu)
                             : Cplx(NAN, NAN); /* no precomputation: no model, never a winner */
    if (S11) *S11 = Cplx(0.0f, 0.0f);
    return;
  }
  Cplx n, G0;
  bool spreading;
  medium_faces(sim, f, eps, mu, &n, &G0, &spreading);
  medium_slab(sim, n, G0, f, spreading, S21, S11);
}

/* |measured - modelled|^2 as every error sums it: the magnitude, squared. */
EPS_HD inline Real gen_sq(Cplx S, Cplx M) {
  const Real h = hypotf(S.real() - M.real(), S.imag() - M.imag());
  return h * h;
}

/* The error of candidate n of a search: the running single-precision sum,
 * in increasing frequency order, of w |S21 - M21|^2 and, with reflection
 * data, w |S11 - M11|^2 right after the S21 term of the same frequency
 * (w = 1 exactly without weights, so its products are exact).  Global:
 * indices rq->f1i..f2i (none when f2i < f1i); refinement: the window's
 * intervals in order, a shared inner node's index once in each. */
EPS_HD inline Real gen_error(const sim_def* sim, const gen_aux_view* aux, const Cplx* S21,
                             const gen_req_view* rq, Uint n) {
  Real p[GEN_DIM_MAX] = {0.0f};
  gen_candidate(sim, n, p);
  Real err = 0.0f;
  const Uint i1 = rq->refine ? rq->band_idx1 : 0u;
  const Uint i2 = rq->refine ? rq->band_idx2 : 1u;
  for (Uint i = i1; i < i2; i++) {
    const Uint f1 = rq->refine ? sim->band_fi1[i] : rq->f1i;
    const Uint f2 = rq->refine ? sim->band_fi2[i] : rq->f2i;
    if (f2 < f1) continue;
    for (Uint fi = f1;; fi++) {
      const Real f = (Real)fi * sim->df + sim->f0;
      Cplx eps, mu, M21, M11;
      gen_material(sim, rq, p, i, fi, f, &eps, &mu);
      medium_response(sim, aux, fi, f, eps, mu, &M21, aux->S11 ? &M11 : (Cplx*)0);
      const Real w = aux->weight ? aux->weight[fi] : 1.0f;
      err = err + w * gen_sq(S21[fi], M21);
      if (aux->S11) err = err + w * gen_sq(aux->S11[fi], M11);
      if (fi == f2) break;
    }
  }
  return err;
}

#if !defined(__CUDACC__)
#include <complex>

/* The model of medium_response at frequency f (index fi) and thickness d
 * in double precision throughout: smooth enough to be differentiated by
 * finite differences, and within single-precision rounding of
 * medium_response's values.  S11 may be null. */
void medium_response_double(const sim_def* sim, const gen_aux_host* aux, double f, Uint fi,
                            std::complex<double> eps, std::complex<double> mu, double d,
                            std::complex<double>* S21, std::complex<double>* S11);
#endif

#endif
