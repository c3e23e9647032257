/* gpu_search: the host side of GPU mode, the "gpu" search backend.
 *
 * The record and the measured spectrum go to the device once per run.  Per
 * refinement search only the node array goes over; every search is one
 * kernel launch, a wait, and one copy of the candidates' errors back.  Each
 * runtime operation is checked: a failure ends the search with a message
 * that names the operation and gives the runtime's own text. */
#include <stdio.h>

#include <new>

#include "backend/eps_gpu.h"
#include "platform/gpu_rt.h"
#include "platform/mem.h"

struct search_state_def {
  const sim_def* sim;
  Uint N_process, numBlocks;
  sim_def* sim_gpu;
  Cplx* S_gpu;
  Cplx* eps_r_gpu;
  Real* err_gpu;
};

/* Checks one runtime operation; on failure fills why with "what: text". */
static Bool gpu_ok(int err, const char* what, char* why, size_t why_len) {
  if (err == 0) return 1;
  snprintf(why, why_len, "%s: %s\n", what, gpu_error_string(err));
  return 0;
}

static void gpu_close(search_state_def* st) {
  if (!st) return;
  if (st->sim_gpu) gpu_free(st->sim_gpu);
  if (st->eps_r_gpu) gpu_free(st->eps_r_gpu);
  if (st->S_gpu) gpu_free(st->S_gpu);
  if (st->err_gpu) gpu_free(st->err_gpu);
  delete st;
}

/* Logs why (a failed copy) and releases what open obtained. */
static search_state_def* open_failed(search_state_def* st, const char* msg) {
  log_printf(log_error, "%s", msg);
  gpu_close(st);
  return NULL;
}

static search_state_def* gpu_open(const sim_def* sim, const Cplx* S, Cplx*) {
  search_state_def* st = new (std::nothrow) search_state_def();
  if (!st) return open_failed(NULL, "Failed to allocate sim_def.\n");
  st->sim = sim;
  st->N_process = sim->eps_real.N * sim->eps_imag.N;
  st->numBlocks = (st->N_process + (EPS_GPU_BLOCK - 1)) / EPS_GPU_BLOCK;
  gpu_set_host_threads(sim->n_threads);
  char why[256];
  if (!mallocDevice((void**)&st->sim_gpu, sizeof(sim_def)))
    return open_failed(st, "Failed to allocate sim_def.\n");
  if (!gpu_ok(gpu_copy_to_device(st->sim_gpu, sim, sizeof(sim_def)), "GPU copy to device failed", why,
              sizeof(why)))
    return open_failed(st, why);
  if (!mallocDevice((void**)&st->S_gpu, (size_t)sim->Nf * sizeof(Cplx)))
    return open_failed(st, "Failed to allocate S_gpu.\n");
  if (!gpu_ok(gpu_copy_to_device(st->S_gpu, S, (size_t)sim->Nf * sizeof(Cplx)),
              "GPU copy to device failed", why, sizeof(why)))
    return open_failed(st, why);
  if (!mallocDevice((void**)&st->eps_r_gpu, (size_t)sim->band.N * sizeof(Cplx)))
    return open_failed(st, "Failed to allocate eps_r_gpu.\n");
  if (!mallocDevice((void**)&st->err_gpu, (size_t)st->N_process * sizeof(Real)))
    return open_failed(st, "Failed to allocate err_gpu.\n");
  return st;
}

static Bool gpu_search(search_state_def* st, const search_request_def* rq, char* why,
                       size_t why_len) {
  int launch;
  if (rq->refine) {
    if (!gpu_ok(gpu_copy_to_device(st->eps_r_gpu, rq->eps_r, (size_t)st->sim->band.N * sizeof(Cplx)),
                "GPU copy to device failed", why, why_len))
      return 0;
    launch = eps_launch_k2(st->numBlocks, st->sim_gpu, st->S_gpu, st->eps_r_gpu, rq->band_idx1,
                           rq->band_idx2, rq->band_idx_mod, st->err_gpu, st->N_process, rq->scale,
                           rq->scale ? rq->scale_a : 1.0f);
  } else {
    launch = eps_launch_k1(st->numBlocks, st->sim_gpu, st->S_gpu, rq->f1i, rq->f2i, st->err_gpu,
                           st->N_process, rq->scale);
  }
  return gpu_ok(launch, "GPU kernel launch failed", why, why_len) &&
         gpu_ok(gpu_synchronize(), "GPU synchronisation failed", why, why_len) &&
         gpu_ok(gpu_copy_to_host(rq->err, st->err_gpu, (size_t)st->N_process * sizeof(Real)),
                "GPU copy from device failed", why, why_len);
}

const search_backend_def eps_gpu_backend = {
    "gpu", 1, "GPU 1: Computing %d cases.\n", "GPU Iter %d Band %d: Computing %d cases. ",
    "CPU: Minimizing. ", gpu_open, gpu_search, gpu_close};
