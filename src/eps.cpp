/* eps: the slab transmission model, the CPU candidate searches, the fit
 * driver and the permittivity output file.
 *
 * The host arithmetic here is defined to the bit: single precision except
 * the three double-precision steps of the model, products and sums rounded
 * one by one (the build forbids fused multiply-add), sums in increasing
 * frequency order. */
#include "eps.h"
#include "eps_const.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eps_fast.h"
#include "eps_gpu.h"
#include "gpu_rt.h"
#include "mem.h"

static const Real c0 = eps_c0;
static const double two_pi = eps_two_pi;
static const Real no_fit = 3e38f;              /* "no candidate yet" error */

/* ------------------------------------------------------------------- model */

Real eps_spread(const sim_def* sim, Uint n) {
  if (sim->spread_type == 0) return 1.0f;
  /* 3D: amplitude falls as 1/distance, so the path of (2n+1) d through the
   * slab adds to the port distance D.  2D: as 1/sqrt(distance).  With the
   * default D = 3e38 the sum rounds to D and the factor is exactly 1. */
  const Real g = sim->D / ((Real)(2u * n + 1u) * sim->d + sim->D);
  return sim->spread_type == 2 ? sqrtf(g) : g;
}

void get_S_tline(const sim_def* sim, const Cplx* eps_all, Cplx* S, Uint f1i, Uint f2i) {
  const Cplx eta0(eps_eta0, 0.0f); /* free-space wave impedance, ohm */
  if (f2i < f1i) return;
  for (Uint ii = f1i;; ii++) {
    const Cplx eps = eps_all[ii - f1i];
    const Real f = (Real)ii * sim->df + sim->f0;

    /* Complex refractive index; the principal root keeps the loss term
     * decaying along the direction of travel. */
    const Cplx sqrt_eps1 = thrust::sqrt(eps);

    /* beta = 2 pi f n / c0.  Formed in double: 2 pi f reaches 1e11 and its
     * product with n must not lose the phase of long, dense samples. */
    const double w = two_pi * (double)f;
    const Cplx beta((Real)(w * (double)sqrt_eps1.real() / (double)c0),
                    (Real)(w * (double)sqrt_eps1.imag() / (double)c0));
    const Cplx theta = beta * sim->d;

    const Cplx eta = eta0 / sqrt_eps1;             /* wave impedance in the slab */
    const Cplx G0 = (eta - eta0) / (eta + eta0);   /* reflection at the entry face */
    const Cplx T0 = thrust::exp(Cplx(theta.imag(), -theta.real())); /* exp(-j theta) */

    /* Direct pass: enter through 1 + G0, cross once.  In double because
     * 1 + G0 cancels for dense materials (G0 near -1). */
    Real gn = eps_spread(sim, 0);
    const double a = 1.0 + (double)G0.real();
    Cplx S21_prev((Real)(a * (double)T0.real() - (double)G0.imag() * (double)T0.imag()),
                  (Real)(a * (double)T0.imag() + (double)G0.imag() * (double)T0.real()));
    Cplx S21_sum(S21_prev.real() * gn, S21_prev.imag() * gn);

    /* Each round trip adds two internal reflections and two crossings. */
    for (Uint n = 1; n <= sim->ord; n++) {
      gn = eps_spread(sim, n);
      S21_prev = (((S21_prev * G0) * G0) * T0) * T0;
      S21_sum = Cplx(S21_sum.real() + gn * S21_prev.real(), S21_sum.imag() + gn * S21_prev.imag());
    }

    /* Leave through 1 - G0, again in double against cancellation. */
    const double b = 1.0 - (double)G0.real();
    const double c = -(double)G0.imag();
    S[ii] = Cplx((Real)((double)S21_sum.real() * b - (double)S21_sum.imag() * c),
                 (Real)((double)S21_sum.real() * c + (double)S21_sum.imag() * b));
    if (ii == f2i) break;
  }
}

/* --------------------------------------------------------------- searches */

Cplx eps_candidate(const sim_def* sim, Uint n) {
  const Uint nr = sim->eps_real.N;
  return Cplx(sim->eps_real.vals[n % nr], -sim->eps_imag.vals[(n / nr) % sim->eps_imag.N]);
}

