/* eps_fast: the CPU searches as the fit runs them (see eps_fast.h). */
#include "eps_fast.h"

#include "eps.h"

Bool eps_search1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                 Uint* best_idx_out, Real* best_err_out) {
  return eps_fit_cpu1(sim, S, S_fit, f1i, f2i, best_idx_out, best_err_out);
}

Bool eps_search2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                 Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                 Real* best_err_out, Real* all_err_out) {
  return eps_fit_cpu2(sim, S, S_fit, eps_r_in, band_idx1, band_idx2, band_idx_mod, best_idx_out,
                      best_err_out, all_err_out);
}
