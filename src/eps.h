/* eps: the slab transmission model, the candidate searches, the fit driver
 * and the permittivity output file.
 *
 * Permittivity convention: eps = eps' - j eps'', so a lossy material has a
 * negative imaginary part.  Candidate n of the grid is
 * (eps_real.vals[n % Nr], -eps_imag.vals[(n / Nr) % Ni]). */
#ifndef SLABFIT_EPS_H
#define SLABFIT_EPS_H

#include "basic_types.h"
#include "sim.h"

/* Spreading factor of transmitted path n (the path inside the slab is
 * (2n+1) d long), relative to the port distance D. */
Real eps_spread(const sim_def* sim, Uint n);

/* Modelled S21 of the slab at frequency indices f1i..f2i (nothing when
 * f2i < f1i): S[ii] from eps_all[ii - f1i].  Writes only S[f1i..f2i]. */
void get_S_tline(const sim_def* sim, const Cplx* eps_all, Cplx* S, Uint f1i, Uint f2i);

/* The candidate permittivity of index n, as the model takes it. */
Cplx eps_candidate(const sim_def* sim, Uint n);

/* The selection rule over per-candidate errors: strictly smaller wins, the
 * lowest index on ties, starting from 3e38, so a NaN never wins. */
void eps_select(const Real* err, Uint N_total, Uint* best_idx_out, Real* best_err_out);

/* Best constant permittivity over frequency indices f1i..f2i.  S_fit is
 * workspace for the modelled spectrum.  Returns 0 (without a message) only
 * when its scratch array cannot be obtained. */
Bool eps_fit_cpu1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                  Uint* best_idx_out, Real* best_err_out);

/* Best value of band node band_idx_mod, the other nodes held at eps_r_in,
 * over the band intervals band_idx1 <= i < band_idx2.  all_err_out, when not
 * null, receives every candidate's error.  Returns 0 (without a message)
 * only when its scratch array cannot be obtained. */
Bool eps_fit_cpu2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                  Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                  Real* best_err_out, Real* all_err_out);

/* The fit: global constant permittivity, then N_iter refinement passes over
 * the band nodes, then "eps_r.out".  Sets sim->df.  Returns nonzero when the
 * output file was written; otherwise it has logged one message and released
 * every buffer it obtained. */
Bool eps_fit(sim_def* sim, const Cplx* S);

/* Writes band.N lines "%le %le\n" (real part, imaginary part) to fname,
 * replacing an earlier file only once the new one is complete.  Returns 0
 * after one message when the file cannot be created or written. */
Bool eps_write_eps(const sim_def* sim, const char* fname, const Cplx* eps_r);

#endif