void eps_select(const Real* err, Uint N_total, Uint* best_idx_out, Real* best_err_out) {
  Real best_err = no_fit;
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

/* Squared magnitude of measured minus modelled, summed in index order. */
static Real add_err(Real err, const Cplx* S, const Cplx* S_fit, Uint f1, Uint f2) {
  for (Uint fi = f1;; fi++) {
    const Real h = hypotf(S[fi].real() - S_fit[fi].real(), S[fi].imag() - S_fit[fi].imag());
    err = err + h * h;
    if (fi == f2) break;
  }
  return err;
}

Bool eps_fit_cpu1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                  Uint* best_idx_out, Real* best_err_out) {
  const Uint N_total = sim->eps_real.N * sim->eps_imag.N;
  const Uint n_f = f2i >= f1i ? f2i - f1i + 1 : 0;
  Cplx* eps_vs_freq = NULL;
  if (!mallocHost((void**)&eps_vs_freq, (size_t)n_f * sizeof(Cplx), 0)) return 0;

  Real best_err = no_fit;
  Uint best_idx = 0;
  for (Uint n = 0; n < N_total; n++) {
    const Cplx eps1 = eps_candidate(sim, n);
    for (Uint k = 0; k < n_f; k++) eps_vs_freq[k] = eps1;
    get_S_tline(sim, eps_vs_freq, S_fit, f1i, f2i);
    const Real err = n_f ? add_err(0.0f, S, S_fit, f1i, f2i) : 0.0f;
    if (err < best_err) {
      best_err = err;
      best_idx = n;
    }
  }
  freeHost(eps_vs_freq, 0);
  *best_idx_out = best_idx;
  *best_err_out = best_err;
  return 1;
}

Bool eps_fit_cpu2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                  Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                  Real* best_err_out, Real* all_err_out) {
  const Uint N_total = sim->eps_real.N * sim->eps_imag.N;
  Cplx* eps_vs_freq = NULL;
  if (!mallocHost((void**)&eps_vs_freq, (size_t)sim->Nf * sizeof(Cplx), 0)) return 0;

  Real best_err = no_fit;
  Uint best_idx = 0;
  for (Uint n = 0; n < N_total; n++) {
    const Cplx eps1 = eps_candidate(sim, n);
    Real err = 0.0f;
    for (Uint i = band_idx1; i < band_idx2; i++) {
      const Cplx eps_l = i == band_idx_mod ? eps1 : eps_r_in[i];
      const Cplx eps_r = i + 1 == band_idx_mod ? eps1 : eps_r_in[i + 1];
      const Uint f1 = sim->band_fi1[i];
      const Uint f2 = sim->band_fi2[i];
      if (f2 < f1) continue;
      /* Linear interpolation between the interval's two nodes. */
      for (Uint fi = f1; fi <= f2; fi++) {
        const Real wl = sim->band_weight_l[fi];
        const Real wr = sim->band_weight_r[fi];
        eps_vs_freq[fi - f1] = Cplx(eps_r.real() * wr + eps_l.real() * wl,
                                    eps_r.imag() * wr + eps_l.imag() * wl);
      }
      get_S_tline(sim, eps_vs_freq, S_fit, f1, f2);
      err = add_err(err, S, S_fit, f1, f2);
    }
    if (all_err_out) all_err_out[n] = err;
    if (err < best_err) {
      best_err = err;
      best_idx = n;
    }
  }
  freeHost(eps_vs_freq, 0);
  *best_idx_out = best_idx;
  *best_err_out = best_err;
  return 1;
}

/* ------------------------------------------------------------------ driver */

/* Every buffer of the fit; null until obtained, so the one release sequence
 * frees exactly what was obtained. */
struct fit_buffers {
  Cplx* S_fit;
  Cplx* eps_r;
  Real* err_copy;
  sim_def* sim_gpu;
  Cplx* S_gpu;
  Cplx* eps_r_gpu;
  Real* err_gpu;
};

static void backout_base(fit_buffers* b, Bool use_gpu) {
  if (b->S_fit) freeHost(b->S_fit, use_gpu);
  if (b->eps_r) freeHost(b->eps_r, use_gpu);
  if (b->err_copy) freeHost(b->err_copy, use_gpu);
  if (b->sim_gpu) gpu_free(b->sim_gpu);
  if (b->eps_r_gpu) gpu_free(b->eps_r_gpu);
  if (b->S_gpu) gpu_free(b->S_gpu);
  if (b->err_gpu) gpu_free(b->err_gpu);
}

/* Checks one GPU operation.  A failure while a progress line is still open
 * ends that line first, so the message stands on a line of its own. */
static Bool gpu_ok(int err, const char* what, Bool line_open) {
  if (err == 0) return 1;
  if (line_open) log_printf(log_info, "\n");
  log_printf(log_error, "%s: %s\n", what, gpu_error_string(err));
  return 0;
}

