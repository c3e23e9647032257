/* gen_gpu: the GPU kernel of the general search (gen_gpu.cu) behind a
 * plain host function, and the "gpu" backend of the general search
 * (gen_gpu_search.cpp), which keeps the run's record and data on the
 * device. */
#ifndef SLABFIT_GEN_GPU_H
#define SLABFIT_GEN_GPU_H

#include "backend/gen_search.h"
#include "model/medium.h"
#include "model/sim_def.h"

#define GEN_GPU_BLOCK 128

/* err_gpu[n] = gen_error of candidate n < N for the request v, as
 * numBlocks blocks of GEN_GPU_BLOCK threads on stream 0; every pointer
 * (those inside aux and v included) is a device pointer.  Returns the
 * runtime's launch result (0 on success); the caller synchronises. */
int gen_launch(Uint numBlocks, const sim_def* sim_gpu, gen_aux_view aux, const Cplx* S21_gpu, gen_req_view v,
               Real* err_gpu, Uint N);

extern const gen_backend_def gen_gpu_backend;

#endif
