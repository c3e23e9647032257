/* gpu_emu: host emulation of the GPU runtime services (see gpu_rt.h) and of
 * kernel launches (see gpu_launch.h).
 *
 * The emulated device is the host: device memory comes from the heap, a
 * copy is memcpy and a kernel is an ordinary function called once per
 * kernel thread.  A launch runs the whole grid before it returns, so the
 * device is idle whenever the host looks at it and synchronisation has
 * nothing left to wait for; only its result (and an injected fault) is
 * emulated. */
#include "gpu_emu.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "gpu_launch.h"
#include "gpu_rt.h"
#include "mem.h"

/* ---------------------------------------------------------- fault hooks */

static long fail_at[4];
static long calls[4];

void gpu_emu_fail_nth(gpu_emu_op op, long n) {
  fail_at[op] = n;
  calls[op] = 0;
}

int gpu_emu_fault_now(gpu_emu_op op) {
  calls[op]++;
  return fail_at[op] != 0 && calls[op] == fail_at[op];
}

/* ----------------------------------------------------- memory and copies */

static int emu_alloc(void** ptr, size_t size) {
  *ptr = NULL;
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
    case GPU_EMU_ERR_LAUNCH: return "unspecified launch failure";
    default: return "unknown error";
  }
}

const char* gpu_backend_name(void) { return "host emulation"; }

/* -------------------------------------------------------------- launches */

/* Each host worker runs one kernel thread at a time: these are its indices. */
static thread_local gpu_emu_thread_index current;

const gpu_emu_thread_index& gpu_emu_index(void) { return current; }

static unsigned workers_wanted = 0; /* 0: every hardware thread */

void gpu_emu_set_workers(unsigned n) { workers_wanted = n; }

/* The largest block a device accepts. */
static const Uint max_block = 1024;

int gpu_emu_launch_grid(Uint grid_x, Uint block_x, const std::function<void()>& thread_body) {
  if (gpu_emu_fault_now(gpu_emu_launch)) return GPU_EMU_ERR_LAUNCH;
  if (grid_x == 0 || block_x == 0 || block_x > max_block) return GPU_EMU_ERR_CONFIG;

  unsigned n_workers = workers_wanted ? workers_wanted : std::thread::hardware_concurrency();
  if (n_workers == 0) n_workers = 1;
  if (n_workers > grid_x) n_workers = grid_x;

  /* Workers take the next unclaimed block until none is left, so a slow
   * worker delays no other; which worker runs a block changes nothing,
   * since every kernel thread writes only its own candidates. */
  std::atomic<uint64_t> next_block(0); /* 64 bits: claims past the end never wrap */
  auto worker = [&]() {
    current.grid_dim = gpu_emu_dim3{grid_x, 1, 1};
    current.block_dim = gpu_emu_dim3{block_x, 1, 1};
    for (;;) {
      const uint64_t b = next_block.fetch_add(1, std::memory_order_relaxed);
      if (b >= grid_x) break;
      current.block_idx = gpu_emu_dim3{(Uint)b, 0, 0};
      for (Uint t = 0; t < block_x; t++) {
        current.thread_idx = gpu_emu_dim3{t, 0, 0};
        thread_body();
      }
    }
  };

  std::vector<std::thread> pool;
  for (unsigned w = 1; w < n_workers; w++) {
    /* Without a further thread the calling thread runs what is left. */
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  worker();
  for (std::thread& t : pool) t.join();
  return 0;
}
