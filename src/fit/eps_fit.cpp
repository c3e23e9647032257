/* eps_fit: the fit driver (see eps.h).
 *
 * The host arithmetic here is defined to the bit: the mean power, the RMS
 * figures and their sums in single precision, in a fixed order. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "backend/search.h"
#include "fit/eps.h"
#include "fit/eps_uncertainty.h"
#include "fit/fit_steps.h"
#include "fit/weights.h"
#include "fit/gen_fit.h"
#include "model/eps_const.h"
#include "model/eps_model.h"
#include "model/gen_model.h"
#include "platform/cancel.h"
#include "platform/log.h"
#include "platform/mem.h"
#include "platform/pool.h"
#include "platform/replace.h"

namespace {

/* Every buffer and the backend state of one fit; null until obtained, so
 * the one release sequence frees exactly what was obtained. */
struct fit_def {
  sim_def* sim;
  const Cplx* S;
  const search_backend_def* backend;
  const fit_options_def* opt;
  fit_result_def* res;
  Cplx* S_fit;    /* the backends' host workspace, Nf values */
  Cplx* eps_r;    /* the node permittivities, band.N values */
  Real* err_copy; /* every candidate's error of the current search */
  search_state_def* state;
  const double* thickness; /* a sweep's thickness and bounds for the table, or null */
  std::vector<fit_landscape_def>* land_out; /* a sweep's fit: its landscapes, to finish it later */
};

void release(fit_def* f) {
  const Bool page_locked = f->backend->gpu;
  if (f->S_fit) freeHost(f->S_fit, page_locked);
  if (f->eps_r) freeHost(f->eps_r, page_locked);
  if (f->err_copy) freeHost(f->err_copy, page_locked);
  if (f->state) f->backend->close(f->state);
}

/* Runs one search through the backend after its progress line has been
 * logged, then selects the winner.  A failed search ends the progress line
 * (when the line is still open) before its message, so the message stands
 * on a line of its own. */
Bool run_search(fit_def* f, const search_request_def* rq, Bool line_open, Uint iter, Uint node,
            Uint* best_idx, Real* best_err) {
  char why[256] = "";
  const Bool searched = f->backend->search(f->state, rq, why, sizeof(why));
  return fit_take_search(searched, why, line_open, f->backend->select_line, f->err_copy,
                         f->sim->eps_real.N * f->sim->eps_imag.N, iter, node, f->opt, f->res, best_idx,
                         best_err);
}

/* The model of node values node_eps (n_nodes of them, or one constant
 * value) over the whole fitted range, into M[f1..f2] of Nf values. */
