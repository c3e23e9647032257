/* Shared set-up of the fuzz targets: a private working directory (the fit
 * writes "eps_r.out" there) and a budget that keeps each input's fit tiny.
 * Run them with -close_fd_mask=2: the messages are still formatted, but
 * cost nothing, and libFuzzer keeps its own report stream. */
#ifndef SLABFIT_FUZZ_COMMON_H
#define SLABFIT_FUZZ_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "api/slabfit.h"
#include "model/gen_model.h"

static inline void fuzz_init_once(void) {
  static int done = 0;
  if (done) return;
  done = 1;
  char tmpl[] = "/tmp/slabfit-fuzz-XXXXXX";
  if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
}

static inline int fuzz_write(const char* name, const unsigned char* data, size_t size) {
  FILE* f = fopen(name, "wb");
  if (!f) return 0;
  const int ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

/* Runs the band builder and, when the run is small enough, a whole fit on
 * the record as read, with S already loaded.  Releases S. */
static inline void fuzz_fit(sim_def* sim, Cplx* S) {
  if (sim_fill_bands(sim)) {
    /* The general grid (reflection, mu, a dispersion model) counts all its sweeps. */
    const unsigned long long cand =
        sim_is_general(sim) ? gen_count(sim) : (unsigned long long)sim->eps_real.N * sim->eps_imag.N;
    if (cand <= 64 && sim->Nf <= 512 && sim->band.N <= 32 && sim->ord <= 32) {
      if (sim->N_iter > 2) sim->N_iter = 2;
      if (sim->n_threads == 0 || sim->n_threads > 3) sim->n_threads = 3;
      if (sim_has_reflection(sim)) {
        /* The reflection data: the same values as S21 will do. */
        fit_options_def opt;
        opt.basins = sim->table != 0;
        opt.S11 = S;
        eps_fit_run(sim, S, &opt, nullptr);
      } else {
        eps_fit(sim, S);
      }
    }
  }
  freeHost(S, sim->use_gpu);
}

#endif
