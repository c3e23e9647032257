/* stack_bench: what a known-layer stack costs per candidate and frequency
 * against the single slab, both through the general model's
 * medium_response, measured side by side by turns in one run.
 *
 *   build/bench/stack_bench [repeats [ord]]
 *
 * Each configuration evaluates the same 4000 candidates (eps' 2..6, eps''
 * 0.01..1) at the same 91 THz frequencies; the known layers' responses are
 * precomputed once (stack_prepare), as a fit does, so the timed loop is
 * what a search repeats.  The checksum keeps the compiler from dropping
 * the work. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "input/sim.h"
#include "model/medium.h"
#include "model/stack.h"

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

struct config_def {
  const char* name;
  const char* layers; /* "layer" lines, "" = the single slab */
  sim_def* sim = nullptr;
  stack_host_def st;
  double best = 1e30;
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? atoi(argv[1]) : 5;
  const int ord = argc > 2 ? atoi(argv[2]) : 10;
  config_def cfg[] = {
      {"single slab (no layers)", ""},
      {"stack: sample alone", "layer sample\n"},
      {"stack: film on substrate", "layer sample\nlayer 500e-6 11.68 0.004\n"},
      {"stack: 5 known layers", "layer 1e-4 2.3 0.001\nlayer 1.5e-3 3.8 0.01\nlayer sample\n"
                                "layer 1.5e-3 3.8 0.01\nlayer 2e-4 6 0.4\nlayer 1e-3 2.1 0.002\n"},
  };
  const std::string base = "d 12e-6\nord " + std::to_string(ord) + "\nspread 0\neps_real 2 6 80 0\neps_imag 0.01 1 50 1\n"
                           "f 0.2e12 2e12 91\nband 0.2e12 2e12 7 0\niter 1\nlog 1\n";
  char path[] = "/tmp/stack_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  for (config_def& c : cfg) {
    FILE* fp = fopen(path, "w");
    fputs((base + c.layers).c_str(), fp);
    fclose(fp);
    c.sim = (sim_def*)calloc(1, sizeof(sim_def));
    if (!sim_read(path, c.sim) || !sim_fill_range(c.sim)) return 1;
    c.sim->df = eps_freq_step(c.sim);
    if (c.sim->n_layers && !stack_prepare(c.sim, &c.st)) return 1;
  }
  remove(path);
  double check = 0;
  for (int r = 0; r < repeats; r++) {
    for (config_def& c : cfg) {
      const sim_def* sim = c.sim;
      gen_aux_view aux = {nullptr, nullptr, c.st.freq.empty() ? nullptr : c.st.freq.data()};
      const double t0 = now();
      float acc = 0.0f;
      for (Uint a = 0; a < sim->eps_imag.N; a++)
        for (Uint b = 0; b < sim->eps_real.N; b++) {
          const Cplx eps(sim->eps_real.vals[b], -sim->eps_imag.vals[a]);
          for (Uint fi = 0; fi < sim->Nf; fi++) {
            Cplx S21;
            medium_response(sim, &aux, fi, eps_freq(sim, fi), eps, Cplx(1.0f, 0.0f), &S21, nullptr);
            acc += S21.real();
          }
        }
      const double t = now() - t0;
      if (t < c.best) c.best = t;
      check += acc;
    }
  }
  const double evals = (double)cfg[0].sim->eps_real.N * cfg[0].sim->eps_imag.N * cfg[0].sim->Nf;
  printf("%-28s %12s %10s   (ord %d)\n", "configuration", "ns / eval", "vs slab", ord);
  for (const config_def& c : cfg)
    printf("%-28s %12.1f %10.2f\n", c.name, 1e9 * c.best / evals, c.best / cfg[0].best);
  printf("(best of %d turns; checksum %g)\n", repeats, check);
  for (config_def& c : cfg) free(c.sim);
  return 0;
}
