/* eps_gpu: the two GPU search kernels and their launches.
 *
 * One kernel thread per candidate permittivity: it evaluates the slab
 * transmission model over the frequencies of the search, keeps the model
 * value in registers, sums the squared magnitude of measured minus modelled
 * and stores that one error.  The host selects the winner (eps_select).
 *
 * This one source is compiled by nvcc for the CUDA backend and by the host
 * compiler for the emulation (platform/gpu_launch.h supplies the
 * difference; eps_gpu_host.cpp is the host compiler's entry), so the
 * arithmetic is written out explicitly: every fused multiply-add is an fmaf
 * or fma call, and every product that must stay rounded on its own goes
 * through mul_rn / dmul_rn, which nvcc may not contract (device code is
 * built with contraction on) and the host compiler does not contract (host
 * code is built with contraction off).  Both backends then perform the same
 * operations in the same order; they differ only in the mathematics library
 * (hypotf, expf, sinf, cosf), and the errors agree with the CPU searches of
 * eps_ref.cpp to within single-precision rounding, not bit for bit.
 *
 * The model is the one of get_S_tline (model/eps_model.cpp), written here a
 * second time on purpose, in its fused device form, with these differences:
 * the frequency, each path's addition to the sum, the spreading factor's
 * denominator, the imaginary part of every complex product, the denominator
 * and real numerator of each complex quotient, the real part of the wave
 * impedance and the imaginary parts of the double-precision steps are fused;
 * and G0^2 and T0^2 are formed once, so a round trip costs two complex
 * products instead of four.  What depends on the permittivity alone (its
 * root, G0, G0^2) the global search forms once per candidate, the
 * refinement, whose permittivity varies with frequency, once per
 * frequency.  In a rectangular guide (TE10, sim->cutoff > 0) the faces
 * depend on the frequency too and both kernels form them per frequency. */
#include "backend/eps_gpu.h"

#include <math.h>
#include <stdint.h>

#include "model/eps_const.h"
#include "model/eps_model.h"
#include "platform/gpu_launch.h"

