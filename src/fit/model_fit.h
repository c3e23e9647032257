/* model_fit: fitting a dispersion model ("model NAME") in place of the
 * band nodes.
 *
 * The general driver (fit/gen_fit.h) searches the grid of the model's
 * parameter sweeps exhaustively (every candidate's eps(f) through the same
 * slab model and error as the node fit); here follow a least-squares polish of the winner in double
 * precision (Levenberg-Marquardt), the parameters' 68 % intervals from the
 * covariance at the optimum with the node fit's noise treatment (the
 * residual's correlation over frequency, repeated scans, the thickness's
 * uncertainty), and the files: "eps_r.out" and the table at the band nodes
 * from the fitted model, and "model.csv" with the parameters. */
#ifndef SLABFIT_MODEL_FIT_H
#define SLABFIT_MODEL_FIT_H

#include <vector>

#include "fit/eps.h"
#include "model/sim_def.h"

struct replace_set_def;

/* The parameter table's header line. */
constexpr const char* model_csv_header = "parameter,value,low,high";

/* The grid winner's parameters p (gen_dims values: the model's, then mu'
 * and mu'' when mu is searched), one line at log_info. */
void model_log_grid(const sim_def* sim, const Real* p);

/* After the general driver's global search of a model fit: the
 * least-squares polish from the grid winner p_grid (candidate best_idx),
 * into res (model_grid, model_params, model_names, rms_global), with its
 * RMS line.  Returns 0 after one message. */
Bool model_polish(const sim_def* sim, const Cplx* S21, const fit_options_def* opt, const Real* p_grid,
                  Uint best_idx, fit_result_def* res);

/* What follows the polish of r (model_params set): the intervals of the
 * parameters and of the nodes' eps, the misfit, the log lines and, with
 * opt->output, the files (added to files when not null, else put in place
 * here); the whole result into *res when not null.  A thickness sweep calls
 * it once more for its best thickness, with the thickness's uncertainty in
 * sim->d_sigma.  Returns 0 after one message. */
Bool model_finish(const sim_def* sim, const Cplx* S21, const fit_options_def* opt, const fit_result_def& r,
                  fit_result_def* res, const double* thickness, replace_set_def* files);

/* The sum of |S - M|^2 over the fitted range (S21 and S11 terms) for the
 * candidate parameters params, in double: the thickness sweep's curve. */
double model_residual_sum(const sim_def* sim, const Cplx* S21, const fit_options_def* opt,
                          const std::vector<double>& params);

/* Writes "model.csv" (model_csv_header, then one line per parameter: its
 * name, value, low and high bound), as eps_write_eps writes its file. */
Bool model_write_csv(const sim_def* sim, const char* fname, const fit_result_def* res,
                     replace_set_def* set);

#endif
