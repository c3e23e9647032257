/* gpu_emu: host emulation of the GPU runtime services (see gpu_rt.h) and of
 * kernel launches (see gpu_launch.h).
 *
 * The emulated device is the host: device memory comes from the heap, a
 * copy is memcpy and a kernel is an ordinary function called once per
 * kernel thread.  A launch runs the whole grid before it returns, so the
 * device is idle whenever the host looks at it and synchronisation has
 * nothing left to wait for; only its result (and an injected fault) is
 * emulated.  A cancelled fit (cancel.h) stops a launch between blocks, as
 * the pool stops any job; the fit driver then discards its errors. */
#include "platform/gpu_emu.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/gpu_launch.h"
#include "platform/gpu_rt.h"
#include "platform/pool.h"

/* ----------------------------------------------------- memory and copies */

static int emu_alloc(void** ptr, size_t size) {
  *ptr = NULL;
  if (gpu_emu_no_device_now()) return GPU_EMU_ERR_NO_DEVICE;
  if (mem_fault_now() || !(*ptr = malloc(size ? size : 1))) return GPU_EMU_ERR_ALLOC;
  return 0;
}

int gpu_malloc_host(void** ptr, size_t size) { return emu_alloc(ptr, size); }
int gpu_malloc(void** ptr, size_t size) { return emu_alloc(ptr, size); }

int gpu_free_host(void* ptr) {
  free(ptr);
  return 0;
}

int gpu_free(void* ptr) {
  free(ptr);
  return 0;
}

static int emu_copy(gpu_emu_op op, void* dst, const void* src, size_t size) {
  if (gpu_emu_fault_now(op)) return GPU_EMU_ERR_COPY;
  if (size == 0) return 0;
  if (!dst || !src) return GPU_EMU_ERR_COPY; /* the runtime refuses null too */
  memcpy(dst, src, size);
  return 0;
}

int gpu_copy_to_device(void* dst, const void* src, size_t size) {
  return emu_copy(gpu_emu_copy_to_device, dst, src, size);
}

int gpu_copy_to_host(void* dst, const void* src, size_t size) {
  return emu_copy(gpu_emu_copy_to_host, dst, src, size);
}

int gpu_synchronize(void) { return gpu_emu_fault_now(gpu_emu_sync) ? GPU_EMU_ERR_LAUNCH : 0; }

const char* gpu_error_string(int err) {
  switch (err) {
    case 0: return "no error";
    case GPU_EMU_ERR_COPY: return "invalid argument";
    case GPU_EMU_ERR_ALLOC: return "out of memory";
    case GPU_EMU_ERR_CONFIG: return "invalid configuration argument";
    case GPU_EMU_ERR_NO_DEVICE: return "no CUDA-capable device is detected";
    case GPU_EMU_ERR_LAUNCH: return "unspecified launch failure";
    default: return "unknown error";
  }
}

const char* gpu_backend_name(void) { return "host emulation"; }

Bool gpu_device_present(void) { return !gpu_emu_no_device_now(); }

static unsigned host_threads = 0; /* 0: every hardware thread */

void gpu_set_host_threads(unsigned n) { host_threads = n; }

/* -------------------------------------------------------------- launches */

/* The largest block a device accepts. */
static const Uint max_block = 1024;

namespace {

struct launch_def {
  Uint grid_x, block_x;
  void (*thread_body)(void*);
  void* ctx;
};

/* One block: its threads one after another, on whichever worker took it;
 * every kernel thread writes only its own candidates. */
void run_block(void* p, Uint, Uint block) {
  const launch_def* l = (const launch_def*)p;
  gridDim = gpu_emu_dim3{l->grid_x, 1, 1};
  blockDim = gpu_emu_dim3{l->block_x, 1, 1};
  blockIdx = gpu_emu_dim3{block, 0, 0};
  for (Uint t = 0; t < l->block_x; t++) {
    threadIdx = gpu_emu_dim3{t, 0, 0};
    l->thread_body(l->ctx);
  }
}

}  // namespace

int gpu_emu_launch_grid(Uint grid_x, Uint block_x, void (*thread_body)(void*), void* ctx) {
  if (gpu_emu_fault_now(gpu_emu_launch)) return GPU_EMU_ERR_LAUNCH;
  if (grid_x == 0 || block_x == 0 || block_x > max_block) return GPU_EMU_ERR_CONFIG;
  launch_def l{grid_x, block_x, thread_body, ctx};
  /* No memory to start a helper thread: a launch that the device refuses
   * for want of resources. */
  return pool_run(pool_threads(host_threads, grid_x), grid_x, run_block, &l) ? 0 : GPU_EMU_ERR_ALLOC;
}
