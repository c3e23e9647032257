/* gen_gpu: the GPU kernel of the general search.
 *
 * One kernel thread per candidate, calling the very functions the CPU
 * backends call (gen_error of model/medium.h, EPS_HD): the material, the
 * slab's S21 and S11 and the error sum.  Compiled by nvcc for the CUDA
 * backend (device code contracts products and sums into fused
 * multiply-adds, and its mathematics library is the device's), so the
 * errors agree with the reference's to within single-precision rounding;
 * compiled by the host compiler for the emulation (gen_gpu_host.cpp). */
#include "backend/gen_gpu.h"

#include "model/medium.h"
#include "platform/gpu_launch.h"

namespace {

__global__ void gen_k(const sim_def* sim, gen_aux_view aux, const Cplx* S21, gen_req_view v, Real* err,
                      Uint N) {
  const Uint n = blockIdx.x * blockDim.x + threadIdx.x;
  if (n < N) err[n] = gen_error(sim, &aux, S21, &v, n);
}

}  // namespace

int gen_launch(Uint numBlocks, const sim_def* sim_gpu, gen_aux_view aux, const Cplx* S21_gpu, gen_req_view v,
               Real* err_gpu, Uint N) {
  return gpu_launch(gen_k, numBlocks, GEN_GPU_BLOCK, sim_gpu, aux, S21_gpu, v, err_gpu, N);
}
