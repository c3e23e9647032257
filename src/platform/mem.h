/* mem: host buffers in the mode of the run.
 *
 * In GPU mode host buffers are page-locked (so copies to and from the device
 * run at full speed); otherwise they come from the heap.  A buffer is
 * released in the mode that allocated it.  Every allocation of a run passes
 * through here, which is also where tests make one fail on purpose. */
#ifndef SLABFIT_MEM_H
#define SLABFIT_MEM_H

#include <stddef.h>

#include "platform/basic_types.h"
#include "platform/fault.h" /* the allocation fault hook every allocation consults */

/* Stores a buffer of size bytes in *ptr: cudaMallocHost when use_gpu is
 * nonzero, else malloc.  Returns nonzero on success; on failure *ptr is
 * null. */
Bool mallocHost(void** ptr, size_t size, Bool use_gpu);

/* The message for a failed host allocation of a run: msg, except in GPU
 * mode on a machine whose GPU runtime has no device or driver at all, where
 * "No CUDA device is available.\n" says what is missing (page-locked memory
 * is the first thing such a runtime refuses). */
const char* mem_failed_message(Bool use_gpu, const char* msg);

/* Releases a buffer from mallocHost in the same mode; null is ignored. */
void freeHost(void* ptr, Bool use_gpu);

/* Device buffer of size bytes in *ptr (cudaMalloc).  Returns nonzero when
 * the pointer is set; on failure *ptr is null. */
Bool mallocDevice(void** ptr, size_t size);

#endif
