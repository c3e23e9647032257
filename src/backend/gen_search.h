/* gen_search: the candidate searches of the general model, and the table
 * of the backends that answer them.
 *
 * ---------------------------------------------------------------- interface
 *
 * A request is the global search's (one constant material over the
 * frequency indices f1i..f2i) or a refinement step's (node band_idx_mod
 * takes the candidate, the others keep eps_nodes / mu_nodes, over the band
 * intervals band_idx1 <= i < band_idx2): gen_req_view of model/gen_model.h,
 * plus the output err.  A backend answers it by filling err[n] for every
 * candidate n < gen_count(sim), each the error gen_error of
 * model/medium.h, and nothing else; the fit driver (fit/gen_fit.h) selects
 * the winner.  The general search is exhaustive: no candidate is skipped.
 *
 *   "reference"  the literal loop, one candidate after another on the
 *                calling thread: the definition of the bits
 *   "fast"       the same arithmetic on the run's "threads" (platform/pool),
 *                bit for bit the reference's
 *   "gpu"        one kernel thread per candidate calling the same EPS_HD
 *                functions, on the CUDA runtime or its host emulation;
 *                errors within single-precision rounding of the reference's
 *
 * Each backend's progress lines are those of the transmission-only backend
 * of the same name (backend/search.h). */
#ifndef SLABFIT_GEN_SEARCH_H
#define SLABFIT_GEN_SEARCH_H

#include <stddef.h>

#include "model/medium.h"
#include "model/sim_def.h"

typedef struct {
  gen_req_view v; /* what the candidates' material needs */
  Real* err;      /* out: gen_count(sim) errors, in host memory */
} gen_request_def;

typedef struct gen_state_def gen_state_def;

typedef struct {
  const char* name;
  Bool gpu;                /* runs on a GPU: page-locked host buffers */
  const char* global_line; /* "%d": the candidates */
  const char* node_line;   /* "%d %d %d": iteration, node, candidates */
  const char* select_line; /* between a search and its winner's selection */
  /* Obtains what the backend needs for the run.  sim, aux's arrays and S21
   * (Nf values) stay valid and unchanged until close.  On failure it has
   * logged one message, released what it obtained and returns null. */
  gen_state_def* (*open)(const sim_def* sim, const gen_aux_host* aux, const Cplx* S21);
  /* Answers one request; on failure returns 0 with one message in why. */
  Bool (*search)(gen_state_def* st, const gen_request_def* rq, char* why, size_t why_len);
  /* Releases the run's state; null is ignored. */
  void (*close)(gen_state_def* st);
} gen_backend_def;

/* The backend called name ("reference", "fast", "gpu"), or null. */
const gen_backend_def* gen_backend(const char* name);

/* Every candidate's error of one request through a backend, from open to
 * close, for tests and the benchmark.  Returns 0 with why filled. */
Bool gen_search_errors(const gen_backend_def* b, const sim_def* sim, const gen_aux_host* aux,
                       const Cplx* S21, const gen_request_def* rq, char* why, size_t why_len);

#endif