namespace {

constexpr Real c0 = eps_c0;
constexpr double two_pi = eps_two_pi;
constexpr Real eta0 = eps_eta0;

/* A product rounded on its own, never fused into a neighbouring sum. */
__device__ inline Real mul_rn(Real a, Real b) {
#if defined(__CUDA_ARCH__)
  return __fmul_rn(a, b);
#else
  return a * b;
#endif
}

__device__ inline double dmul_rn(double a, double b) {
#if defined(__CUDA_ARCH__)
  return __dmul_rn(a, b);
#else
  return a * b;
#endif
}

/* x * y.  The real part is a difference of two rounded products; the
 * imaginary part a sum, with one product kept exact inside the fma. */
__device__ inline Cplx cmul(const Cplx& x, const Cplx& y) {
  return Cplx(mul_rn(x.real(), y.real()) - mul_rn(x.imag(), y.imag()),
              fmaf(x.real(), y.imag(), mul_rn(x.imag(), y.real())));
}

/* Thrust's complex quotient x / y: both operands scaled by
 * 1 / (|y.re| + |y.im|) so that |y|^2 can neither overflow nor underflow,
 * then the textbook formula.  Returned as numerator and reciprocal
 * denominator, so that a caller can fuse the last product into a sum. */
struct quotient {
  Real num_re, num_im; /* (x * conj(y)), scaled */
  Real inv_den;        /* 1 / |y|^2, scaled */
};

__device__ inline quotient cdiv_parts(const Cplx& x, const Cplx& y) {
  const Real oos = 1.0f / (fabsf(y.real()) + fabsf(y.imag()));
  const Real ars = mul_rn(x.real(), oos);
  const Real ais = mul_rn(x.imag(), oos);
  const Real brs = mul_rn(y.real(), oos);
  const Real bis = mul_rn(y.imag(), oos);
  quotient q;
  q.inv_den = 1.0f / fmaf(brs, brs, mul_rn(bis, bis));
  q.num_re = fmaf(ars, brs, mul_rn(ais, bis));
  q.num_im = mul_rn(ais, brs) - mul_rn(ars, bis);
  return q;
}

__device__ inline Cplx cdiv(const Cplx& x, const Cplx& y) {
  const quotient q = cdiv_parts(x, y);
  return Cplx(mul_rn(q.num_re, q.inv_den), mul_rn(q.num_im, q.inv_den));
}

/* What the slab's faces do to the wave; depends on the permittivity alone,
 * so the global search forms it once per candidate. */
struct slab_faces {
  Cplx n;    /* sqrt(eps), the complex refractive index (principal root) */
  Cplx G0;   /* reflection coefficient at the entry face */
  Cplx G0sq; /* G0^2: the two internal reflections of one round trip */
};

__device__ inline slab_faces faces_of(const Cplx& eps) {
  slab_faces s;
  s.n = thrust::sqrt(eps);
  /* eta = eta0 / n, the wave impedance in the slab.  Its real part is not
   * rounded: the last product goes straight into eta - eta0 and eta + eta0. */
  const quotient eta = cdiv_parts(Cplx(Real(eta0), 0.0f), s.n); /* a copy: device code */
  const Real eta_im = mul_rn(eta.num_im, eta.inv_den);
  const Cplx diff(fmaf(eta.num_re, eta.inv_den, -eta0), eta_im - 0.0f);
  const Cplx sum(fmaf(eta.num_re, eta.inv_den, eta0), eta_im + 0.0f);
  s.G0 = cdiv(diff, sum);
  s.G0sq = cmul(s.G0, s.G0);
  return s;
}

/* The faces of the slab in a rectangular guide carrying its TE10 mode,
 * which depend on the frequency f as well: the guided indices
 * n0 = sqrt(1 - (fc/f)^2) and ng = sqrt(eps - (fc/f)^2) (principal root),
 * G0 = (n0 - ng) / (n0 + ng) since the TE impedances go as 1 / index.  As
 * on the host, q = (fc/f)^2, 1 - q and eps' - q are formed in double,
 * where they would otherwise cancel near cut-off; the quotient is fused
 * as every other one here.  n holds ng, which sets the phase. */
__device__ inline slab_faces faces_te10(const sim_def* sim, const Cplx& eps, Real f) {
  const double r = sim->cutoff / (double)f;
  const double q = dmul_rn(r, r);
  const Real n0 = (Real)sqrt(1.0 - q);
  slab_faces s;
  s.n = thrust::sqrt(Cplx((Real)((double)eps.real() - q), eps.imag()));
  s.G0 = cdiv(Cplx(n0 - s.n.real(), 0.0f - s.n.imag()), Cplx(n0 + s.n.real(), 0.0f + s.n.imag()));
  s.G0sq = cmul(s.G0, s.G0);
  return s;
}

/* Spreading factor of transmitted path n (its path in the slab is
 * (2n+1) d long): 1 in 1D, D / ((2n+1) d + D) in 3D, the root of that in
 * 2D.  The denominator is rounded once. */
__device__ inline Real spread(const sim_def* sim, Uint n) {
  /* A guide (cutoff > 0) does not spread the wave, whatever the record's
   * spreading type: the host's guided model has no factors either. */
  if (sim->spread_type == 0 || sim->cutoff > 0.0) return 1.0f;
  const Real g = sim->D / fmaf((Real)(2u * n + 1u), sim->d, sim->D);
  return sim->spread_type == 2 ? sqrtf(g) : g;
}

/* One frequency's model between its phases: T0^2, the current path and
 * the running sum of the spread paths. */
struct path_sum {
  Cplx T0sq, prev, sum;
};

/* The crossing at frequency f and the direct pass. */
__device__ inline path_sum model_enter(const sim_def* sim, const slab_faces& s, Real f) {
  /* beta = 2 pi f n / c0 in double: 2 pi f reaches 1e11, and the phase of a
   * thick, dense sample must survive the product. */
  const double w = two_pi * (double)f;
  const Cplx beta((Real)(w * (double)s.n.real() / (double)c0),
                  (Real)(w * (double)s.n.imag() / (double)c0));
  const Cplx theta(mul_rn(beta.real(), sim->d), mul_rn(beta.imag(), sim->d));
  const Cplx T0 = thrust::exp(Cplx(theta.imag(), -theta.real())); /* exp(-j theta) */

  /* Direct pass, in double: 1 + G0 cancels for dense materials. */
  path_sum p;
  p.T0sq = cmul(T0, T0);
  const double a = 1.0 + (double)s.G0.real();
  p.prev = Cplx((Real)(dmul_rn(a, (double)T0.real()) - dmul_rn((double)s.G0.imag(), (double)T0.imag())),
                (Real)fma(a, (double)T0.imag(), dmul_rn((double)s.G0.imag(), (double)T0.real())));
  const Real g0 = spread(sim, 0);
  p.sum = Cplx(mul_rn(p.prev.real(), g0), mul_rn(p.prev.imag(), g0));
  return p;
}

/* Leave through 1 - G0, in double against cancellation as well. */
__device__ inline Cplx model_leave(const slab_faces& s, const path_sum& p) {
  const double b = 1.0 - (double)s.G0.real();
  const double c = -(double)s.G0.imag();
  return Cplx((Real)(dmul_rn((double)p.sum.real(), b) - dmul_rn((double)p.sum.imag(), c)),
              (Real)fma((double)p.sum.real(), c, dmul_rn((double)p.sum.imag(), b)));
}

/* Modelled S21 at frequency f of a slab with faces s: the direct pass and
 * ord round trips, each weighted by its spreading factor, entering through
 * 1 + G0 and leaving through 1 - G0. */
__device__ inline Cplx model_S21(const sim_def* sim, const slab_faces& s, Real f) {
  path_sum p = model_enter(sim, s, f);
  /* Each round trip: two internal reflections, two crossings. */
  const Uint ord = sim->ord;
  for (Uint n = 1; n <= ord; n++) {
    const Real gn = spread(sim, n);
    p.prev = cmul(cmul(p.prev, s.G0sq), p.T0sq);
    p.sum = Cplx(fmaf(gn, p.prev.real(), p.sum.real()), fmaf(gn, p.prev.imag(), p.sum.imag()));
  }
  return model_leave(s, p);
}

/* Frequency of index fi on the measured grid. */
__device__ inline Real freq_of(const sim_def* sim, Uint fi) {
  return fmaf((Real)fi, sim->df, sim->f0);
}

/* err + |measured - modelled|^2, the square being the magnitude times
 * itself (hypotf keeps the difference from overflowing or underflowing). */
__device__ inline Real add_term(Real err, const Cplx& meas, const Cplx& m) {
  const Real h = hypotf(meas.real() - m.real(), meas.imag() - m.imag());
  return fmaf(h, h, err);
}

/* The model scaled by the amplitude factor a of "scale_fit 1", each
 * component rounded on its own as on the host. */
__device__ inline Cplx scaled(Real a, const Cplx& m) { return Cplx(mul_rn(a, m.real()), mul_rn(a, m.imag())); }

/* The candidates of this kernel thread: its global index, then onwards by
 * the total number of threads, so any grid covers every candidate.  Counted
 * in 64 bits so that neither the index nor the step can wrap round onto a
 * candidate that another thread owns. */
__device__ inline uint64_t first_candidate() {
  return (uint64_t)blockDim.x * blockIdx.x + threadIdx.x;
}

__device__ inline uint64_t candidate_stride() { return (uint64_t)gridDim.x * blockDim.x; }

}  // namespace