Bool range_model(const sim_def* sim, const Cplx* node_eps, Uint n_nodes, Cplx* M) {
  std::vector<Cplx> eps;
  try {
    eps.resize(sim->Nf);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  const Uint Nb = sim->band.N;
  const Uint f1 = sim->band_fi1[0], f2 = sim->band_fi2[Nb - 2];
  eps_node_profile(sim, node_eps, n_nodes, eps.data());
  get_S_tline(sim, eps.data() + f1, M, f1, f2);
  return 1;
}

/* "scale_fit 1": the amplitude scale of that model against the measured
 * data over the fitted range, as the searches form it (eps_scale_factor).
 * M is Nf values of workspace. */
Bool range_scale(const sim_def* sim, const Cplx* S, const Cplx* node_eps, Uint n_nodes, Cplx* M,
                 Real* a) {
  if (!range_model(sim, node_eps, n_nodes, M)) return 0;
  *a = eps_scale_factor(S, M, sim->band_fi1[0], sim->band_fi2[sim->band.N - 2]);
  return 1;
}

/* The inputs and the answer of a node's last search. */
struct node_search_def {
  Bool done;
  Cplx left, right; /* the neighbours' values (0 where there is none) */
  Real scale_a;     /* the held scale */
  Uint best_idx;
  Real best_err;
};

/* The same bits (a value that was held is compared, not computed). */
template <class T>
bool same_bits(const T& a, const T& b) {
  return memcmp(&a, &b, sizeof(T)) == 0;
}

/* The amplitude scale of "scale_fit 1", right after the fit's last RMS
 * line: a flat factor far from 1 is a fixture problem (focusing,
 * alignment) that no material explains.  A passive sample cannot transmit
 * more than its model does, so the window above 1 is narrow: a factor
 * beyond 1.05 points to the set-up (a reference scan weaker than the
 * sample's), not the material. */
const Real scale_warn_low = 0.8f, scale_warn_high = 1.05f;

void log_scale(Real a, Real move) {
  log_printf(log_info, "Amplitude scale: %.4f\n", (double)a);
  if (!(a >= scale_warn_low && a <= scale_warn_high))
    log_printf(log_warning, "Warning: the amplitude scale is far from 1; check the fixture.\n");
  /* The scale is re-estimated once per iteration while the node values
   * adapt to it, so it settles slowly; one still moving holds the loss (and
   * with "d_sweep" the thickness) away from the data's optimum. */
  if (std::fabs((double)move) > 0.002 * (double)a)
    log_printf(log_warning,
               "Warning: the amplitude scale moved by %.4f in the last iteration; raise iter until it settles.\n",
               (double)move);
}

Bool fit_run(fit_def* f) {
  sim_def* sim = f->sim;
  const Cplx* S = f->S;
  const search_backend_def* b = f->backend;
  const Bool page_locked = b->gpu;
  const Uint Nf = sim->Nf;
  const Uint Nb = sim->band.N;

  /* Mean power of the whole measured spectrum: the RMS figures are
   * relative to it. */
  Real sum = 0.0f;
  for (Uint fi = 0; fi < Nf; fi++) {
    const Real h = hypotf(S[fi].real(), S[fi].imag());
    sum = sum + h * h;
  }
  const Real avg_S = sum / (Real)Nf;

  if (!mallocHost((void**)&f->S_fit, (size_t)Nf * sizeof(Cplx), page_locked)) {
    log_printf(log_error, "%s",
               mem_failed_message(page_locked, "Unable to allocate space for fitted S-parameters.\n"));
    return 0;
  }
  memset((void*)f->S_fit, 0, (size_t)Nf * sizeof(Cplx));
  if (!mallocHost((void**)&f->eps_r, (size_t)Nb * sizeof(Cplx), page_locked)) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  memset((void*)f->eps_r, 0, (size_t)Nb * sizeof(Cplx));

  /* Before the backend sees the record: a GPU copies it once. */
  sim->df = eps_freq_step(sim);
  const Uint N_process = sim->eps_real.N * sim->eps_imag.N;
  if (!(f->state = b->open(sim, S, f->S_fit))) return 0;
  if (!mallocHost((void**)&f->err_copy, (size_t)N_process * sizeof(Real), page_locked)) {
    log_printf(log_error, "Unable to allocate space for err_copy.\n");
    return 0;
  }

  /* The intervals and flags (for the result table and the misfit warning
   * of a written result, or a caller that takes the result) need the error
   * landscapes of the global search (land[Nb]) and of each node's last
   * search, summarised while the errors are here. */
  const bool analyse = f->opt->output || f->res;
  const bool basins = analyse && f->opt->basins;
  std::vector<fit_landscape_def> land;
  std::vector<Int> scratch;
  auto keep_landscape = [&](Uint idx, Uint k) {
    try {
      if (land.empty()) land.resize(Nb + 1);
      if (basins) {
        eps_landscape(sim, f->err_copy, idx, &scratch, &land[k]);
      } else {
        /* The winner alone: no basin is known, so none is ambiguous. */
        land[k].best_idx = idx;
        land[k].best_err = f->err_copy[idx];
        land[k].basins.clear();
        land[k].crowded = HUGE_VAL;
      }
    } catch (const std::bad_alloc&) {
      log_printf(log_error, "Unable to allocate space for the result table.\n");
      return false;
    }
    return true;
  };

  /* Global fit: one constant permittivity over the whole fitted range. */
  search_request_def rq;
  memset(&rq, 0, sizeof(rq));
  rq.f1i = sim->band_fi1[0];
  rq.f2i = sim->band_fi2[Nb - 2];
  rq.err = f->err_copy;
  rq.scale = sim->scale_fit != 0;
  /* Candidates that provably cannot win may be skipped, unless every
   * error is kept; the landscapes that the intervals and flags read keep
   * every candidate up to twice the winner's error. */
  rq.prune = sim->prune && !f->opt->keep_errors;
  rq.landscape = basins;
  Uint best_idx = 0;
  Real best_err = fit_no_fit;
  log_printf(log_info, b->global_line, (int)N_process);
  if (!run_search(f, &rq, fit_line_open(b->global_line), fit_global, 0, &best_idx, &best_err))
    return 0;
  log_printf(log_info, "\n");
  if (!fit_has_winner(f->err_copy, N_process, best_err)) return 0;
  if (analyse && !keep_landscape(best_idx, Nb)) return 0;

  const Real x = (best_err / (Real)(rq.f2i - rq.f1i + 1)) / avg_S;
  log_printf(log_info, "RMS Error: %.1f %%\n", (double)sqrtf(x) * 100.0);
  if (f->res) f->res->rms_global = sqrtf(x);
  /* The log shows the loss sweep value itself (positive for a lossy
   * material); the nodes hold its negative. */
  const Cplx best = eps_candidate(sim, best_idx);
  log_printf(log_info, "eps_r=%e eps_i=%e\n", (double)best.real(), -(double)best.imag());
  for (Uint k = 0; k < Nb; k++) f->eps_r[k] = best;
  /* The refinement holds the global winner's amplitude scale. */
  if (rq.scale && !range_scale(sim, S, &best, 1, f->S_fit, &rq.scale_a)) return 0;

  /* Refinement: node by node, each search seeing the nodes already moved. */
  rq.refine = 1;
  rq.eps_r = f->eps_r;
  Real scale_move = 0; /* the last re-estimate's change of the scale */
  /* A node's search reads only its neighbours' values (and the held
   * scale): when they are what they were at its last search, that search
   * would give the same errors and the same winner, which is taken again.
   * Not where the errors themselves are used (kept, or the landscape of
   * the last iteration). */
  std::vector<node_search_def> last;
  try {
    if (!f->opt->keep_errors) last.resize(Nb);
  } catch (const std::bad_alloc&) {
    last.clear(); /* every search is run */
  }
  for (Uint iter = 0; iter < sim->N_iter; iter++) {
    Real avg_err = 0.0f;
    Uint N_avg = 0;
    for (Uint m = 0; m < Nb; m++) {
      sim_node_window(sim, m, &rq.band_idx1, &rq.band_idx2);
      rq.band_idx_mod = m;
      rq.landscape = basins && iter + 1 == sim->N_iter;
      log_printf(log_info, b->node_line, (int)iter, (int)m, (int)N_process);
      const Cplx left = m > 0 ? f->eps_r[m - 1] : Cplx(0.0f, 0.0f);
      const Cplx right = m + 1 < Nb ? f->eps_r[m + 1] : Cplx(0.0f, 0.0f);
      node_search_def* ls = last.empty() ? nullptr : &last[m];
      if (ls && ls->done && !rq.landscape && same_bits(ls->left, left) && same_bits(ls->right, right) &&
          same_bits(ls->scale_a, rq.scale_a)) {
        log_printf(log_info, "%s", b->select_line);
        best_idx = ls->best_idx;
        best_err = ls->best_err;
        log_printf(log_info, "\n");
      } else {
        if (!run_search(f, &rq, fit_line_open(b->node_line), iter, m, &best_idx, &best_err)) return 0;
        log_printf(log_info, "\n");
        if (!fit_has_winner(f->err_copy, N_process, best_err)) return 0;
        if (ls) *ls = node_search_def{1, left, right, rq.scale_a, best_idx, best_err};
      }
      if (analyse && iter + 1 == sim->N_iter && !keep_landscape(best_idx, m)) return 0;
      avg_err = avg_err + best_err;
      /* A grid point on an inner node counts twice in the error, once here. */
      N_avg = N_avg + sim->band_fi2[rq.band_idx2 - 1] - sim->band_fi1[rq.band_idx1] + 1;
      f->eps_r[m] = eps_candidate(sim, best_idx);
    }
    const Real xi = (avg_err / (Real)N_avg) / avg_S;
    log_printf(log_info, "RMS Error: %.1f %%\n", (double)sqrtf(xi) * 100.0);
    /* The scale that the moved nodes' model asks for, held by the next
     * iteration and reported after the last. */
    const Real scale_before = rq.scale_a;
    if (rq.scale && !range_scale(sim, S, f->eps_r, Nb, f->S_fit, &rq.scale_a)) return 0;
    scale_move = rq.scale_a - scale_before;
    if (f->res) {
      try {
        f->res->rms_iter.push_back(sqrtf(xi));
      } catch (const std::bad_alloc&) {
        log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
        return 0;
      }
    }
  }

  if (rq.scale && f->opt->report_scale) log_scale(rq.scale_a, scale_move);
  if (f->res) {
    f->res->amplitude_scale = rq.scale ? rq.scale_a : 1.0f;
    f->res->amplitude_scale_move = rq.scale ? scale_move : 0.0f;
    try {
      f->res->eps.assign(f->eps_r, f->eps_r + Nb);
    } catch (const std::bad_alloc&) {
      log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
      return 0;
    }
  }
  const Bool ok = fit_finish(sim, S, f->eps_r, land, f->opt, f->res, f->thickness,
                             rq.scale ? (double)rq.scale_a : 1.0);
  if (ok && f->land_out) f->land_out->swap(land);
  return ok;
}

}  // namespace


