/* eps_fast_lanes: test hooks into the fast searches' kernels.
 *
 * The library arithmetic that the kernels write out (hypotf, Thrust's
 * complex square root and division), run over arrays so that tests can
 * hold every case of it, special values included, against the library
 * functions themselves; and the choice between the kernels for the
 * baseline instruction set and the wider ones, so that tests can run each
 * set the machine runs; and, for the benchmark, the lane functions of the
 * complex exponential with their account of library calls.  Not used by
 * the program. */
#ifndef SLABFIT_EPS_FAST_LANES_H
#define SLABFIT_EPS_FAST_LANES_H

#include "backend/eps_fast_bound.h"
#include "platform/basic_types.h"

/* Candidates evaluated side by side, and so the size of the blocks that
 * the threads take: 32 keeps enough independent complex products in
 * flight to hide their latency in 256-bit registers. */
#define EPS_FAST_LANES 32

#if defined(SLABFIT_TEST_HOOKS)
/* out[i] = hypotf(x[i], y[i]) as the searches compute it. */
void eps_fast_hypot_n(const Real* x, const Real* y, Real* out, Uint n);

/* out[i] = thrust::sqrt(z[i]) as the refinement search computes it. */
void eps_fast_sqrt_n(const Cplx* z, Cplx* out, Uint n);

/* out[i] = x[i] / y[i] (Thrust's complex division) as the refinement
 * search computes it. */
void eps_fast_div_n(const Cplx* x, const Cplx* y, Cplx* out, Uint n);

/* out[i] = expf(x[i]), sinf(x[i]), cosf(x[i]) from the kernels' lane
 * functions (eps_fast_cexp.inc), whatever the start-up probe decided. */
void eps_fast_expf_n(const Real* x, Real* out, Uint n);
void eps_fast_sinf_n(const Real* x, Real* out, Uint n);
void eps_fast_cosf_n(const Real* x, Real* out, Uint n);

/* The searches and the functions above use kernel set name ("baseline",
 * "avx2", "avx512"; NULL: the widest again).  Returns 0, changing nothing,
 * when this build lacks that set or this processor cannot run it. */
Bool eps_fast_force_kernels(const char* name);

/* The bound's lane kernels (trip, exit, faces, start) of the kernel set
 * the searches use now, into *bc. */
void eps_fast_bound_kernels(bound_ctx_def* bc);

/* Nonzero: the baseline kernels even where the processor offers wider
 * ones; zero: the widest again. */
void eps_fast_force_generic(Bool on);

/* Nonzero: the searches' complex exponential calls the library per lane
 * even where the probe allowed the lane functions. */
void eps_fast_force_library_exp(Bool on);

/* The longest range (frequencies) whose model values the scaled global
 * search stores between its two passes; longer ones evaluate the model
 * twice.  The default is 16384. */
void eps_fast_scale_store_max(Uint n);

/* Nonzero when the searches use the lane functions: the start-up probe
 * found them equal to the library here and no test forced the library. */
Bool eps_fast_exp_lanes_used(void);
#endif

/* "avx512", "avx2" or "baseline": the kernels the searches use now. */
const char* eps_fast_kernels_name(void);

/* For the benchmark, on the kernels the searches use now: ex[i] =
 * expf(x[i]), sn[i] = sinf(y[i]), cs[i] = cosf(y[i]) from the lane
 * functions as the searches run them (library calls included); and which
 * of them the lane functions leave to the library (flags[i] bit 0: expf,
 * bit 1: sinf, bit 2: cosf).  Both take n in blocks of EPS_FAST_LANES. */
void eps_fast_cexp_n(const Real* x, const Real* y, Uint n, Real* ex, Real* sn, Real* cs);
void eps_fast_cexp_fallbacks_n(const Real* x, const Real* y, Uint n, unsigned char* flags);

#endif
