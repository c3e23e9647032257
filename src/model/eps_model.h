/* eps_model: the slab transmission model and the small formulas that every
 * search, the simulator, the benchmark and the tests share.
 *
 * Permittivity convention: eps = eps' - j eps'', so a lossy material has a
 * negative imaginary part.  The host arithmetic is defined to the bit:
 * single precision except the three double-precision steps of the model,
 * products and sums rounded one by one (the build forbids fused
 * multiply-add).  Helpers that the GPU kernels use as they are carry
 * EPS_HD (host and device); the kernels' fused forms of the model itself
 * live beside them in backend/eps_gpu.cu. */
#ifndef SLABFIT_EPS_MODEL_H
#define SLABFIT_EPS_MODEL_H

#include <math.h>

#include "model/eps_const.h"
#include "model/sim_def.h"

#if defined(__CUDACC__)
#define EPS_HD __host__ __device__
#else
#define EPS_HD
#endif

/* Candidate n of the grid spanned by the two sweeps: the real-part index
 * runs fastest; the loss sweep holds eps'' and the model takes -eps''. */
EPS_HD inline Cplx eps_candidate(const sim_def* sim, Uint n) {
  const Uint nr = sim->eps_real.N;
  return Cplx(sim->eps_real.vals[n % nr], -sim->eps_imag.vals[(n / nr) % sim->eps_imag.N]);
}

/* The two node values of band interval i while node m is being searched
 * with the value cand: node m takes cand, the others keep eps_r_in. */
EPS_HD inline void eps_interval_ends(const Cplx* eps_r_in, Uint i, Uint m, Cplx cand, Cplx* eps_l,
                                     Cplx* eps_r) {
  *eps_l = i == m ? cand : eps_r_in[i];
  *eps_r = i + 1 == m ? cand : eps_r_in[i + 1];
}

/* The permittivity at a frequency of an interval, linear between its left
 * and right node values with the band tables' weights wl and wr: per
 * component eps_r * wr + eps_l * wl, each product and the sum rounded.
 * eps_interp1 is one component, for code that holds the two apart. */
inline Real eps_interp1(Real eps_l, Real eps_r, Real wl, Real wr) { return eps_r * wr + eps_l * wl; }

inline Cplx eps_interp(Cplx eps_l, Cplx eps_r, Real wl, Real wr) {
  return Cplx(eps_interp1(eps_l.real(), eps_r.real(), wl, wr),
              eps_interp1(eps_l.imag(), eps_r.imag(), wl, wr));
}

/* Thrust's division of two complex<float>, operation for operation: scale
 * both by 1/(|y.re| + |y.im|), so that |y|^2 neither overflows nor
 * underflows, then multiply by the conjugate.  It has no case analysis, so
 * vectorised code can run it on every lane and get the library's bits. */
inline void eps_cdiv(Real xr, Real xi, Real yr, Real yi, Real* q_re, Real* q_im) {
  Real s = fabsf(yr) + fabsf(yi);
  Real oos = 1.0f / s;
  const Real ars = xr * oos;
  const Real ais = xi * oos;
  const Real brs = yr * oos;
  const Real bis = yi * oos;
  s = (brs * brs) + (bis * bis);
  oos = 1.0f / s;
  *q_re = ((ars * brs) + (ais * bis)) * oos;
  *q_im = ((ais * brs) - (ars * bis)) * oos;
}

/* The amplitude scale of "scale_fit 1": the real factor a >= 0 that best
 * fits the model M to the measured S in least squares over a range,
 *   a = Re sum conj(M) S / sum |M|^2,
 * in double, the sums in increasing frequency order.  eps_scale_add adds
 * one frequency (each product of two floats is exact in double, so only
 * the sums round); eps_scale_of ends it, rounded to float: 0 unless the
 * quotient is above 0 (a NaN or an all-zero model included), so the scaled
 * model never turns the spectrum over. */
EPS_HD inline void eps_scale_add(double* num, double* den, Real Sr, Real Si, Real Mr, Real Mi) {
  *num = *num + ((double)Mr * (double)Sr + (double)Mi * (double)Si);
  *den = *den + ((double)Mr * (double)Mr + (double)Mi * (double)Mi);
}
EPS_HD inline Real eps_scale_of(double num, double den) {
  const double a = num / den;
  return a > 0.0 ? (Real)a : 0.0f;
}

/* The factor of model M against measured S over indices f1..f2 (f1 <= f2):
 * eps_scale_add in index order, then eps_scale_of. */
inline Real eps_scale_factor(const Cplx* S, const Cplx* M, Uint f1, Uint f2) {
  double num = 0.0, den = 0.0;
  for (Uint fi = f1;; fi++) {
    eps_scale_add(&num, &den, S[fi].real(), S[fi].imag(), M[fi].real(), M[fi].imag());
    if (fi == f2) break;
  }
  return eps_scale_of(num, den);
}

/* The measured grid's frequency step (f1 - f0) / (Nf - 1) in single
 * precision; the fit driver stores it in sim->df before its first search. */
