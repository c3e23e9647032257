/* gen_fit: the fit driver of the general model (see gen_fit.h).
 *
 * The host arithmetic is defined to the bit as in the transmission-only
 * driver: the mean power, the RMS figures and their sums in single
 * precision, in a fixed order. */
#include "fit/gen_fit.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <vector>

#include "backend/gen_search.h"
#include "fit/eps.h"
#include "fit/eps_uncertainty.h"
#include "fit/fit_steps.h"
#include "fit/gen_uncertainty.h"
#include "fit/model_fit.h"
#include "fit/weights.h"
#include "input/sim.h"
#include "model/eps_model.h"
#include "model/gen_model.h"
#include "model/medium.h"
#include "model/stack.h"
#include "platform/cancel.h"
#include "platform/log.h"
#include "platform/mem.h"
#include "platform/replace.h"

Bool gen_fit_check(const sim_def* sim, const fit_options_def* opt) {
  if (sim_has_reflection(sim) && !opt->S11) {
    log_printf(log_error, "The reflection data ('%s') were not given to the fit.\n", sim->reflection);
    return 0;
  }
  return sim_check_general(sim);
}

void gen_node_profile(const sim_def* sim, const Cplx* eps_nodes, const Cplx* mu_nodes, Uint n_nodes,
                      Cplx* eps_out, Cplx* mu_out) {
  eps_node_profile(sim, eps_nodes, n_nodes, eps_out);
  if (mu_nodes) {
    eps_node_profile(sim, mu_nodes, n_nodes, mu_out);
  } else {
    for (Uint fi = 0; fi < sim->Nf; fi++) mu_out[fi] = gen_mu_one();
  }
}

namespace {

/* The view the CPU searches and the models read of the run's host data. */
gen_aux_view view_of(const gen_aux_host& h) {
  gen_aux_view a;
  a.S11 = h.S11;
  a.weight = h.weight;
  a.stack = h.stack;
  return a;
}

}  // namespace