/* Global fit: the error of each constant candidate permittivity over the
 * frequency indices f1i..f2i (0 when the range is empty).  With scale
 * ("scale_fit 1") a first pass over the range forms the candidate's own
 * amplitude factor (the host's sums, in double, in frequency order) and
 * the error is measured against the scaled model, evaluated again: a
 * thread has no room to keep the range's model values. */
__global__
void eps_fit_gpu_k1(const sim_def* sim, const Cplx* S, Uint f1i, Uint f2i, Real* all_err_out,
                    Uint N_process, Bool scale) {
  for (uint64_t n = first_candidate(); n < N_process; n += candidate_stride()) {
    const Cplx eps = eps_candidate(sim, (Uint)n);
    const bool guided = sim->cutoff > 0.0;
    const slab_faces s = faces_of(eps);
    Real a = 1.0f;
    if (scale && f2i >= f1i) {
      double num = 0.0, den = 0.0;
      for (Uint fi = f1i;; fi++) {
        const Real f = freq_of(sim, fi);
        const Cplx m = model_S21(sim, guided ? faces_te10(sim, eps, f) : s, f);
        /* The products of floats are exact in double, so a contraction
         * of these sums into fma changes nothing. */
        eps_scale_add(&num, &den, S[fi].real(), S[fi].imag(), m.real(), m.imag());
        if (fi == f2i) break;
      }
      a = eps_scale_of(num, den);
    }
    Real err = 0.0f;
    for (Uint fi = f1i; f2i >= f1i; fi++) {
      const Real f = freq_of(sim, fi);
      const Cplx m = model_S21(sim, guided ? faces_te10(sim, eps, f) : s, f);
      err = add_term(err, S[fi], scale ? scaled(a, m) : m);
      if (fi == f2i) break;
    }
    all_err_out[n] = err;
  }
}

