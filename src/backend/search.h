/* search: the one interface of the candidate searches, and the table of the
 * backends that answer it.
 *
 * A search request is either the global fit's (one constant permittivity
 * over the frequency indices f1i..f2i) or a refinement step's (node
 * band_idx_mod takes the candidate's value, the other nodes keep eps_r,
 * over the band intervals band_idx1 <= i < band_idx2).  A backend answers
 * it by filling the error of every candidate, err[n] for n < N_total, and
 * nothing else: the fit driver (fit/eps.h) selects the winner and logs.
 * The error of a candidate is the running single-precision sum, in
 * increasing frequency order, of |measured - modelled|^2 (the magnitude
 * times itself).
 *
 * With "scale_fit 1" the modelled values M are first multiplied by one real
 * factor, component by component in single precision: in the global fit
 * each candidate's own least-squares factor over f1i..f2i,
 *   a = Re sum conj(M) S / sum |M|^2   (double, sums in frequency order;
 *                                       0 when not above 0, NaN included)
 * rounded to float (eps_scale_factor in model/eps_model.h); in a refinement step
 * the factor the driver holds (scale_a).  Unscaled requests are the plain
 * error above, to the bit.
 *
 *   "reference"  the literal loops (backend/eps_ref.cpp): the definition of
 *                the bits, one candidate at a time on the calling thread
 *   "fast"       the CPU path the program runs (backend/eps_fast.cpp): the
 *                same bits, vectorised, on the "threads" of the run
 *   "gpu"        the GPU kernels (backend/eps_gpu.cu) on the CUDA runtime
 *                or on its host emulation, whichever the build links; one
 *                kernel thread per candidate, errors within single-precision
 *                rounding of the reference's
 *
 * Adding a backend is adding one entry to the table in search.cpp. */
#ifndef SLABFIT_SEARCH_H
#define SLABFIT_SEARCH_H

#include <stddef.h>

#include "model/sim_def.h"

typedef struct {
  Bool refine;                 /* 0: the global fit; nonzero: a refinement step */
  Uint f1i, f2i;               /* global fit: first and last frequency index */
  const Cplx* eps_r;           /* refinement: the band.N node values */
  Uint band_idx1, band_idx2;   /* refinement: the window's intervals */
  Uint band_idx_mod;           /* refinement: the node that takes the candidate */
  Bool scale;                  /* nonzero: the model is scaled ("scale_fit 1") */
  Real scale_a;                /* refinement with scale: the held factor */
  Real* err;                   /* out: N_total errors, in host memory */
  /* Nonzero: a backend may leave candidates that provably cannot win at
   * +inf instead of their error (the winner and its error are the
   * exhaustive search's; a tie of every contender is then answered
   * exhaustively).  Zero (the default): every error is filled. */
  Bool prune;
  /* With prune: every candidate whose error is at most twice the winner's
   * is filled too (the error landscape of the intervals and flags). */
  Bool landscape;
} search_request_def;

/* What a backend keeps for one run (the record and spectrum it was opened
 * with, device copies, ...). */
typedef struct search_state_def search_state_def;

typedef struct {
  const char* name;
  /* Runs on a GPU: the run's host buffers are page-locked, and its progress
   * lines say so. */
  Bool gpu;
  /* The progress line before a global search ("%d": the candidates) and
   * before a refinement step ("%d %d %d": iteration, node, candidates); the
   * text logged between a search and the selection of its winner. */
  const char* global_line;
  const char* node_line;
  const char* select_line;
  /* Obtains what the backend needs for the whole run.  sim and S (host,
   * Nf values) stay valid and unchanged until close; S_fit is the driver's
   * host workspace of Nf values.  On failure it has logged its one message,
   * released what it obtained and returns null. */
  search_state_def* (*open)(const sim_def* sim, const Cplx* S, Cplx* S_fit);
  /* Answers one request.  On failure returns 0 with its one message in why
   * (the driver logs it once the open progress line is ended). */
  Bool (*search)(search_state_def* st, const search_request_def* rq, char* why, size_t why_len);
  /* Releases the run's state; null is ignored. */
  void (*close)(search_state_def* st);
} search_backend_def;

/* The backend called name, or null. */
const search_backend_def* search_backend(const char* name);

/* The backend a run uses: "gpu" with "gpu 1", else "fast". */
const search_backend_def* search_backend_for(const sim_def* sim);

/* Every backend of the table, in order; *count receives their number. */
const search_backend_def* const* search_backends(Uint* count);

/* Every candidate's error of one request through a backend, from open to
 * close: for tests, the benchmark and callers that want the error
 * landscape.  Returns 0 after logging (open) or with why filled (search). */
Bool search_errors(const search_backend_def* b, const sim_def* sim, const Cplx* S,
                   const search_request_def* rq, char* why, size_t why_len);

#endif
