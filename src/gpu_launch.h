/* gpu_launch: what device code needs from its compiler, on both backends.
 *
 * Included by the kernel source (eps_gpu.cu) only.  Under nvcc the real
 * keywords, built-in index variables and the <<<>>> launch are there and
 * this header adds nothing but the runtime's declarations.  Under the host
 * emulation the same source is compiled by the host C++ compiler: the
 * function-space keywords become nothing, the four built-in index variables
 * (x components are what the kernels use) are read from the emulated launch,
 * which sets them before it calls a kernel thread, and a launch is a call of
 * gpu_emu_launch_grid.  Include it after every other header: on the
 * emulation the index variables' names are macros. */
#ifndef SLABFIT_GPU_LAUNCH_H
#define SLABFIT_GPU_LAUNCH_H

#include "basic_types.h"

#if defined(__CUDACC__)

#include <cuda_runtime.h>

#define GPU_EMU_KERNEL

#else /* host emulation */

#include <functional>

/* Only defined where no CUDA header has defined them (the toolkit's Thrust
 * pulls parts of the runtime headers into host-only builds). */
#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif

/* Attributes of a kernel on the emulation, where it is an ordinary host
 * function: every helper is inlined into it, and with GCC on x86-64 it is
 * also built for processors with FMA instructions (chosen when the program
 * loads), on which its fmaf calls become single instructions (clang does not
 * combine the two attributes).  fmaf is correctly rounded either way, so the
 * results are the same bits. */
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define GPU_EMU_KERNEL __attribute__((target_clones("fma", "default"), flatten))
#elif defined(__GNUC__)
#define GPU_EMU_KERNEL __attribute__((flatten))
#else
#define GPU_EMU_KERNEL
#endif

/* A grid or block shape, or a position in one: x, y and z counts. */
struct gpu_emu_dim3 {
  Uint x, y, z;
};

/* The built-in index variables of the kernel thread that the calling host
 * thread is running: set by the emulated launch before it calls that kernel
 * thread.  Kernel code reads them under their usual names. */
struct gpu_emu_thread_index {
  gpu_emu_dim3 thread_idx, block_idx, block_dim, grid_dim;
};
const gpu_emu_thread_index& gpu_emu_index(void);
#define threadIdx (gpu_emu_index().thread_idx)
#define blockIdx (gpu_emu_index().block_idx)
#define blockDim (gpu_emu_index().block_dim)
#define gridDim (gpu_emu_index().grid_dim)

/* Runs a one-dimensional grid of grid_x blocks of block_x threads: for every
 * block and every thread in it, sets the index variables and calls
 * thread_body once.  Blocks are spread over the host's hardware threads (see
 * gpu_emu_set_workers); the threads of one block run one after another on
 * one worker, which is a valid schedule for kernels that neither share
 * memory nor synchronise.  Returns when the whole grid has run: 0, or the
 * launch error (a bad configuration, or an injected fault, in which case
 * nothing runs). */
int gpu_emu_launch_grid(Uint grid_x, Uint block_x, const std::function<void()>& thread_body);

#endif /* __CUDACC__ */

#endif
