/* eps_gpu: GPU search kernels (placeholder until the kernels land). */
#include "eps_gpu.h"

#include "gpu_emu.h"

int eps_launch_k1(Uint, const sim_def*, const Cplx*, Uint, Uint, Real*, Uint) {
  return GPU_EMU_ERR_LAUNCH;
}

int eps_launch_k2(Uint, const sim_def*, const Cplx*, const Cplx*, Uint, Uint, Uint, Real*, Uint) {
  return GPU_EMU_ERR_LAUNCH;
}