namespace {

/* One whole fit (global fit and refinement) of S on the record as it is;
 * a record that asks for the general model goes its own driver. */
Bool fit_once(sim_def* sim, const Cplx* S, const search_backend_def* b, const fit_options_def* opt,
              fit_result_def* res, const double* thickness,
              std::vector<fit_landscape_def>* land_out = nullptr) {
  if (sim_is_general(sim)) return gen_fit_once(sim, S, b->name, opt, res, thickness, land_out);
  if (res) *res = fit_result_def();
  fit_def f;
  memset((void*)&f, 0, sizeof(f));
  f.sim = sim;
  f.S = S;
  f.backend = b;
  f.opt = opt;
  f.res = res;
  f.thickness = thickness;
  f.land_out = land_out;
  const Bool ok = fit_run(&f);
  release(&f);
  return ok;
}

/* "air_ref 1": the measured H relative to the empty path becomes the slab's
 * S21 at the record's thickness, S = H exp(-j 2 pi f d / c0). */
void shift_air(const sim_def* sim, const Cplx* H, Cplx* S) { eps_air_shift(sim, H, S, -1); }

/* The log of one fit of a sweep, held back while it runs: every message
 * that passes the report level is kept, and errors and warnings are also
 * passed on at once, as a quiet fit shows them.  replay() then writes the
 * kept messages, so the reported fit's log reads as if it ran last. */
class held_log {
 public:
  void hold() {
    log_get_sink(&next_, &next_ctx_);
    log_set_sink(&held_log::take, this);
  }
  void release() { log_set_sink(next_, next_ctx_); }
  void clear() { msgs_.clear(); }
  void swap(held_log& o) { msgs_.swap(o.msgs_); }
  void replay() const {
    for (const auto& m : msgs_) log_printf(m.first, "%s", m.second.c_str());
  }
  /* On a helper thread: every message of this thread is kept, the errors
   * and warnings to be passed on later by pass_on, in the sweep's order. */
  void hold_thread() { log_set_thread_sink(&held_log::keep, this); }
  void release_thread() { log_set_thread_sink(nullptr, nullptr); }
  /* The errors and warnings kept, passed on now as a quiet fit shows them. */
  void pass_on() const {
    log_sink_fn next = nullptr;
    void* next_ctx = nullptr;
    log_get_sink(&next, &next_ctx);
    for (const auto& m : msgs_) {
      if ((int32_t)m.first > (int32_t)log_warning) continue;
      if (next) {
        next(next_ctx, m.first, m.second.c_str());
      } else {
        fputs(m.second.c_str(), stderr);
        fflush(stderr);
      }
    }
  }

