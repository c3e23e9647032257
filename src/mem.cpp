/* mem: host buffers in the mode of the run (see mem.h). */
#include "mem.h"

#include <stdlib.h>

#include "gpu_rt.h"

static long fail_at = 0;  /* allocation number that fails, 0 = none */
static long alloc_no = 0; /* allocations since mem_fail_nth */

void mem_fail_nth(long n) {
  fail_at = n;
  alloc_no = 0;
}

long mem_alloc_count(void) { return alloc_no; }

Bool mem_fault_now(void) {
  alloc_no++;
  return fail_at != 0 && alloc_no == fail_at;
}

Bool mallocHost(void** ptr, size_t size, Bool use_gpu) {
  *ptr = NULL;
  if (use_gpu) {
    /* The emulated runtime consults the fault hook itself. */
#if defined(SLABFIT_CUDA)
    if (mem_fault_now()) return 0;
#endif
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
#if defined(SLABFIT_CUDA)
  if (mem_fault_now()) return 0;
#endif
  /* The runtime's result is not trusted alone: a pointer still null after
   * the call is a failure too. */
  if (gpu_malloc(ptr, size) != 0) *ptr = NULL;
  return *ptr != NULL;
}

void freeHost(void* ptr, Bool use_gpu) {
  if (!ptr) return;
  if (use_gpu)
    gpu_free_host(ptr);
  else
    free(ptr);
}
