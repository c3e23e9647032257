/* mem: host buffers in the mode of the run (see mem.h). */
#include "platform/mem.h"

#include <stdlib.h>

#include "platform/gpu_rt.h"

Bool mallocHost(void** ptr, size_t size, Bool use_gpu) {
  *ptr = NULL;
  if (use_gpu) {
    /* The runtime (real or emulated) consults the fault hook itself. */
    if (gpu_malloc_host(ptr, size) != 0) {
      *ptr = NULL;
      return 0;
    }
    return 1;
  }
  if (mem_fault_now()) return 0;
  /* malloc(0) may give null; ask for one byte so an empty buffer is valid. */
  *ptr = malloc(size ? size : 1);
  return *ptr != NULL;
}

Bool mallocDevice(void** ptr, size_t size) {
  *ptr = NULL;
  /* The runtime's result is not trusted alone: a pointer still null after
   * the call is a failure too. */
  if (gpu_malloc(ptr, size) != 0) *ptr = NULL;
  return *ptr != NULL;
}

const char* mem_failed_message(Bool use_gpu, const char* msg) {
  return use_gpu && !gpu_device_present() ? "No CUDA device is available.\n" : msg;
}

void freeHost(void* ptr, Bool use_gpu) {
  if (!ptr) return;
  if (use_gpu)
    gpu_free_host(ptr);
  else
    free(ptr);
}
