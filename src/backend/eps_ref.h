/* eps_ref: the reference candidate searches, the literal loops: one
 * candidate at a time, its permittivity spread over the frequencies, the
 * model of the whole range, the error summed in frequency order.  They
 * define the bits that every faster path must reproduce.  Behind the search
 * interface as the "reference" backend; the program itself runs "fast". */
#ifndef SLABFIT_EPS_REF_H
#define SLABFIT_EPS_REF_H

#include "backend/search.h"
#include "model/sim_def.h"

/* Best constant permittivity over frequency indices f1i..f2i.  S_fit is
 * workspace for the modelled spectrum; all_err_out, when not null, receives
 * every candidate's error.  With scale, each candidate's model is scaled by
 * its own factor (eps_scale_factor, model/eps_model.h) before the error is
 * summed.  Returns 0 (without a message) only when its scratch array cannot
 * be obtained. */
Bool eps_fit_cpu1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                  Uint* best_idx_out, Real* best_err_out, Real* all_err_out = NULL,
                  Bool scale = 0);

/* Best value of band node band_idx_mod, the other nodes held at eps_r_in,
 * over the band intervals band_idx1 <= i < band_idx2.  all_err_out, when not
 * null, receives every candidate's error.  With scale, the model is scaled
 * by the held factor scale_a.  Returns 0 (without a message)
 * only when its scratch array cannot be obtained. */
Bool eps_fit_cpu2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                  Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                  Real* best_err_out, Real* all_err_out, Bool scale = 0,
                  Real scale_a = 1.0f);

extern const search_backend_def eps_ref_backend;

#endif
