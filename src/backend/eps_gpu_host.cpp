/* The GPU kernels compiled by the host compiler, for the host emulation of
 * the runtime (platform/gpu_emu.cpp): one kernel source for both backends. */
#include "backend/eps_gpu.cu"