inline Real eps_freq_step(const sim_def* sim) { return (sim->f1 - sim->f0) / (Real)(sim->Nf - 1); }

/* Frequency of grid index fi as the band builder places it on the grid:
 * (fi * (f1 - f0)) / (Nf - 1) + f0, the span rounded first. */
inline Real eps_grid_freq(const sim_def* sim, Uint fi) {
  return ((Real)fi * (sim->f1 - sim->f0)) / (Real)(sim->Nf - 1) + sim->f0;
}

/* Frequency of grid index fi as the model takes it: fi * df + f0. */
inline Real eps_freq(const sim_def* sim, Uint fi) { return (Real)fi * sim->df + sim->f0; }

/* The band intervals that the refinement searches for node m: the intervals
 * i with *i1 <= i < *i2 that have node m as an end (one at either end of the
 * band, two inside).  Needs band.N >= 2. */
void sim_node_window(const sim_def* sim, Uint m, Uint* i1, Uint* i2);

/* Spreading factor of transmitted path n (the path inside the slab is
 * (2n+1) d long), relative to the port distance D. */
Real eps_spread(const sim_def* sim, Uint n);

/* Modelled S21 at frequency f of the slab, permittivity eps, in a
 * rectangular guide with the TE10 cut-off sim->cutoff > 0 (see
 * eps_model.cpp for its double-precision steps).  get_S_tline uses it for
 * every frequency when sim->cutoff > 0. */
Cplx eps_S21_te10(const sim_def* sim, Cplx eps, Real f);

/* The guide's two double-precision quantities at frequency f, as the TE10
 * model forms them: q = (fc/f)^2, and the empty guide's index
 * n0 = sqrt(1 - q) rounded once to single precision. */
void eps_te10_q_n0(const sim_def* sim, Real f, double* q, Real* n0);

/* Modelled S21 of the slab at frequency indices f1i..f2i (nothing when
 * f2i < f1i): S[ii] from eps_all[ii - f1i].  Writes only S[f1i..f2i]. */
void get_S_tline(const sim_def* sim, const Cplx* eps_all, Cplx* S, Uint f1i, Uint f2i);

/* The permittivity at every grid frequency (eps_out, Nf values) of a
 * material given at the band nodes (n_nodes = band.N values) or by one
 * constant value (n_nodes = 1).  A frequency covered by band intervals is
 * interpolated as the refinement does (on an inner node, where two
 * intervals meet, the right interval's value); one outside the fitted range
 * takes the nearest node's value.  Needs the band tables. */
void eps_node_profile(const sim_def* sim, const Cplx* node_eps, Uint n_nodes, Cplx* eps_out);

/* thrust::exp(z) compiled here, beside the model, so that it calls the C
 * library functions the model's own complex exponential calls: expf,
 * cosf and sinf.  (Built without errno, as the fast searches are, the
 * compiler would join cosf and sinf of one argument into sincosf.)  The
 * fast searches call it for the lanes their lane functions leave. */
Cplx eps_cexp(Cplx z);

#if !defined(__CUDACC__)
#include <complex>

/* Nonzero when the record asks for the coaxial air-gap correction
 * ("coax_gap "). */
inline Bool eps_has_coax_gap(const sim_def* sim) { return sim->coax_gap[3] > 0.0; }

/* The bulk permittivity of a sample in a coaxial line with air gaps at its
 * bore and its outside, from the apparent permittivity eps_meas that a
 * model of a filled line finds: the line's capacitance per length is that
 * of three coaxial layers in series (air, sample, air), so
 *   eps_bulk = eps_meas L2 / (L3 - eps_meas L1),
 * L1 = ln(D2/D1) + ln(D4/D3) (the gaps), L2 = ln(D3/D2) (the sample),
 * L3 = ln(D4/D1) (the whole line).  Complex, so the loss follows. */
std::complex<double> eps_coax_bulk(const sim_def* sim, std::complex<double> eps_meas);

/* The pole of that map, L3/L1: the apparent eps' of an infinitely
 * permittive sample, the most that the line with these gaps can show
 * (+infinity without gaps). */
double eps_coax_apparent_max(const sim_def* sim);

/* The slab model of get_S_tline at one frequency f and thickness d, in
 * double precision throughout: smooth enough to be differentiated by
 * finite differences (the intervals of a fit), and within single-precision
 * rounding of get_S_tline's values. */
std::complex<double> eps_S21_double(const sim_def* sim, double f, std::complex<double> eps, double d);

/* The air the slab replaced ("air_ref 1"): out = in exp(sign j 2 pi f d / c0)
 * at the model's grid frequencies (eps_freq, so sim->df must be set) and
 * the record's thickness, formed in double and rounded to single.  sign -1
 * moves data relative to the empty path (H) to the slab's faces, as the fit
 * does before it compares them with the model; +1 turns the slab's S21
 * into H, as slabsim writes it.  in and out may be the same array. */
void eps_air_shift(const sim_def* sim, const Cplx* in, Cplx* out, int sign);
#endif

#endif
