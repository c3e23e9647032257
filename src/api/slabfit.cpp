/* slabfit: the library's entry points and the program's run sequence (see
 * slabfit.h). */
#include "api/slabfit.h"

#include <stdlib.h>

#include "model/eps_model.h"
#include "model/stack.h"
#include "model/gen_model.h"
#include "fit/weights.h"

// Wraps the model and fit code in entry points that each do one stage, and chains the stages into
// a whole run. A definition is read and checked first, then the measured data are read against it,
// and only then are the band tables built and the fit started. The stage functions work on the
// caller's record, while the full run keeps its definition in the global sim_parms, so two runs
// cannot overlap in one process.
Bool slabfit_define(const char* parm_file, sim_def* def) {
  if (!sim_read(parm_file, def)) return 0;
  // The report level comes from the file just read, so it takes effect before the sweep checks and
  // warnings log anything.
  log_init(def->log_level);
  if (!sim_fill_range(def) || !sim_check_sweeps(def)) return 0;
  sim_warn_mistakes(def);
  return 1;
}

Bool slabfit_prepare(sim_def* def) {
  if (!sim_fill_bands(def)) return 0;
  def->df = eps_freq_step(def);
  return 1;
}

Bool slabfit_fit(sim_def* def, const Cplx* S, const slabfit_options* opt, slabfit_result* res) {
  return eps_fit_run(def, S, opt, res);
}

Bool slabfit_simulate(const sim_def* def, const Cplx* node_eps, Uint n_nodes, Cplx* S_out) {
  Cplx* eps = NULL;
  if (!mallocHost((void**)&eps, (size_t)def->Nf * sizeof(Cplx), 0)) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  eps_node_profile(def, node_eps, n_nodes, eps);
  Bool ok = 1;
  if (def->n_layers) {
    stack_host_def st;
    ok = stack_prepare(def, &st);
    // A failed stack_prepare leaves ok at 0, so the loop body never runs and S_out is not written.
    for (Uint fi = 0; ok && fi < def->Nf; fi++)
      S_out[fi] = stack_response(def, &st.freq[fi], eps_freq(def, fi), eps[fi], Cplx(1.0f, 0.0f));
    /* The model carries the air the sample replaced, as the fit's data do. */
    if (ok) eps_air_shift(def, S_out, S_out, +1);
  } else {
    // The last argument is an inclusive index: 201 frequencies are computed as 0 to 200.
    get_S_tline(def, eps, S_out, 0, def->Nf - 1);
  }
  freeHost(eps, 0);
  return ok;
}

Bool sim_run(const char* parm_file, const char* s_parm_file) {
  return slabfit_run(parm_file, s_parm_file, NULL, NULL);
}

Bool slabfit_run(const char* parm_file, const char* s_parm_file, const slabfit_options* opt,
                 slabfit_result* res) {
  if (!slabfit_define(parm_file, &sim_parms)) return 0;

  log_printf(log_info, "Material Dielectric Fitting Code (Iterative1).  Version: %d.%d\n", 1, 0);
  log_printf(log_info, sim_parms.use_gpu ? "CUDA GPU acceleration enabled\n"
                                         : "Running on CPU only (no GPU acceleration)\n");
  static const char* const spread_line[] = {"No sppreading (1D).\n", "3D spreading.\n",
                                            "2D spreading.\n"};
  // The type indexes the table directly, so 2 logs "2D spreading."; a larger value logs nothing
  // instead of reading past the end.
  if (sim_parms.spread_type <= 2) log_printf(log_info, "%s", spread_line[sim_parms.spread_type]);

  Uint n_scans = 1;
  double* scan_var = NULL;
  Cplx* S = sim_read_S_scans(s_parm_file, &sim_parms, &n_scans, &scan_var);
  if (!S) return 0;
  /* Reflection data: the same grid, the same pairs, the same checks. */
  Cplx* S11 = NULL;
  if (sim_has_reflection(&sim_parms) && !(S11 = sim_read_S(sim_parms.reflection, &sim_parms))) {
    free(scan_var);
    freeHost(S, sim_parms.use_gpu);
    return 0;
  }
  if (!sim_fill_bands(&sim_parms)) {
    free(scan_var);
    freeHost(S, sim_parms.use_gpu);
    if (S11) freeHost(S11, sim_parms.use_gpu);
    return 0;
  }
  /* Repeated scans: their scatter is the noise of the intervals. */
  static const slabfit_options defaults;
  // Working on a copy lets the scan, noise and reflection pointers be set below without changing
  // the caller's options.
  slabfit_options with_scans = opt ? *opt : defaults;
  if (scan_var) with_scans.scan_var = scan_var;
  /* "weights 1": the noise beside the S21 file, or the scans' scatter. */
  std::vector<double> sigma;
  // A sigma supplied by the caller takes precedence over the "weights" setting.
  if (sim_parms.weights && !with_scans.sigma) {
    if (!fit_noise_sigma(&sim_parms, s_parm_file, scan_var, &sigma, &with_scans.sigma_corr_points)) {
      free(scan_var);
      freeHost(S, sim_parms.use_gpu);
      return 0;
    }
    // Only a pointer is stored, so the vector is declared outside this block to outlive the fit.
    with_scans.sigma = sigma.data();
  }
  if (S11) with_scans.S11 = S11;
  const Bool ok = eps_fit_run(&sim_parms, S, &with_scans, res);
  log_printf(log_info, "Done.\n");
  free(scan_var);
  freeHost(S, sim_parms.use_gpu);
  if (S11) freeHost(S11, sim_parms.use_gpu);
  return ok;
}
