/* eps_fast: the CPU searches as the fit runs them.
 *
 * Same results as eps_fit_cpu1 / eps_fit_cpu2, bit for bit (every
 * per-candidate error, every winner), on any number of threads. */
#ifndef SLABFIT_EPS_FAST_H
#define SLABFIT_EPS_FAST_H

#include "basic_types.h"
#include "sim.h"

/* The global search over f1i..f2i.  Returns 0 (without a message) only when
 * its workspace cannot be obtained. */
Bool eps_search1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                 Uint* best_idx_out, Real* best_err_out);

/* The search for node band_idx_mod over intervals band_idx1 .. band_idx2-1;
 * all_err_out (N_total entries, or null) receives every candidate's error.
 * Returns 0 (without a message) only when its workspace cannot be obtained. */
Bool eps_search2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                 Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                 Real* best_err_out, Real* all_err_out);

#endif
