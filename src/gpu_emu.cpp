/* gpu_emu: host emulation of the GPU runtime services (see gpu_rt.h). */
#include "gpu_emu.h"

#include <stdlib.h>
#include <string.h>

#include "gpu_rt.h"
#include "mem.h"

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

int gpu_copy_to_device(void* dst, const void* src, size_t size) {
  if (gpu_emu_fault_now(gpu_emu_copy_to_device)) return GPU_EMU_ERR_COPY;
  memcpy(dst, src, size);
  return 0;
}

int gpu_copy_to_host(void* dst, const void* src, size_t size) {
  if (gpu_emu_fault_now(gpu_emu_copy_to_host)) return GPU_EMU_ERR_COPY;
  memcpy(dst, src, size);
  return 0;
}

int gpu_synchronize(void) { return gpu_emu_fault_now(gpu_emu_sync) ? GPU_EMU_ERR_LAUNCH : 0; }

const char* gpu_error_string(int err) {
  switch (err) {
    case 0: return "no error";
    case GPU_EMU_ERR_COPY: return "invalid argument";
    case GPU_EMU_ERR_ALLOC: return "out of memory";
    case GPU_EMU_ERR_LAUNCH: return "unspecified launch failure";
    default: return "unknown error";
  }
}

const char* gpu_backend_name(void) { return "host emulation"; }
