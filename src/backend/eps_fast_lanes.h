/* eps_fast_lanes: test hooks into the fast searches' kernels.
 *
 * The library arithmetic that the kernels write out (hypotf, Thrust's
 * complex square root and division), run over arrays so that tests can
 * hold every case of it, special values included, against the library
 * functions themselves; and the choice between the kernels for the
 * baseline instruction set and the wider ones, so that tests can run both
 * on one machine.  Not used by the program. */
#ifndef SLABFIT_EPS_FAST_LANES_H
#define SLABFIT_EPS_FAST_LANES_H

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

/* Nonzero: the searches and the functions above use the baseline
 * kernels even where the processor offers wider ones. */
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

/* "avx2" or "baseline": the kernels the searches use now. */
const char* eps_fast_kernels_name(void);

#endif
