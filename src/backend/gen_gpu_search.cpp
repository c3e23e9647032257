/* gen_gpu_search: the host side of the general search's "gpu" backend.
 *
 * The record, S21 and the aux arrays (S11, weights) go to the device once
 * per run; per refinement search only the node arrays go over.  Every
 * search is one launch, a wait and one copy of the errors back, each
 * runtime operation checked: a failure ends the search with a message that
 * names the operation and gives the runtime's own text. */
#include <stdio.h>

#include <new>

#include "backend/gen_gpu.h"
#include "platform/gpu_rt.h"
#include "platform/mem.h"

struct gen_state_def {
  const sim_def* sim;
  Uint N, numBlocks;
  sim_def* sim_gpu;
  Cplx* S21_gpu;
  Cplx* S11_gpu;
  Real* weight_gpu;
  stack_freq_def* stack_gpu; /* a stack's known layers per frequency, or null */
  Cplx* eps_gpu;
  Cplx* mu_gpu;
  Real* err_gpu;
};

static Bool gpu_ok(int err, const char* what, char* why, size_t why_len) {
  if (err == 0) return 1;
  snprintf(why, why_len, "%s: %s\n", what, gpu_error_string(err));
  return 0;
}

static void gen_gpu_close(gen_state_def* st) {
  if (!st) return;
  void* bufs[] = {st->sim_gpu, st->S21_gpu, st->S11_gpu, st->weight_gpu, st->stack_gpu, st->eps_gpu, st->mu_gpu, st->err_gpu};
  for (void* p : bufs)
    if (p) gpu_free(p);
  delete st;
}

static gen_state_def* open_failed(gen_state_def* st, const char* msg) {
  log_printf(log_error, "%s", msg);
  gen_gpu_close(st);
  return nullptr;
}

/* A device copy of n bytes of host data at *dev; 0 after filling why. */
static Bool to_device(void** dev, const void* host, size_t n, const char* name, char* why, size_t why_len) {
  if (!mallocDevice(dev, n)) {
    snprintf(why, why_len, "Failed to allocate %s.\n", name);
    return 0;
  }
  return gpu_ok(gpu_copy_to_device(*dev, host, n), "GPU copy to device failed", why, why_len);
}

static gen_state_def* gen_gpu_open(const sim_def* sim, const gen_aux_host* aux, const Cplx* S21) {
  gen_state_def* st = new (std::nothrow) gen_state_def();
  if (!st) return open_failed(nullptr, "Failed to allocate sim_def.\n");
  st->sim = sim;
  st->N = (Uint)gen_count(sim);
  st->numBlocks = (Uint)(((unsigned long long)st->N + (GEN_GPU_BLOCK - 1)) / GEN_GPU_BLOCK);
  gpu_set_host_threads(sim->n_threads);
  char why[256];
  const size_t nf = (size_t)sim->Nf;
  if (!to_device((void**)&st->sim_gpu, sim, sizeof(sim_def), "sim_def", why, sizeof(why)) ||
      !to_device((void**)&st->S21_gpu, S21, nf * sizeof(Cplx), "S_gpu", why, sizeof(why)) ||
      (aux && aux->S11 && !to_device((void**)&st->S11_gpu, aux->S11, nf * sizeof(Cplx), "S11_gpu", why, sizeof(why))) ||
      (aux && aux->weight &&
       !to_device((void**)&st->weight_gpu, aux->weight, nf * sizeof(Real), "weight_gpu", why, sizeof(why))))
    return open_failed(st, why);
  /* A stack's known layers, formed once per fit on the host: the kernel
   * reads one record per frequency. */
  if (aux && aux->stack &&
      !to_device((void**)&st->stack_gpu, aux->stack, nf * sizeof(stack_freq_def), "stack_gpu", why, sizeof(why)))
    return open_failed(st, why);
  if (!mallocDevice((void**)&st->eps_gpu, (size_t)sim->band.N * sizeof(Cplx)) ||
      !mallocDevice((void**)&st->mu_gpu, (size_t)sim->band.N * sizeof(Cplx)))
    return open_failed(st, "Failed to allocate eps_r_gpu.\n");
  if (!mallocDevice((void**)&st->err_gpu, (size_t)st->N * sizeof(Real)))
    return open_failed(st, "Failed to allocate err_gpu.\n");
  return st;
}

static Bool gen_gpu_search(gen_state_def* st, const gen_request_def* rq, char* why, size_t why_len) {
  gen_req_view v = rq->v;
  const size_t nb = (size_t)st->sim->band.N * sizeof(Cplx);
  if (v.refine) {
    if (!gpu_ok(gpu_copy_to_device(st->eps_gpu, v.eps_nodes, nb), "GPU copy to device failed", why, why_len))
      return 0;
    v.eps_nodes = st->eps_gpu;
    if (v.mu_nodes) {
      if (!gpu_ok(gpu_copy_to_device(st->mu_gpu, v.mu_nodes, nb), "GPU copy to device failed", why, why_len))
        return 0;
      v.mu_nodes = st->mu_gpu;
    }
  }
  gen_aux_view aux;
  aux.S11 = st->S11_gpu;
  aux.weight = st->weight_gpu;
  aux.stack = st->stack_gpu;
  const int launch = gen_launch(st->numBlocks, st->sim_gpu, aux, st->S21_gpu, v, st->err_gpu, st->N);
  return gpu_ok(launch, "GPU kernel launch failed", why, why_len) &&
         gpu_ok(gpu_synchronize(), "GPU synchronisation failed", why, why_len) &&
         gpu_ok(gpu_copy_to_host(rq->err, st->err_gpu, (size_t)st->N * sizeof(Real)), "GPU copy from device failed",
                why, why_len);
}

const gen_backend_def gen_gpu_backend = {
    "gpu", 1, "GPU 1: Computing %d cases.\n", "GPU Iter %d Band %d: Computing %d cases. ",
    "CPU: Minimizing. ", gen_gpu_open, gen_gpu_search, gen_gpu_close};
