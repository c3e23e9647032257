/* gen_fit: the fit driver of the general model (model/gen_model.h).
 *
 * The transmission-only driver (fit/eps.h) hands a record that asks for the
 * general model (sim_is_general) to gen_fit_once, from every place where
 * it fits once: a plain run, "air_ref 1" and each thickness of "d_sweep".
 * The stages, their log lines, the selection rule and the refusals are the
 * transmission-only driver's: the global search of one constant material,
 * then "iter" passes of node-by-node refinement (node mode), each search
 * over every candidate of the grid (eps', eps'' and, with a mu sweep, mu',
 * mu''); the log adds "mu_r=%e mu_i=%e" after the global winner's eps line
 * when mu is searched.  Results: "eps_r.out" and, with mu, "mu_r.out" in the
 * same format, put in place together. */
#ifndef SLABFIT_GEN_FIT_H
#define SLABFIT_GEN_FIT_H

#include <vector>

#include "fit/eps.h"
#include "fit/eps_uncertainty.h"
#include "fit/gen_aux.h"
#include "model/medium.h"
#include "model/sim_def.h"
#include "model/stack.h"

struct replace_set_def; /* platform/replace.h */

/* Checks, before any fit of a general record, that the fit has what it
 * needs (the S11 data of a reflection run) and that the record combines
 * only what the general model supports.  Returns 0 after one message. */
Bool gen_fit_check(const sim_def* sim, const fit_options_def* opt);

/* One whole fit of S21 (Nf values) on the general record sim through the
 * general backend called backend (the run's own: "fast", "reference" or
 * "gpu").  Sets sim->df.  With opt->output, writes the run's files
 * (thickness: a sweep's best thickness and bounds for the table, or null);
 * res (may be null) receives the result; land_out (may be null) the
 * searches' landscapes, for a sweep that finishes this fit later.  Returns
 * 0 after one message. */
Bool gen_fit_once(sim_def* sim, const Cplx* S21, const char* backend, const fit_options_def* opt,
                  fit_result_def* res, const double* thickness,
                  std::vector<fit_landscape_def>* land_out = nullptr);

/* What follows the searches: the nodes' quality (from the landscapes
 * land, or none) into res (may be null) and, with opt->output, the files of
 * the fitted nodes r.eps (and r.mu) into the set files (null: a set of its
 * own, put in place here). */
Bool gen_fit_finish(const sim_def* sim, const Cplx* S21, const fit_options_def* opt,
                    const fit_result_def& r, fit_result_def* res, const double* thickness,
                    const std::vector<fit_landscape_def>& land, replace_set_def* files);


/* The sum of w |S - M|^2 over the fitted range, S21 and S11 terms, of the
 * fitted nodes of r, in double: the thickness sweep's error curve. */
Bool gen_residual_sum(const sim_def* sim, const Cplx* S21, const fit_options_def* opt,
                      const fit_result_def& r, double* out);

/* The material at every grid frequency (Nf values each) of node values
 * (band.N of them, or one constant with n_nodes = 1) as the refinement
 * interpolates them; mu_nodes null: mu = 1. */
void gen_node_profile(const sim_def* sim, const Cplx* eps_nodes, const Cplx* mu_nodes, Uint n_nodes,
                      Cplx* eps_out, Cplx* mu_out);

#endif
