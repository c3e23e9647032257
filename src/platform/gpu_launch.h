/* gpu_launch: what device code needs from its compiler, on both backends,
 * and the one way the host launches a kernel.
 *
 * Included by the kernel source (backend/eps_gpu.cu) only.  Under nvcc the
 * real keywords and built-in index variables are there, and gpu_launch is
 * the <<<>>> launch on stream 0.  Under the host emulation the same source
 * is compiled by the host C++ compiler: the function-space keywords become
 * attributes or nothing, the four built-in index variables (whose x
 * components the kernels use) are per-thread variables that the emulated
 * launch sets before it calls each kernel thread, and gpu_launch runs the
 * grid on the host. */
#ifndef SLABFIT_GPU_LAUNCH_H
#define SLABFIT_GPU_LAUNCH_H

#include "platform/basic_types.h"

#if defined(__CUDACC__)

#include <cuda_runtime.h>

/* Launches kernel on a grid of grid_x blocks of block_x threads, no dynamic
 * shared memory, stream 0.  Returns the runtime's launch result (0 on
 * success), which belongs to this launch alone. */
template <class... Params, class... Args>
int gpu_launch(void (*kernel)(Params...), Uint grid_x, Uint block_x, Args... args) {
  (void)cudaGetLastError();
  kernel<<<grid_x, block_x, 0, 0>>>(args...);
  return (int)cudaGetLastError();
}

#else /* host emulation */

#include <tuple>

/* Only defined where no CUDA header has defined them (a toolkit's Thrust may
 * define the function-space keywords for host-only builds). */
#ifndef __global__
/* A kernel is an ordinary host function here: every helper is inlined into
 * it, and with GCC on x86-64 it is also built for processors with FMA
 * instructions (chosen when the program loads), on which its fmaf calls
 * become single instructions (clang does not combine the two attributes).
 * fmaf is correctly rounded either way, so the results are the same bits. */
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define __global__ __attribute__((target_clones("fma", "default"), flatten))
#elif defined(__GNUC__)
#define __global__ __attribute__((flatten))
#else
#define __global__
#endif
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif

/* A grid or block shape, or a position in one: x, y and z counts. */
struct gpu_emu_dim3 {
  Uint x, y, z;
};

/* The built-in index variables of the kernel thread that the calling host
 * thread is running, set by the emulated launch before it calls it.  Inline
 * and constant-initialised, so every unit reads them directly, with no
 * thread-local initialisation call in the kernels. */
inline thread_local gpu_emu_dim3 threadIdx{}, blockIdx{}, blockDim{}, gridDim{};

/* Runs a one-dimensional grid of grid_x blocks of block_x threads: for every
 * block and every thread in it, sets the index variables and calls
 * thread_body(ctx) once.  Blocks are spread over the shared helper threads
 * (gpu_set_host_threads); the threads of one block run one after another on
 * one worker, which is a valid schedule for kernels that neither share
 * memory nor synchronise.  Returns when the whole grid has run: 0, or the
 * launch error (a bad configuration, no memory to start a helper thread,
 * or an injected fault, in which case nothing runs). */
int gpu_emu_launch_grid(Uint grid_x, Uint block_x, void (*thread_body)(void* ctx), void* ctx);

template <class... Params, class... Args>
int gpu_launch(void (*kernel)(Params...), Uint grid_x, Uint block_x, Args... args) {
  struct call_def {
    void (*kernel)(Params...);
    std::tuple<Args...> args;
  } call{kernel, std::tuple<Args...>(args...)};
  return gpu_emu_launch_grid(
      grid_x, block_x, [](void* p) {
        const call_def* c = (const call_def*)p;
        std::apply(c->kernel, c->args);
      },
      &call);
}

#endif /* __CUDACC__ */

#endif
