/* gen_bench: the general search (reflection and mu) side by side, one run.
 *
 *   slabfit_bench --general [NF]
 *
 * A synthetic magnetic plate (4 mm, eps 4.5 - 0.2j, mu 2 - 0.1j) measured
 * in S21 and S11 at NF frequencies (default 41) from 8 to 12 GHz, searched
 * over a 60 x 30 eps grid times a 30 x 20 mu grid (1.08 M candidates, 10
 * round trips): the global search through the reference backend (one
 * thread), the fast backend on one thread and on every hardware thread.
 * Prints the wall times, the model evaluations (candidate x frequency) per
 * second, the ratios, and whether every error is the reference's to the bit
 * (exit status 1 if not); then the whole fit (global search and two
 * refinement iterations over three nodes) through the fast backend. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <complex>
#include <string>
#include <vector>

#include "api/slabfit.h"
#include "backend/gen_search.h"
#include "model/gen_model.h"
#include "model/medium.h"
#include "platform/pool.h"

namespace {

sim_def gen_sim; /* static: the record is about 3 MB */

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

void sweep(parm_sweep_def* p, Real a, Real b, Uint n, Uint is_log) {
  p->start = a;
  p->stop = b;
  p->N = n;
  p->is_log = is_log;
  sim_fill_range1(p);
}

}  // namespace

int gen_bench_main(int argc, char** argv) {
  const Uint Nf = argc > 2 ? (Uint)atoi(argv[2]) : 41u;
  sim_def* s = &gen_sim;
  memset(s, 0, sizeof(*s));
  s->log_level = log_error;
  s->D = 3e38f;
  s->d = 0.004f;
  s->ord = 10;
  s->spread_type = 0;
  s->f0 = 8e9f;
  s->f1 = 12e9f;
  s->Nf = Nf < 3 ? 3 : Nf;
  s->N_iter = 2;
  strcpy(s->reflection, "bench");
  sweep(&s->eps_real, 2.0f, 8.0f, 60, 0);
  sweep(&s->eps_imag, 0.01f, 1.0f, 30, 1);
  sweep(&s->mu_real, 0.8f, 3.8f, 30, 0);
  sweep(&s->mu_imag, 0.01f, 0.6f, 20, 1);
  sweep(&s->band, 8e9f, 12e9f, 3, 0);
  if (!slabfit_prepare(s)) return 2;
  std::vector<Cplx> S21(s->Nf), S11(s->Nf);
  for (Uint fi = 0; fi < s->Nf; fi++) {
    std::complex<double> a, b;
    medium_response_double(s, nullptr, (double)eps_freq(s, fi), fi, {4.5, -0.2}, {2.0, -0.1}, s->d, &a, &b);
    S21[fi] = Cplx((Real)a.real(), (Real)a.imag());
    S11[fi] = Cplx((Real)b.real(), (Real)b.imag());
  }
  const gen_aux_host aux = {S11.data(), nullptr, nullptr};
  const Uint N = (Uint)gen_count(s);
  gen_request_def rq;
  memset(&rq, 0, sizeof(rq));
  rq.v.f1i = s->band_fi1[0];
  rq.v.f2i = s->band_fi2[s->band.N - 2];
  const double evals = (double)N * (double)(rq.v.f2i - rq.v.f1i + 1);
  printf("general search: %u candidates x %u frequencies, ord %u, S21 and S11; hardware threads %u\n\n",
         (unsigned)N, (unsigned)(rq.v.f2i - rq.v.f1i + 1), (unsigned)s->ord, (unsigned)pool_hardware_threads());
  printf("| backend | threads | global search (s) | model evaluations/s | vs reference | errors |\n");
  printf("|---|---|---|---|---|---|\n");
  struct {
    const char* name;
    Uint threads;
  } runs[] = {{"reference", 1}, {"fast", 1}, {"fast", 0}};
  std::vector<Real> ref(N), err(N);
  double t_ref = 0;
  bool all_same = true;
  for (const auto& r : runs) {
    s->n_threads = r.threads;
    rq.err = r.name[0] == 'r' ? ref.data() : err.data();
    char why[256] = "";
    const double t0 = now();
    if (!gen_search_errors(gen_backend(r.name), s, &aux, S21.data(), &rq, why, sizeof(why))) {
      fprintf(stderr, "%s", why);
      return 2;
    }
    const double t = now() - t0;
    bool same = true;
    if (r.name[0] == 'r')
      t_ref = t;
    else
      same = memcmp(ref.data(), err.data(), (size_t)N * sizeof(Real)) == 0;
    all_same = all_same && same;
    printf("| %s | %u | %.3f | %.3g | %.1fx | %s |\n", r.name, (unsigned)(r.threads ? r.threads : pool_hardware_threads()),
           t, evals / t, t_ref / t, r.name[0] == 'r' ? "-" : same ? "identical" : "DIFFER");
    fflush(stdout);
  }
  /* The whole fit, as the program runs it. */
  s->n_threads = 0;
  slabfit_options opt;
  opt.output = nullptr;
  opt.S11 = S11.data();
  opt.backend = "fast";
  slabfit_result res;
  const double t0 = now();
  const Bool ok = slabfit_fit(s, S21.data(), &opt, &res);
  const double t = now() - t0;
  printf("\nwhole fit (fast, every thread): %.3f s; node 0: eps %.3f - %.3fj, mu %.3f - %.3fj\n", t,
         ok ? (double)res.eps[0].real() : 0.0, ok ? -(double)res.eps[0].imag() : 0.0,
         ok && !res.mu.empty() ? (double)res.mu[0].real() : 0.0, ok && !res.mu.empty() ? -(double)res.mu[0].imag() : 0.0);
  printf("\nresults: %s\n", all_same ? "the fast errors are the reference's, bit for bit" : "MISMATCH");
  return ok && all_same ? 0 : 1;
}