/* Refinement step for node band_idx_mod: the error of each candidate placed
 * at that node, the other nodes at eps_r_in, over the band intervals
 * band_idx1 <= i < band_idx2.  The permittivity is interpolated between an
 * interval's two nodes, so the faces change with every frequency. */
__global__
void eps_fit_gpu_k2(const sim_def* sim, const Cplx* S, const Cplx* eps_r_in, Uint band_idx1,
                    Uint band_idx2, Uint band_idx_mod, Real* all_err_out, Uint N_process,
                    Bool scale, Real scale_a) {
  for (uint64_t n = first_candidate(); n < N_process; n += candidate_stride()) {
    const Cplx eps1 = eps_candidate(sim, (Uint)n);
    Real err = 0.0f;
    for (Uint i = band_idx1; i < band_idx2; i++) {
      Cplx eps_l, eps_r;
      eps_interval_ends(eps_r_in, i, band_idx_mod, eps1, &eps_l, &eps_r);
      const Uint f1 = sim->band_fi1[i];
      const Uint f2 = sim->band_fi2[i];
      if (f2 < f1) continue; /* no grid point between the two nodes */
      for (Uint fi = f1; fi <= f2; fi++) {
        /* The interpolation, fused: eps_l wl + (eps_r wr, rounded). */
        const Real wl = sim->band_weight_l[fi];
        const Real wr = sim->band_weight_r[fi];
        const Cplx eps(fmaf(eps_l.real(), wl, mul_rn(eps_r.real(), wr)),
                       fmaf(eps_l.imag(), wl, mul_rn(eps_r.imag(), wr)));
        const Real f = freq_of(sim, fi);
        const slab_faces s = sim->cutoff > 0.0 ? faces_te10(sim, eps, f) : faces_of(eps);
        const Cplx m = model_S21(sim, s, f);
        err = add_term(err, S[fi], scale ? scaled(scale_a, m) : m);
      }
    }
    all_err_out[n] = err;
  }
}

/* ---------------------------------------------------------------- launches */

int eps_launch_k1(Uint numBlocks, const sim_def* sim_gpu, const Cplx* S_gpu, Uint f1i, Uint f2i,
                  Real* err_gpu, Uint N_process, Bool scale) {
  return gpu_launch(eps_fit_gpu_k1, numBlocks, EPS_GPU_BLOCK, sim_gpu, S_gpu, f1i, f2i, err_gpu,
                    N_process, scale);
}

int eps_launch_k2(Uint numBlocks, const sim_def* sim_gpu, const Cplx* S_gpu, const Cplx* eps_r_gpu,
                  Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Real* err_gpu,
                  Uint N_process, Bool scale, Real scale_a) {
  return gpu_launch(eps_fit_gpu_k2, numBlocks, EPS_GPU_BLOCK, sim_gpu, S_gpu, eps_r_gpu, band_idx1,
                    band_idx2, band_idx_mod, err_gpu, N_process, scale, scale_a);
}
