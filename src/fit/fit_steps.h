/* fit_steps: the steps that the transmission-only driver (eps_fit.cpp)
 * and the general one (gen_fit.cpp) share: taking a search's winner, and
 * finishing a transmission-only result (its intervals, flags, files and
 * misfit warning). */
#ifndef SLABFIT_FIT_STEPS_H
#define SLABFIT_FIT_STEPS_H

#include <vector>

#include "fit/eps.h"
#include "fit/eps_uncertainty.h"
#include "model/sim_def.h"
#include "platform/replace.h"

/* "No candidate yet": above every error a search can give. */
constexpr Real fit_no_fit = 3e38f;

/* A search has a winner the data chose (else it logs its refusal), and
 * whether a progress line leaves its line open. */
Bool fit_has_winner(const Real* err, Uint N_total, Real best_err);
Bool fit_line_open(const char* line);

/* After a search (searched: it answered; else why says why): ends an open
 * progress line and logs the failure or a cancellation (returning 0), or
 * logs select_line, selects the winner of err (N_total values) and, with
 * opt->keep_errors, keeps the search in res. */
Bool fit_take_search(Bool searched, const char* why, Bool line_open, const char* select_line, const Real* err,
                     Uint N_total, Uint iter, Uint node, const fit_options_def* opt, fit_result_def* res,
                     Uint* best_idx, Real* best_err);

/* What follows the searches of a transmission-only fit: the intervals and
 * flags of the nodes eps_r from the landscapes land (into res, may be
 * null), then, with opt->output, the files into the set files (null: a
 * set of its own, put in place here) and the misfit warning.  thickness:
 * a sweep's thickness and bounds for the table, or null; scale: the
 * amplitude scale of "scale_fit 1" (else 1). */
Bool fit_finish(const sim_def* sim, const Cplx* S, const Cplx* eps_r, const std::vector<fit_landscape_def>& land,
                const fit_options_def* opt, fit_result_def* res, const double* thickness, double scale,
                replace_set_def* files = nullptr);

/* The end of a node fit once its nodes' quality is known: without
 * opt->output the misfit warning alone; else the flags' warnings (with
 * "table 1"), the files of the nodes eps (and mu, null without: mu_r.out)
 * and the table into the set files (null: a set of its own, put in place
 * here), then the misfit warning. */
Bool fit_write_nodes(const sim_def* sim, const fit_options_def* opt, const Cplx* eps, const Cplx* mu,
                     const std::vector<fit_node_quality_def>& quality, const double* thickness,
                     replace_set_def* files);

/* The end of a weighted fit whose only general feature is the weights:
 * the transmission-only fit's intervals and flags (whitened by
 * opt->sigma; the ambiguity of the landscapes is not looked at), its
 * output file, table and misfit warning, for the node values of r (each a
 * value of the eps sweeps).  files as for gen_fit_finish. */
Bool fit_finish_weighted(const sim_def* sim, const Cplx* S21, const fit_options_def* opt, const fit_result_def& r,
                         fit_result_def* res, const double* thickness, replace_set_def* files);

#endif
