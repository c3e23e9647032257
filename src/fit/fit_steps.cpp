/* fit_steps: the steps every fit driver shares (see fit_steps.h). */
#include "fit/fit_steps.h"

#include <math.h>
#include <string.h>

#include <new>
#include <vector>

#include "fit/eps_uncertainty.h"
#include "platform/cancel.h"
#include "platform/log.h"

void eps_select(const Real* err, Uint N_total, Uint* best_idx_out, Real* best_err_out) {
  Real best_err = fit_no_fit;
  Uint best_idx = 0;
  for (Uint n = 0; n < N_total; n++) {
    if (err[n] < best_err) {
      best_err = err[n];
      best_idx = n;
    }
  }
  *best_idx_out = best_idx;
  *best_err_out = best_err;
}

/* A search must have a winner, and the winner must be one the data chose:
 * when every candidate that could win (error below fit_no_fit; a NaN never
 * can) has the same error, the model gives them all the same spectrum (a
 * thickness or distance so extreme that S21 vanishes or never changes) and
 * the lowest index would be reported for no reason.  A lone contender (a
 * grid of one candidate, or one whose every other candidate is NaN) is
 * not a tie: it stays the answer. */
Bool fit_has_winner(const Real* err, Uint N_total, Real best_err) {
  if (!(best_err < fit_no_fit)) {
    log_printf(log_error, "No candidate permittivity fits the measured data.\n");
    return 0;
  }
  Uint contenders = 0;
  for (Uint n = 0; n < N_total; n++) {
    if (!(err[n] < fit_no_fit)) continue;
    if (err[n] != best_err) return 1;
    contenders++;
  }
  if (contenders < 2) return 1;
  log_printf(log_error, "The measured data do not distinguish the candidates.\n");
  return 0;
}

Bool fit_take_search(Bool searched, const char* why, Bool line_open, const char* select_line, const Real* err,
                     Uint N_total, Uint iter, Uint node, const fit_options_def* opt, fit_result_def* res,
                     Uint* best_idx, Real* best_err) {
  if (!searched) {
    if (line_open) log_printf(log_info, "\n");
    log_printf(log_error, "%s", why);
    return 0;
  }
  /* A cancelled search stopped between blocks: its errors are incomplete
   * and no winner may be taken from them. */
  if (cancel_requested()) {
    if (line_open) log_printf(log_info, "\n");
    log_printf(log_error, "The fit was cancelled.\n");
    return 0;
  }
  log_printf(log_info, "%s", select_line);
  eps_select(err, N_total, best_idx, best_err);
  if (opt->keep_errors && res) {
    try {
      res->searches.push_back(fit_search_def{iter, node, *best_idx, *best_err, std::vector<Real>(err, err + N_total)});
    } catch (const std::bad_alloc&) {
      if (line_open) log_printf(log_info, "\n");
      log_printf(log_error, "Unable to allocate space for err_copy.\n");
      return 0;
    }
  }
  return 1;
}

/* A progress line ends open when its text does not end the line. */
Bool fit_line_open(const char* line) {
  const size_t n = strlen(line);
  return n == 0 || line[n - 1] != '\n';
}

/* A model that leaves more than the noise at some nodes describes another
 * sample (a magnetic one, a thru of the wrong length): said once, whatever
 * the report level, with the root mean square of the flagged nodes' RMS
 * misfit and noise (per cent of the measured RMS). */
void eps_log_misfit(const std::vector<fit_node_quality_def>& q) {
  Uint n = 0;
  double rms = 0.0, noise = 0.0;
  for (const auto& o : q) {
    if (!(o.flags & fit_flag_misfit)) continue;
    n++;
    rms += o.rms_percent * o.rms_percent;
    noise += o.noise_percent * o.noise_percent;
  }
  if (!n) return;
  log_printf(log_error,
             "Warning: the model does not describe the data at %u of %u nodes (RMS misfit %.1f %%, noise %.2g %%); see eps_r.csv.\n",
             (unsigned)n, (unsigned)q.size(), sqrt(rms / n), sqrt(noise / n));
}

