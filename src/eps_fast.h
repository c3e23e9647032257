/* eps_fast: the CPU searches as the fit runs them.
 *
 * Same results as eps_fit_cpu1 / eps_fit_cpu2, bit for bit (every
 * per-candidate error, every winner, and the workspace S_fit left holding
 * the model of the last candidate), on any number of threads.  The threads
 * take blocks of consecutive candidates; each candidate's error is summed
 * by one thread in frequency order, and the winner is chosen afterwards
 * over the whole error array, so neither the thread count nor the schedule
 * can change a result. */
#ifndef SLABFIT_EPS_FAST_H
#define SLABFIT_EPS_FAST_H

#include "basic_types.h"
#include "sim.h"

/* The global search over f1i..f2i, on sim->n_threads threads (0 = every
 * hardware thread this process may run on).  Returns 0 (without a message) only when its workspace
 * cannot be obtained; the workspace is released on every path. */
Bool eps_search1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                 Uint* best_idx_out, Real* best_err_out);

/* Every candidate's error of the global search over f1i..f2i into
 * all_err_out (N_total entries), as eps_search1 computes them, without
 * selecting.  Returns 0 only when its workspace cannot be obtained. */
Bool eps_search1_errors(const sim_def* sim, const Cplx* S, Uint f1i, Uint f2i, Real* all_err_out);

/* The search for node band_idx_mod over intervals band_idx1 .. band_idx2-1;
 * all_err_out (N_total entries, or null) receives every candidate's error.
 * Threads and failure as eps_search1. */
Bool eps_search2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                 Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                 Real* best_err_out, Real* all_err_out);

/* The number of threads a search of N_total candidates runs on for this
 * record: n_threads, or for 0 the hardware threads this process may run
 * on (its affinity mask), never more than there are blocks of candidates,
 * at least 1. */
Uint eps_search_threads(const sim_def* sim, Uint N_total);

/* For tests and the benchmark only: nonzero makes eps_search1/2 forward to
 * the straightforward reference searches eps_fit_cpu1/2 (one thread, one
 * candidate at a time).  Not reachable from a parameter file. */
void eps_fast_use_reference(Bool on);

#endif
