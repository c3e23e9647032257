/* model_fit: fitting a dispersion model ("model NAME") in place of the
 * band nodes.
 *
 * One exhaustive search over the grid of the model's parameter sweeps
 * (every candidate's eps(f) through the same slab model and error as the
 * node fit), then a least-squares polish of the winner in double
 * precision (Levenberg-Marquardt), the parameters' 68 % intervals from the
 * covariance at the optimum with the node fit's noise treatment (the
 * residual's correlation over frequency, repeated scans, the thickness's
 * uncertainty), and the files: "eps_r.out" and the table at the band nodes
 * from the fitted model, and "model.csv" with the parameters. */
#ifndef SLABFIT_MODEL_FIT_H
#define SLABFIT_MODEL_FIT_H

#include <vector>

#include "backend/search.h"
#include "fit/eps.h"
#include "model/sim_def.h"

struct replace_set_def;

/* The parameter table's header line. */
constexpr const char* model_csv_header = "parameter,value,low,high";

/* One whole model fit of S on the record (sim->model set, sweeps filled,
 * band tables built): the search, the polish and, unless opt->output is
 * null, the files, put in place together.  Fills *res when not null.
 * Returns 0 after one message. */
Bool model_fit_once(sim_def* sim, const Cplx* S, const search_backend_def* b, const fit_options_def* opt,
                    fit_result_def* res);

/* What follows the polish: the intervals of the parameters in
 * res->model_params and of the nodes' eps, the misfit, the log lines and,
 * with opt->output, the files (added to files when not null, else put in
 * place here).  A thickness sweep calls it once more for its best
 * thickness, with the thickness's uncertainty in sim->d_sigma.  Returns 0
 * after one message. */
Bool model_finish(const sim_def* sim, const Cplx* S, const fit_options_def* opt, fit_result_def* res,
                  const double* thickness, replace_set_def* files);

/* The sum of |S - M|^2 over the fitted range for the model with
 * parameters params, in double. */
double model_residual_sum(const sim_def* sim, const Cplx* S, const std::vector<double>& params);

/* Writes "model.csv" (model_csv_header, then one line per parameter: its
 * name, value, low and high bound), as eps_write_eps writes its file. */
Bool model_write_csv(const sim_def* sim, const char* fname, const fit_result_def* res,
                     replace_set_def* set);

#endif
