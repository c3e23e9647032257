/* eps_gpu: GPU mode, the "gpu" search backend: the two search kernels
 * (eps_gpu.cu) behind plain host functions, and the backend that keeps the
 * run's record and spectrum on the device (gpu_search.cpp).
 *
 * Each launch runs one kernel on stream 0 as numBlocks blocks of 128
 * threads, one thread per candidate, and returns the launch result of the
 * runtime (0 on success).  The caller synchronises and copies the errors. */
#ifndef SLABFIT_EPS_GPU_H
#define SLABFIT_EPS_GPU_H

#include "backend/search.h"
#include "model/sim_def.h"

#define EPS_GPU_BLOCK 128

/* err_gpu[n] = error of candidate n over frequency indices f1i..f2i; with
 * scale, against its model scaled by its own amplitude factor. */
int eps_launch_k1(Uint numBlocks, const sim_def* sim_gpu, const Cplx* S_gpu, Uint f1i, Uint f2i,
                  Real* err_gpu, Uint N_process, Bool scale = 0);

/* err_gpu[n] = error of candidate n placed at node band_idx_mod, over the
 * band intervals band_idx1 <= i < band_idx2; with scale, against the model
 * scaled by scale_a. */
int eps_launch_k2(Uint numBlocks, const sim_def* sim_gpu, const Cplx* S_gpu, const Cplx* eps_r_gpu,
                  Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Real* err_gpu,
                  Uint N_process, Bool scale = 0, Real scale_a = 1.0f);

/* The backend: on the CUDA runtime or on its host emulation, whichever the
 * build links (platform/gpu_rt.h). */
extern const search_backend_def eps_gpu_backend;

#endif
