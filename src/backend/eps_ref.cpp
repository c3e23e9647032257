/* eps_ref: the reference candidate searches (see eps_ref.h).
 *
 * Both keep the winner as they go (strictly smaller wins, the lowest index
 * on a tie, starting from 3e38), as the literal loops always have; behind
 * the search interface only their error arrays count, and the fit driver
 * selects with the same rule. */
#include "backend/eps_ref.h"

#include <math.h>
#include <stdio.h>

#include <new>

#include "model/eps_model.h"
#include "platform/cancel.h"
#include "platform/mem.h"

static const Real no_fit = 3e38f; /* "no candidate yet" error */

/* Squared magnitude of measured minus modelled, summed in index order,
 * the model scaled by a ("scale_fit 1": each component of a M rounded,
 * then the difference; without it a = 1, whose products are exact). */
static Real add_err(Real err, const Cplx* S, const Cplx* S_fit, Real a, Uint f1, Uint f2) {
  for (Uint fi = f1;; fi++) {
    const Real mr = a * S_fit[fi].real(), mi = a * S_fit[fi].imag();
    const Real h = hypotf(S[fi].real() - mr, S[fi].imag() - mi);
    err = err + h * h;
    if (fi == f2) break;
  }
  return err;
}

Bool eps_fit_cpu1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                  Uint* best_idx_out, Real* best_err_out, Real* all_err_out, Bool scale) {
  const Uint N_total = sim->eps_real.N * sim->eps_imag.N;
  const Uint n_f = f2i >= f1i ? f2i - f1i + 1 : 0;
  Cplx* eps_vs_freq = NULL;
  if (!mallocHost((void**)&eps_vs_freq, (size_t)n_f * sizeof(Cplx), 0)) return 0;

  Real best_err = no_fit;
  Uint best_idx = 0;
  for (Uint n = 0; n < N_total; n++) {
    if (cancel_requested()) break; /* the driver drops the unfinished errors */
    const Cplx eps1 = eps_candidate(sim, n);
    for (Uint k = 0; k < n_f; k++) eps_vs_freq[k] = eps1;
    get_S_tline(sim, eps_vs_freq, S_fit, f1i, f2i);
    const Real a = n_f && scale ? eps_scale_factor(S, S_fit, f1i, f2i) : 1.0f;
    const Real err = n_f ? add_err(0.0f, S, S_fit, a, f1i, f2i) : 0.0f;
    if (all_err_out) all_err_out[n] = err;
    if (err < best_err) {
      best_err = err;
      best_idx = n;
    }
  }
  freeHost(eps_vs_freq, 0);
  *best_idx_out = best_idx;
  *best_err_out = best_err;
  return 1;
}

Bool eps_fit_cpu2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                  Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                  Real* best_err_out, Real* all_err_out, Bool scale, Real scale_a) {
  const Uint N_total = sim->eps_real.N * sim->eps_imag.N;
  Cplx* eps_vs_freq = NULL;
  if (!mallocHost((void**)&eps_vs_freq, (size_t)sim->Nf * sizeof(Cplx), 0)) return 0;

  Real best_err = no_fit;
  Uint best_idx = 0;
  for (Uint n = 0; n < N_total; n++) {
    if (cancel_requested()) break; /* the driver drops the unfinished errors */
    const Cplx eps1 = eps_candidate(sim, n);
    Real err = 0.0f;
    for (Uint i = band_idx1; i < band_idx2; i++) {
      Cplx eps_l, eps_r;
      eps_interval_ends(eps_r_in, i, band_idx_mod, eps1, &eps_l, &eps_r);
      const Uint f1 = sim->band_fi1[i];
      const Uint f2 = sim->band_fi2[i];
      if (f2 < f1) continue;
      /* Linear interpolation between the interval's two nodes. */
      for (Uint fi = f1; fi <= f2; fi++)
        eps_vs_freq[fi - f1] = eps_interp(eps_l, eps_r, sim->band_weight_l[fi], sim->band_weight_r[fi]);
      get_S_tline(sim, eps_vs_freq, S_fit, f1, f2);
      err = add_err(err, S, S_fit, scale ? scale_a : 1.0f, f1, f2);
    }
    if (all_err_out) all_err_out[n] = err;
    if (err < best_err) {
      best_err = err;
      best_idx = n;
    }
  }
  freeHost(eps_vs_freq, 0);
  *best_idx_out = best_idx;
  *best_err_out = best_err;
  return 1;
}

/* ------------------------------------------------------------- backend */

struct search_state_def {
  const sim_def* sim;
  const Cplx* S;
  Cplx* S_fit;
};

static search_state_def* ref_open(const sim_def* sim, const Cplx* S, Cplx* S_fit) {
  search_state_def* st = new (std::nothrow) search_state_def{sim, S, S_fit};
  if (!st) log_printf(log_error, "Unable to allocate space for search workspace.\n");
  return st;
}

static Bool ref_search(search_state_def* st, const search_request_def* rq, char* why,
                       size_t why_len) {
  Uint best_idx;
  Real best_err;
  const Bool ok =
      rq->refine ? eps_fit_cpu2(st->sim, st->S, st->S_fit, rq->eps_r, rq->band_idx1, rq->band_idx2,
                                rq->band_idx_mod, &best_idx, &best_err, rq->err, rq->scale,
                                rq->scale_a)
                 : eps_fit_cpu1(st->sim, st->S, st->S_fit, rq->f1i, rq->f2i, &best_idx, &best_err,
                                rq->err, rq->scale);
  if (!ok) snprintf(why, why_len, "Unable to allocate space for search workspace.\n");
  return ok;
}

static void ref_close(search_state_def* st) { delete st; }

const search_backend_def eps_ref_backend = {
    "reference", 0, "CPU: Computing %d cases. ", "CPU Iter %d Band %d: Computing %d cases. ", "",
    ref_open, ref_search, ref_close};