/* What follows the searches of a fit: the intervals and flags of the
 * nodes eps_r (for the result table, or a caller that takes the result)
 * from the landscapes land, then the files.  A sweep runs it once more for
 * its best thickness, from what that thickness's fit kept, with its own
 * set of files (files): this one's are added to it, and the sweep puts
 * them in place with its profile.  Without files the run's files are put
 * in place here, together. */
Bool fit_finish(const sim_def* sim, const Cplx* S, const Cplx* eps_r,
                const std::vector<fit_landscape_def>& land, const fit_options_def* opt,
                fit_result_def* res, const double* thickness, double scale, replace_set_def* files) {
  /* A written result always has its misfit judged, table or not. */
  const bool analyse = opt->output || res;
  std::vector<fit_node_quality_def> quality;
  if (analyse) {
    double noise_sigma = 0, interval_sigma = 0;
    try {
      eps_quality(sim, S, eps_r, land, &quality, &noise_sigma, scale, opt->scan_var, &interval_sigma,
                  opt->sigma, opt->sigma_corr_points);
      if (res) {
        res->nodes = quality;
        res->noise_sigma = noise_sigma;
        res->interval_sigma = interval_sigma;
      }
    } catch (const std::bad_alloc&) {
      log_printf(log_error, "Unable to allocate space for the result table.\n");
      return 0;
    }
  }
  return fit_write_nodes(sim, opt, eps_r, nullptr, quality, thickness, files);
}

Bool fit_write_nodes(const sim_def* sim, const fit_options_def* opt, const Cplx* eps, const Cplx* mu,
                     const std::vector<fit_node_quality_def>& quality, const double* thickness,
                     replace_set_def* files) {
  if (!opt->output) {
    if (opt->report_misfit) eps_log_misfit(quality);
    return 1;
  }
  const bool want_table = sim->table && opt->table;
  if (want_table) eps_log_flags(sim, quality);
  /* Every file of the run is complete before the first is renamed, so
   * a failure leaves the earlier set whole; the table only beside a
   * result that is written. */
  replace_set_def own;
  replace_set_init(&own);
  replace_set_def* set = files ? files : &own;
  if (!eps_write_eps(sim, opt->output, eps, set)) return 0;
  if (mu && opt->mu_output && !eps_write_eps(sim, opt->mu_output, mu, set)) return 0;
  if (want_table && !eps_write_table(sim, opt->table, eps, quality.data(), thickness, set, mu)) return 0;
  if (!files && !eps_commit_files(set)) return 0;
  if (opt->report_misfit) eps_log_misfit(quality);
  return 1;
}

Bool fit_finish_weighted(const sim_def* sim, const Cplx* S21, const fit_options_def* opt, const fit_result_def& r,
                         fit_result_def* res, const double* thickness, replace_set_def* files) {
  /* The landscapes hold each node's winner alone: its grid index, found
   * from the node's value, which is one of the sweeps' own. */
  const Uint Nb = sim->band.N;
  auto index_of = [](const parm_sweep_def& p, Real v) {
    for (Uint j = 0; j < p.N; j++)
      if (memcmp(&p.vals[j], &v, sizeof(Real)) == 0) return j;
    return (Uint)0;
  };
  std::vector<fit_landscape_def> land;
  std::vector<Cplx> eps;
  try {
    land.resize(Nb + 1);
    eps = r.eps;
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for the result table.\n");
    return 0;
  }
  for (Uint k = 0; k <= Nb; k++) {
    const Cplx e = eps[k < Nb ? k : 0];
    land[k].best_idx = index_of(sim->eps_real, e.real()) + sim->eps_real.N * index_of(sim->eps_imag, -e.imag());
    land[k].crowded = HUGE_VAL;
  }
  return fit_finish(sim, S21, eps.data(), land, opt, res, thickness, 1.0, files);
}