/* One GPU search after its launch: wait, fetch every candidate's error and
 * select on the host. */
static Bool gpu_finish(int launch, fit_buffers* b, Uint N_process, Bool line_open, Uint* best_idx,
                       Real* best_err) {
  if (!gpu_ok(launch, "GPU kernel launch failed", line_open)) return 0;
  if (!gpu_ok(gpu_synchronize(), "GPU synchronisation failed", line_open)) return 0;
  if (!gpu_ok(gpu_copy_to_host(b->err_copy, b->err_gpu, (size_t)N_process * sizeof(Real)),
              "GPU copy from device failed", line_open))
    return 0;
  log_printf(log_info, "CPU: Minimizing. ");
  eps_select(b->err_copy, N_process, best_idx, best_err);
  return 1;
}

static Bool has_winner(Real err) {
  if (err < no_fit) return 1;
  log_printf(log_error, "No candidate permittivity fits the measured data.\n");
  return 0;
}

static Bool no_workspace(void) {
  log_printf(log_info, "\n");
  log_printf(log_error, "Unable to allocate space for search workspace.\n");
  return 0;
}

static Bool fit_run(sim_def* sim, const Cplx* S, fit_buffers* b) {
  const Bool gpu = sim->use_gpu;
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

  if (!mallocHost((void**)&b->S_fit, (size_t)Nf * sizeof(Cplx), gpu)) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  memset((void*)b->S_fit, 0, (size_t)Nf * sizeof(Cplx));
  if (!mallocHost((void**)&b->eps_r, (size_t)Nb * sizeof(Cplx), gpu)) {
    log_printf(log_error, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  memset((void*)b->eps_r, 0, (size_t)Nb * sizeof(Cplx));

  sim->df = (sim->f1 - sim->f0) / (Real)(Nf - 1);
  const Uint N_process = sim->eps_real.N * sim->eps_imag.N;
  Uint numBlocks = 0;

  if (gpu) {
    if (!mallocDevice((void**)&b->sim_gpu, sizeof(sim_def))) {
      log_printf(log_error, "Failed to allocate sim_def.\n");
      return 0;
    }
    if (!gpu_ok(gpu_copy_to_device(b->sim_gpu, sim, sizeof(sim_def)), "GPU copy to device failed", 0))
      return 0;
    if (!mallocDevice((void**)&b->S_gpu, (size_t)Nf * sizeof(Cplx))) {
      log_printf(log_error, "Failed to allocate S_gpu.\n");
      return 0;
    }
    if (!gpu_ok(gpu_copy_to_device(b->S_gpu, S, (size_t)Nf * sizeof(Cplx)), "GPU copy to device failed", 0))
      return 0;
    if (!mallocDevice((void**)&b->eps_r_gpu, (size_t)Nb * sizeof(Cplx))) {
      log_printf(log_error, "Failed to allocate eps_r_gpu.\n");
      return 0;
    }
    if (!mallocDevice((void**)&b->err_gpu, (size_t)N_process * sizeof(Real))) {
      log_printf(log_error, "Failed to allocate err_gpu.\n");
      return 0;
    }
    numBlocks = (N_process + (EPS_GPU_BLOCK - 1)) / EPS_GPU_BLOCK;
  }
  if (!mallocHost((void**)&b->err_copy, (size_t)N_process * sizeof(Real), gpu)) {
    log_printf(log_error, "Unable to allocate space for err_copy.\n");
    return 0;
  }

  /* Global fit: one constant permittivity over the whole fitted range. */
  const Uint f1i = sim->band_fi1[0];
  const Uint f2i = sim->band_fi2[Nb - 2];
  Uint best_idx = 0;
  Real best_err = no_fit, err_out = no_fit;
  if (gpu) {
    log_printf(log_info, "GPU 1: Computing %d cases.\n", (int)N_process);
    const int launch = eps_launch_k1(numBlocks, b->sim_gpu, b->S_gpu, f1i, f2i, b->err_gpu, N_process);
    if (!gpu_finish(launch, b, N_process, 0, &best_idx, &best_err)) return 0;
    err_out = best_err;
  } else {
    log_printf(log_info, "CPU: Computing %d cases. ", (int)N_process);
    if (!eps_search1(sim, S, b->S_fit, f1i, f2i, &best_idx, &err_out)) return no_workspace();
  }
  log_printf(log_info, "\n");
  if (!has_winner(err_out)) return 0;

  const Real x = (err_out / (Real)(f2i - f1i + 1)) / avg_S;
  log_printf(log_info, "RMS Error: %.1f %%\n", (double)sqrtf(x) * 100.0);
  /* The log shows the loss sweep value itself (positive for a lossy
   * material); the nodes hold its negative. */
  const Cplx best = eps_candidate(sim, best_idx);
  const Real eps_imag = sim->eps_imag.vals[(best_idx / sim->eps_real.N) % sim->eps_imag.N];
  log_printf(log_info, "eps_r=%e eps_i=%e\n", (double)best.real(), (double)eps_imag);
  for (Uint k = 0; k < Nb; k++) b->eps_r[k] = best;

  /* Refinement: node by node, each search seeing the nodes already moved. */
  for (Uint iter = 0; iter < sim->N_iter; iter++) {
    Real avg_err = 0.0f;
    Uint N_avg = 0;
    for (Uint m = 0; m < Nb; m++) {
      Uint i1, i2;
      sim_node_window(sim, m, &i1, &i2);
      if (gpu) {
        log_printf(log_info, "GPU Iter %d Band %d: Computing %d cases. ", (int)iter, (int)m,
                   (int)N_process);
        if (!gpu_ok(gpu_copy_to_device(b->eps_r_gpu, b->eps_r, (size_t)Nb * sizeof(Cplx)),
                    "GPU copy to device failed", 1))
          return 0;
        const int launch = eps_launch_k2(numBlocks, b->sim_gpu, b->S_gpu, b->eps_r_gpu, i1, i2, m,
                                         b->err_gpu, N_process);
        if (!gpu_finish(launch, b, N_process, 1, &best_idx, &best_err)) return 0;
      } else {
        log_printf(log_info, "CPU Iter %d Band %d: Computing %d cases. ", (int)iter, (int)m,
                   (int)N_process);
        if (!eps_search2(sim, S, b->S_fit, b->eps_r, i1, i2, m, &best_idx, &best_err, b->err_copy))
          return no_workspace();
      }
      log_printf(log_info, "\n");
      if (!has_winner(best_err)) return 0;
      avg_err = avg_err + best_err;
      /* A grid point on an inner node counts twice in the error, once here. */
      N_avg = N_avg + sim->band_fi2[i2 - 1] - sim->band_fi1[i1] + 1;
      b->eps_r[m] = eps_candidate(sim, best_idx);
    }
    const Real xi = (avg_err / (Real)N_avg) / avg_S;
    log_printf(log_info, "RMS Error: %.1f %%\n", (double)sqrtf(xi) * 100.0);
  }

  return eps_write_eps(sim, "eps_r.out", b->eps_r);
}

Bool eps_fit(sim_def* sim, const Cplx* S) {
  fit_buffers b;
  memset(&b, 0, sizeof(b));
  const Bool ok = fit_run(sim, S, &b);
  backout_base(&b, sim->use_gpu);
  return ok;
}

/* ------------------------------------------------------------------ output */

Bool eps_write_eps(const sim_def* sim, const char* fname, const Cplx* eps_r) {
  /* The result replaces an earlier file only once it is complete: written
   * to a new file beside it, checked, synced, then renamed over it.  A
   * failure leaves the earlier file as it was. */
  struct stat st;
  if (stat(fname, &st) == 0 && (S_ISDIR(st.st_mode) || access(fname, W_OK) != 0)) {
    log_printf(log_error, "Unable to open eps output file '%s'.\n", fname);
    return 0;
  }
  char tmp[4096];
  int fd = -1;
  for (int k = 0; k < 100 && fd < 0; k++) {
    if (snprintf(tmp, sizeof(tmp), "%s.tmp%ld.%d", fname, (long)getpid(), k) >= (int)sizeof(tmp))
      break;
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  FILE* fp = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (!fp) {
    if (fd >= 0) {
      close(fd);
      unlink(tmp);
    }
    log_printf(log_error, "Unable to open eps output file '%s'.\n", fname);
    return 0;
  }
  Bool ok = 1;
  for (Uint ii = 0; ii < sim->band.N && ok; ii++)
    ok = fprintf(fp, "%le %le\n", (double)eps_r[ii].real(), (double)eps_r[ii].imag()) > 0;
  ok = ok && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
  ok = (fclose(fp) == 0) && ok;
  ok = ok && rename(tmp, fname) == 0;
  if (!ok) {
    unlink(tmp);
    log_printf(log_error, "Unable to write eps output file '%s'.\n", fname);
  }
  return ok;
}