 private:
  static void keep(void* ctx, log_level_enum level, const char* text) {
    try {
      ((held_log*)ctx)->msgs_.emplace_back(level, text);
    } catch (const std::bad_alloc&) {
      /* A log too large to hold is only shown shorter. */
    }
  }
  static void take(void* ctx, log_level_enum level, const char* text) {
    held_log* h = (held_log*)ctx;
    if ((int32_t)level <= (int32_t)log_warning) {
      if (h->next_) {
        h->next_(h->next_ctx_, level, text);
      } else {
        fputs(text, stderr);
        fflush(stderr);
      }
    }
    try {
      h->msgs_.emplace_back(level, text);
    } catch (const std::bad_alloc&) {
      /* A log too large to hold is only shown shorter. */
    }
  }
  std::vector<std::pair<log_level_enum, std::string>> msgs_;
  log_sink_fn next_ = nullptr;
  void* next_ctx_ = nullptr;
};

/* The final relative RMS figure of a fit, as its log shows it. */
Real final_rms(const fit_result_def& r) { return r.rms_iter.empty() ? r.rms_global : r.rms_iter.back(); }

/* The sum of |S - M|^2 over the fitted range at the fit's node values, in
 * double: the curve whose parabola gives the thickness's interval. */
Bool residual_sum(const sim_def* sim, const Cplx* S, const fit_result_def& r, double* out) {
  std::vector<Cplx> M;
  try {
    M.resize(sim->Nf);
  } catch (const std::bad_alloc&) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  if (!range_model(sim, r.eps.data(), sim->band.N, M.data())) return 0;
  const Uint Nb = sim->band.N;
  const double a = r.amplitude_scale; /* the fit's own scale ("scale_fit 1"), else 1 */
  double e = 0;
  for (Uint fi = sim->band_fi1[0]; fi <= sim->band_fi2[Nb - 2]; fi++) {
    const double dr = (double)S[fi].real() - a * (double)M[fi].real();
    const double di = (double)S[fi].imag() - a * (double)M[fi].imag();
    e += dr * dr + di * di;
  }
  *out = e;
  return 1;
}

/* One fit of a sweep run on a helper thread: what the sweep reads of it. */
struct sweep_fit_def {
  fit_result_def r;
  std::vector<fit_landscape_def> land;
  held_log log;
  double e = 0; /* residual_sum */
  Bool ok = 0;
  Bool ran = 0;
};

/* The sweep's fits side by side, one thickness per item: each worker has
 * its own copy of the record (the thickness is set in it) and its own
 * shifted data; each fit's searches run on its worker alone. */
struct sweep_job_def {
  const Cplx* S;
  const search_backend_def* b;
  const fit_options_def* quiet;
  const double* d;
  sweep_fit_def* fits;
  sim_def** sims; /* per worker */
  Cplx** S_d;     /* per worker, with "air_ref 1" */
  std::atomic<bool> failed{false};
};

void sweep_item(void* ctx, Uint worker, Uint i) {
  sweep_job_def* j = (sweep_job_def*)ctx;
  /* Items are taken in order, so one taken after a failure lies beyond it
   * and would not have run. */
  if (j->failed.load(std::memory_order_relaxed)) return;
  sim_def* sim = j->sims[worker];
  sweep_fit_def& f = j->fits[i];
  sim->d = (Real)j->d[i];
  sim->d_sigma = 0.0f;
  const Cplx* data = j->S;
  if (sim->air_ref) {
    shift_air(sim, j->S, j->S_d[worker]);
    data = j->S_d[worker];
  }
  f.log.hold_thread();
  f.ok = fit_once(sim, data, j->b, j->quiet, &f.r, nullptr, &f.land) &&
         (sim_is_general(sim) ? gen_residual_sum(sim, data, j->quiet, f.r, &f.e)
                              : residual_sum(sim, data, f.r, &f.e));
  f.log.release_thread();
  f.ran = 1;
  if (!f.ok) j->failed.store(true, std::memory_order_relaxed);
}

/* The sweep's fits on T threads into fits (n of them).  Returns 0 without
 * running any when the workspace cannot be had (the caller then runs them
 * one by one). */
Bool sweep_parallel(const sim_def* sim, const Cplx* S, const search_backend_def* b,
                    const fit_options_def* quiet, const double* d, Uint n, Uint T,
                    sweep_fit_def* fits) {
  std::vector<sim_def*> sims(T, nullptr);
  std::vector<Cplx*> S_d(T, nullptr);
  Bool have = 1;
  for (Uint w = 0; w < T && have; w++) {
    sims[w] = (sim_def*)malloc(sizeof(sim_def));
    if (!sims[w]) {
      have = 0;
      break;
    }
    memcpy((void*)sims[w], sim, sizeof(sim_def));
    sims[w]->n_threads = 1;
    if (sim->air_ref && !(S_d[w] = (Cplx*)malloc((size_t)sim->Nf * sizeof(Cplx)))) have = 0;
  }
  sweep_job_def j;
  j.S = S;
  j.b = b;
  j.quiet = quiet;
  j.d = d;
  j.fits = fits;
  j.sims = sims.data();
  j.S_d = S_d.data();
  const Bool ran = have && pool_run(T, n, sweep_item, &j);
  for (Uint w = 0; w < T; w++) {
    free(sims[w]);
    free(S_d[w]);
  }
  return ran;
}

}  // namespace