namespace {

/* Every buffer and the backend state of one general fit. */
struct gen_fit_def {
  sim_def* sim;
  const Cplx* S21;
  const gen_backend_def* b;
  const fit_options_def* opt;
  fit_result_def* res;
  gen_aux_host aux;
  gen_state_def* state = nullptr;
  Real* err = nullptr; /* every candidate's error of the current search */
  ~gen_fit_def() {
    if (err) freeHost(err, b->gpu);
    if (state) b->close(state);
  }
};

/* Runs one search after its progress line, then selects the winner (as
 * the transmission-only driver does, messages included). */
Bool run_search(gen_fit_def* f, const gen_request_def* rq, Bool line_open, Uint iter, Uint node, Uint N,
                Uint* best_idx, Real* best_err) {
  char why[256] = "";
  const Bool searched = f->b->search(f->state, rq, why, sizeof(why));
  return fit_take_search(searched, why, line_open, f->b->select_line, f->err, N, iter, node, f->opt, f->res,
                         best_idx, best_err);
}

/* The material of candidate idx as node values. */
void candidate_material(const sim_def* sim, Uint idx, Cplx* eps, Cplx* mu) {
  Real p[GEN_DIM_MAX] = {0.0f};
  gen_candidate(sim, idx, p);
  gen_req_view v;
  memset(&v, 0, sizeof(v));
  gen_material(sim, &v, p, 0, 0, sim->f0, eps, mu);
}

/* The inputs and the answer of a node's last search: the neighbours' held
 * values (0 where there is none). */
struct node_search_def {
  Bool done;
  Cplx el, er, ml, mr;
  Uint best_idx;
  Real best_err;
};

bool same_bits(const Cplx& a, const Cplx& b) { return memcmp(&a, &b, sizeof(Cplx)) == 0; }

Bool fit_run(gen_fit_def* f, std::vector<fit_landscape_def>* land) {
  sim_def* sim = f->sim;
  const Cplx* S21 = f->S21;
  const Cplx* S11 = f->aux.S11;
  const gen_backend_def* b = f->b;
  const Uint Nf = sim->Nf;
  const Uint Nb = sim->band.N;
  const Bool with_mu = sim_has_mu(sim);

  /* Mean power of the whole measured data, S11 beside S21 with reflection:
   * the RMS figures are relative to it. */
  Real sum = 0.0f;
  for (Uint fi = 0; fi < Nf; fi++) {
    const Real h = hypotf(S21[fi].real(), S21[fi].imag());
    sum = sum + h * h;
    if (S11) {
      const Real h11 = hypotf(S11[fi].real(), S11[fi].imag());
      sum = sum + h11 * h11;
    }
  }
  const Real avg_S = sum / (Real)Nf;

  sim->df = eps_freq_step(sim);
  const Uint N = (Uint)gen_count(sim);
  if (!(f->state = b->open(sim, &f->aux, S21))) return 0;
  if (!mallocHost((void**)&f->err, (size_t)N * sizeof(Real), b->gpu)) {
    log_printf(log_error, "Unable to allocate space for err_copy.\n");
    return 0;
  }
  std::vector<Cplx> eps_nodes, mu_nodes;
  std::vector<node_search_def> last;
  try {
    eps_nodes.resize(Nb);
    if (with_mu) mu_nodes.resize(Nb);
    if (!f->opt->keep_errors) last.resize(Nb);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }

  /* The landscapes of the global search and of each node's last search,
   * for the ambiguity flag of a result that is judged, summarised while
   * the errors are here. */
  const bool basins = (f->opt->output || f->res) && f->opt->basins && !sim->model;
  auto keep_landscape = [&](Uint idx, Uint k) {
    if (!basins) return true;
    try {
      if (land->empty()) land->resize(Nb + 1);
      gen_landscape(sim, f->err, idx, &(*land)[k]);
    } catch (const std::bad_alloc&) {
      log_printf(log_error, "Unable to allocate space for the result table.\n");
      return false;
    }
    return true;
  };

  /* Global search: one constant material over the whole fitted range. */
  gen_request_def rq;
  memset(&rq, 0, sizeof(rq));
  rq.v.f1i = sim->band_fi1[0];
  rq.v.f2i = sim->band_fi2[Nb - 2];
  rq.err = f->err;
  Uint best_idx = 0;
  Real best_err = fit_no_fit;
  log_printf(log_info, b->global_line, (int)N);
  if (!run_search(f, &rq, fit_line_open(b->global_line), fit_global, 0, N, &best_idx, &best_err)) return 0;
  log_printf(log_info, "\n");
  if (!fit_has_winner(f->err, N, best_err)) return 0;
  if (!keep_landscape(best_idx, Nb)) return 0;
  const Real x = (best_err / (Real)(rq.v.f2i - rq.v.f1i + 1)) / avg_S;
  log_printf(log_info, "RMS Error: %.1f %%\n", (double)sqrtf(x) * 100.0);
  if (f->res) f->res->rms_global = sqrtf(x);
  /* The log shows the loss sweeps' own values (positive for a lossy
   * material); the nodes hold their negatives. */
  Cplx eps_best, mu_best;
  candidate_material(sim, best_idx, &eps_best, &mu_best);
  if (sim->model) {
    /* A model's winner is its parameters, and the polish starts from them. */
    Real p[GEN_DIM_MAX] = {0.0f};
    gen_candidate(sim, best_idx, p);
    model_log_grid(sim, p);
    return f->res ? model_polish(sim, S21, f->opt, p, best_idx, f->res) : 1;
  }
  log_printf(log_info, "eps_r=%e eps_i=%e\n", (double)eps_best.real(), -(double)eps_best.imag());
  if (with_mu) log_printf(log_info, "mu_r=%e mu_i=%e\n", (double)mu_best.real(), -(double)mu_best.imag());
  for (Uint k = 0; k < Nb; k++) {
    eps_nodes[k] = eps_best;
    if (with_mu) mu_nodes[k] = mu_best;
  }

  /* Refinement: node by node, each search seeing the nodes already moved.
   * A dispersion model has no nodes to refine. */
  rq.v.refine = 1;
  rq.v.eps_nodes = eps_nodes.data();
  rq.v.mu_nodes = with_mu ? mu_nodes.data() : nullptr;
  const Uint n_iter = sim->model ? 0 : sim->N_iter;
  const Cplx zero(0.0f, 0.0f);
  for (Uint iter = 0; iter < n_iter; iter++) {
    Real avg_err = 0.0f;
    Uint N_avg = 0;
    for (Uint m = 0; m < Nb; m++) {
      sim_node_window(sim, m, &rq.v.band_idx1, &rq.v.band_idx2);
      rq.v.band_idx_mod = m;
      log_printf(log_info, b->node_line, (int)iter, (int)m, (int)N);
      /* A search reads only its neighbours' values: when they are what they
       * were at its last search, it would give the same winner again. */
      const node_search_def now = {1,
                                   m > 0 ? eps_nodes[m - 1] : zero,
                                   m + 1 < Nb ? eps_nodes[m + 1] : zero,
                                   with_mu && m > 0 ? mu_nodes[m - 1] : zero,
                                   with_mu && m + 1 < Nb ? mu_nodes[m + 1] : zero,
                                   0,
                                   0.0f};
      node_search_def* ls = last.empty() ? nullptr : &last[m];
      const bool landscape = basins && iter + 1 == n_iter;
      if (ls && ls->done && !landscape && same_bits(ls->el, now.el) && same_bits(ls->er, now.er) && same_bits(ls->ml, now.ml) &&
          same_bits(ls->mr, now.mr)) {
        log_printf(log_info, "%s", b->select_line);
        best_idx = ls->best_idx;
        best_err = ls->best_err;
        log_printf(log_info, "\n");
      } else {
        if (!run_search(f, &rq, fit_line_open(b->node_line), iter, m, N, &best_idx, &best_err)) return 0;
        log_printf(log_info, "\n");
        if (!fit_has_winner(f->err, N, best_err)) return 0;
        if (ls) {
          *ls = now;
          ls->best_idx = best_idx;
          ls->best_err = best_err;
        }
      }
      if (landscape && !keep_landscape(best_idx, m)) return 0;
      avg_err = avg_err + best_err;
      /* A grid point on an inner node counts twice in the error, once here. */
      N_avg = N_avg + sim->band_fi2[rq.v.band_idx2 - 1] - sim->band_fi1[rq.v.band_idx1] + 1;
      Cplx e, mu;
      candidate_material(sim, best_idx, &e, &mu);
      eps_nodes[m] = e;
      if (with_mu) mu_nodes[m] = mu;
    }
    const Real xi = (avg_err / (Real)N_avg) / avg_S;
    log_printf(log_info, "RMS Error: %.1f %%\n", (double)sqrtf(xi) * 100.0);
    if (f->res) {
      try {
        f->res->rms_iter.push_back(sqrtf(xi));
      } catch (const std::bad_alloc&) {
        log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
        return 0;
      }
    }
  }

  fit_result_def own;
  fit_result_def& r = f->res ? *f->res : own;
  try {
    r.eps = eps_nodes;
    r.mu = mu_nodes;
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  return 1;
}

}  // namespace

Bool gen_fit_finish(const sim_def* sim, const Cplx* S21, const fit_options_def* opt,
                    const fit_result_def& r, fit_result_def* res, const double* thickness,
                    const std::vector<fit_landscape_def>& land, replace_set_def* files) {
  if (sim->model) return model_finish(sim, S21, opt, r, res, thickness, files);
  if (sim_weights_only(sim)) return fit_finish_weighted(sim, S21, opt, r, res, thickness, files);
  const Cplx* mu = sim_has_mu(sim) ? r.mu.data() : nullptr;
  std::vector<fit_node_quality_def> quality;
  /* A written result always has its misfit judged, table or not.  (A
   * dispersion model has no nodes of its own to judge.) */
  if ((opt->output || res) && !sim->model) {
    double noise_sigma = 0, interval_sigma = 0;
    try {
      stack_host_def st;
      std::vector<Real> weight;
      gen_aux_host aux;
      if (!gen_host_aux(sim, opt, &st, &weight, &aux)) return 0;
      gen_quality(sim, S21, &aux, r.eps.data(), mu, land, &quality, &noise_sigma, opt->scan_var, opt->sigma,
                  opt->sigma_corr_points, &interval_sigma);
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
  return fit_write_nodes(sim, opt, r.eps.data(), mu, quality, thickness, files);
}

Bool gen_residual_sum(const sim_def* sim, const Cplx* S21, const fit_options_def* opt,
                      const fit_result_def& r, double* out) {
  if (sim->model) {
    try {
      *out = model_residual_sum(sim, S21, opt, r.model_params);
    } catch (const std::bad_alloc&) {
      log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
      return 0;
    }
    return 1;
  }
  std::vector<Cplx> eps, mu;
  try {
    eps.resize(sim->Nf);
    mu.resize(sim->Nf);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  std::vector<Real> weight;
  gen_node_profile(sim, r.eps.data(), r.mu.empty() ? nullptr : r.mu.data(), sim->band.N, eps.data(), mu.data());
  stack_host_def st;
  gen_aux_host host;
  if (!gen_host_aux(sim, opt, &st, &weight, &host)) return 0;
  const gen_aux_view aux = view_of(host);
  const Uint Nb = sim->band.N;
  double e = 0;
  for (Uint fi = sim->band_fi1[0]; fi <= sim->band_fi2[Nb - 2]; fi++) {
    Cplx M21, M11;
    medium_response(sim, &aux, fi, eps_freq(sim, fi), eps[fi], mu[fi], &M21, aux.S11 ? &M11 : nullptr);
    const double w = aux.weight ? (double)aux.weight[fi] : 1.0;
    const double dr = (double)S21[fi].real() - (double)M21.real();
    const double di = (double)S21[fi].imag() - (double)M21.imag();
    e += w * (dr * dr + di * di);
    if (aux.S11) {
      const double rr = (double)aux.S11[fi].real() - (double)M11.real();
      const double ri = (double)aux.S11[fi].imag() - (double)M11.imag();
      e += w * (rr * rr + ri * ri);
    }
  }
  *out = e;
  return 1;
}

Bool gen_fit_once(sim_def* sim, const Cplx* S21, const char* backend, const fit_options_def* opt,
                  fit_result_def* res, const double* thickness, std::vector<fit_landscape_def>* land_out) {
  if (res) *res = fit_result_def();
  const gen_backend_def* b = gen_backend(backend);
  if (!b) {
    log_printf(log_error, "The %s backend cannot search reflection or mu fits.\n", backend);
    return 0;
  }
  /* The run's data beyond the record: S11, the noise weights ("weights")
   * and a stack's known layers, formed at the model's frequencies. */
  sim->df = eps_freq_step(sim); /* as fit_run sets it */
  stack_host_def st;
  std::vector<Real> weight;
  gen_aux_host aux;
  if (!gen_host_aux(sim, opt, &st, &weight, &aux)) return 0;
  gen_fit_def f{sim, S21, b, opt, res, aux};
  fit_result_def own;
  if (!res) res = &own;
  f.res = res;
  std::vector<fit_landscape_def> land;
  if (!fit_run(&f, &land)) return 0;
  const Bool ok = gen_fit_finish(sim, S21, opt, *res, res, thickness, land, nullptr);
  if (ok && land_out) land_out->swap(land);
  return ok;
}
