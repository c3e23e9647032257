/* eps_fast: the CPU searches as the program runs them, the "fast" backend.
 *
 * Same errors as the reference searches (eps_ref.h), bit for bit, for
 * every candidate, on any number of threads.  The threads take blocks of
 * consecutive candidates; each candidate's error is summed by one thread in
 * frequency order, so neither the thread count nor the schedule can change
 * a result. */
#ifndef SLABFIT_EPS_FAST_H
#define SLABFIT_EPS_FAST_H

#include "backend/search.h"
#include "model/sim_def.h"

/* Every candidate's error of the global search over f1i..f2i into err
 * (N_total entries), on sim->n_threads threads (0 = every hardware thread
 * this process may run on).  Returns 0 (without a message) only when its
 * workspace cannot be obtained; the workspace is released on every path. */
Bool eps_fast_errors1(const sim_def* sim, const Cplx* S, Uint f1i, Uint f2i, Real* err,
                      Bool scale = 0, Bool prune = 0, Bool landscape = 0);

/* (With scale, each candidate's model is scaled by its own least-squares
 * factor: see backend/search.h.) */

/* The same for node band_idx_mod over the intervals band_idx1 .. band_idx2-1,
 * the other nodes at eps_r_in; with scale, the model scaled by scale_a. */
Bool eps_fast_errors2(const sim_def* sim, const Cplx* S, const Cplx* eps_r_in, Uint band_idx1,
                      Uint band_idx2, Uint band_idx_mod, Real* err, Bool scale = 0,
                      Real scale_a = 1.0f, Bool prune = 0, Bool landscape = 0);

/* (With prune, candidates that provably cannot win may be left at +inf,
 * with landscape not those within twice the winner's error: see
 * search_request_def in backend/search.h.  The pruned search runs on the
 * calling thread; a search it cannot bound runs exhaustively.) */

/* What the pruned searches did since the last reset, for the benchmark:
 * searches, their candidates, the candidates evaluated exactly and the
 * bounds formed. */
typedef struct {
  unsigned long long searches, candidates, evaluated, bounds;
} eps_prune_stats_def;
void eps_fast_prune_stats(eps_prune_stats_def* out);
void eps_fast_prune_stats_reset(void);

#if defined(SLABFIT_TEST_HOOKS)
/* tests: with on, every box's bound is checked against the exact minimum
 * of its candidates' errors (not NaN) as the pruned search forms it, the
 * bound multiplied by scale first (1: as the search uses it; above 1 a
 * deliberately wrong one); eps_fast_bound_violations gives the boxes
 * whose bound was above their minimum since then (*checked: all boxes
 * checked). */
void eps_fast_check_bounds(Bool on, double scale);
unsigned long long eps_fast_bound_violations(unsigned long long* checked);
#endif

/* The number of threads a search of N_total candidates runs on for this
 * record: n_threads, or for 0 the hardware threads this process may run
 * on, never more than there are blocks of candidates, at least 1. */
Uint eps_search_threads(const sim_def* sim, Uint N_total);

extern const search_backend_def eps_fast_backend;

#endif