Bool eps_fit_run(sim_def* sim, const Cplx* S, const fit_options_def* opt, fit_result_def* res) {
  static const fit_options_def defaults;
  if (!opt) opt = &defaults;
  if (opt->S11 && !sim_has_reflection(sim)) {
    log_printf(log_error, "S11 data were given, but the record names no reflection file (reflection FILE).\n");
    return 0;
  }
  if (sim_is_general(sim) && !gen_fit_check(sim, opt)) return 0;
  const search_backend_def* b = search_backend_for(sim);
  if (opt->backend && !(b = search_backend(opt->backend))) {
    log_printf(log_error, "Unknown search backend '%s'.\n", opt->backend);
    return 0;
  }
  if (!sim->air_ref && !sim->d_sweep_n) return fit_once(sim, S, b, opt, res, nullptr);
  /* The step the model takes its frequencies from, for the data's shift
   * (each fit sets it again, to the same value). */
  sim->df = eps_freq_step(sim);

  /* The data the backends see: H moved to the slab's faces for each
   * thickness with "air_ref 1", the measured data themselves without. */
  Cplx* S_d = nullptr;
  if (sim->air_ref) {
    if (!mallocHost((void**)&S_d, (size_t)sim->Nf * sizeof(Cplx), b->gpu)) {
      log_printf(log_error, "%s",
                 mem_failed_message(b->gpu, "Unable to allocate space for fitted S-parameters.\n"));
      return 0;
    }
  }
  const Cplx* data = S_d ? S_d : S;
  Bool ok = 1;
  if (!sim->d_sweep_n) {
    shift_air(sim, S, S_d);
    ok = fit_once(sim, data, b, opt, res, nullptr);
    freeHost(S_d, b->gpu);
    return ok;
  }

  /* The sweep: the whole fit at each thickness, quietly (errors and
   * warnings still shown), one line each; the band tables, the sweeps and
   * the data are shared by all of them.  Each fit's own log is held back,
   * and the best thickness's fit is kept whole (its log, result and
   * landscapes), so the reported fit is that one, finished and written
   * without running it again. */
  const Uint n = sim->d_sweep_n;
  std::vector<double> d(n), e(n);
  std::vector<Real> rms(n);
  Uint best = 0;
  const double d0 = (double)sim->d_sweep_start, d1 = (double)sim->d_sweep_stop;
  fit_options_def quiet = *opt;
  quiet.output = nullptr;
  quiet.keep_errors = opt->keep_errors && res;
  quiet.report_scale = false; /* the reported fit's scale is logged once, below */
  quiet.report_misfit = false; /* and its misfit */
  fit_result_def r, r_best;
  std::vector<fit_landscape_def> land, land_best;
  held_log held, held_best;
  for (Uint i = 0; i < n; i++) d[i] = (double)(Real)(d0 + (d1 - d0) * (double)i / (double)(n - 1));
  /* The fast backend's fits are small and independent: on several threads
   * they run side by side, and their messages, lines and results are then
   * taken in thickness order, as one by one. */
  const Uint T = pool_threads(sim->n_threads, n);
  std::vector<sweep_fit_def> fits;
  Bool parallel = 0;
  if (T > 1 && !b->gpu && strcmp(b->name, "fast") == 0) {
    try {
      fits.resize(n);
      parallel = sweep_parallel(sim, S, b, &quiet, d.data(), n, T, fits.data());
    } catch (const std::bad_alloc&) {
      parallel = 0;
    }
    if (!parallel) std::vector<sweep_fit_def>().swap(fits);
  }
  for (Uint i = 0; parallel && i < n; i++) {
    sweep_fit_def& f = fits[i];
    f.log.pass_on();
    if (!f.ok) {
      sim->d = (Real)d[i];
      sim->d_sigma = 0.0f;
      ok = 0;
      break;
    }
    e[i] = f.e;
    rms[i] = final_rms(f.r);
    log_printf(log_info, "Thickness %.6g m: RMS Error: %.2f %%\n", d[i], (double)rms[i] * 100.0);
    if (i == 0 || rms[i] < rms[best]) best = i;
  }
  if (parallel && ok) {
    std::swap(fits[best].r, r_best);
    fits[best].land.swap(land_best);
    fits[best].log.swap(held_best);
  }
  for (Uint i = 0; i < n && ok && !parallel; i++) {
    sim->d = (Real)d[i];
    sim->d_sigma = 0.0f;
    if (S_d) shift_air(sim, S, S_d);
    held.hold();
    ok = fit_once(sim, data, b, &quiet, &r, nullptr, &land) &&
         (sim_is_general(sim) ? gen_residual_sum(sim, data, &quiet, r, &e[i])
                              : residual_sum(sim, data, r, &e[i]));
    held.release();
    if (!ok) break;
    rms[i] = final_rms(r);
    log_printf(log_info, "Thickness %.6g m: RMS Error: %.2f %%\n", d[i], (double)rms[i] * 100.0);
    if (i == 0 || rms[i] < rms[best]) {
      best = i;
      std::swap(r, r_best);
      land.swap(land_best);
      held.swap(held_best);
    }
    held.clear();
  }
  if (!ok) {
    if (S_d) freeHost(S_d, b->gpu);
    return 0;
  }
  /* The noise the node intervals use: a residual correlated over
   * neighbouring frequencies (or the scans' scatter) moves the error curve's
   * minimum as it moves the nodes. */
  const double noise_best = r_best.interval_sigma;
  /* A weighted fit's intervals see the whitened residual (noise 1 per
   * component where sigma is right) and its errors are in units of the
   * weights' mean: the same noise in those units. */
  const double noise_units = opt->sigma ? sqrt(fit_weight_norm(sim, opt->sigma)) : 1.0;

  /* The interval: where the parabola through the best point and its two
   * neighbours stays within the noise variance of its minimum (a change of
   * chi-square by one), widened by half a step each side; at an end of the
   * sweep, that end and its neighbour. */
  const double h = (d1 - d0) / (double)(n - 1);
  double lo, hi;
  const bool at_end = best == 0 || best == n - 1;
  if (at_end) {
    lo = best == 0 ? d[0] : d[n - 2];
    hi = best == 0 ? d[1] : d[n - 1];
  } else {
    const double em = e[best - 1], e0 = e[best], ep = e[best + 1];
    const double a = (em + ep - 2 * e0) / (2 * h * h), bb = (ep - em) / (2 * h);
    const double s2 = (noise_best / noise_units) * (noise_best / noise_units);
    if (a > 0 && std::isfinite(a) && std::isfinite(s2)) {
      const double xv = d[best] - bb / (2 * a), w = std::sqrt(s2 / a);
      lo = std::min(xv - w, d[best]) - 0.5 * h;
      hi = std::max(xv + w, d[best]) + 0.5 * h;
    } else {
      lo = d[best - 1];
      hi = d[best + 1];
    }
  }

  /* The reported fit, at the best thickness: its log as it ran, then its
   * intervals (with the thickness's uncertainty) and files. */
  sim->d = (Real)d[best];
  sim->d_sigma = (Real)(0.5 * (hi - lo));
  if (S_d) shift_air(sim, S, S_d);
  const double thickness[3] = {d[best], lo, hi};
  held_best.replay();
  const Real scale = r_best.amplitude_scale;
  if (sim->scale_fit && opt->report_scale) log_scale(scale, r_best.amplitude_scale_move);
  if (res) *res = std::move(r_best);
  replace_set_def files;
  replace_set_init(&files);
  if (sim_is_general(sim))
    ok = gen_fit_finish(sim, data, opt, res ? *res : r_best, res, thickness, land_best, &files);
  else
    ok = fit_finish(sim, data, res ? res->eps.data() : r_best.eps.data(), land_best, opt, res, thickness,
                    sim->scale_fit ? (double)scale : 1.0, &files);
  if (S_d) freeHost(S_d, b->gpu);
  /* The profile beside a result that is written, for plotting; then the
   * run's files go into place together. */
  ok = ok && (!opt->output || !opt->sweep_table || eps_write_sweep(opt->sweep_table, d, rms, &files));
  ok = ok && eps_commit_files(&files);
  if (!ok) {
    replace_set_abort(&files);
    return 0;
  }
  if (res) {
    res->thickness = d[best];
    res->thickness_low = lo;
    res->thickness_high = hi;
    res->sweep_d = d;
    res->sweep_rms = rms;
  }
  log_printf(log_info, "Thickness: %.6g m (68 %% interval %.6g to %.6g m)\n", d[best], lo, hi);
  if (at_end) log_printf(log_warning, "Warning: the best thickness is at the end of the sweep.\n");
  return 1;
}

Bool eps_fit(sim_def* sim, const Cplx* S) {
  fit_options_def opt;
  opt.basins = sim->table != 0;
  return eps_fit_run(sim, S, &opt, NULL);
}
