/* gpu_rt: the GPU runtime services the program uses, under names of its own.
 *
 * Two backends provide them: the CUDA runtime (gpu_rt_cuda.cpp, linked
 * statically) and a host emulation (gpu_emu.cpp) that runs anywhere and in
 * the tests.  Every call returns 0 on success or the backend's error code;
 * gpu_error_string turns a code into the backend's text. */
#ifndef SLABFIT_GPU_RT_H
#define SLABFIT_GPU_RT_H

#include <stddef.h>

#include "platform/basic_types.h"

int gpu_malloc_host(void** ptr, size_t size); /* page-locked host memory */
int gpu_free_host(void* ptr);
int gpu_malloc(void** ptr, size_t size);      /* device memory */
int gpu_free(void* ptr);
int gpu_copy_to_device(void* dst, const void* src, size_t size);
int gpu_copy_to_host(void* dst, const void* src, size_t size);
int gpu_synchronize(void);
const char* gpu_error_string(int err);

/* Host threads the runtime may use for work of its own (0 = every hardware
 * thread this process may run on): the emulation runs the blocks of a
 * launch on them; the CUDA runtime has no such work and ignores it. */
void gpu_set_host_threads(unsigned n);

/* The backend's name as the build reports it: "CUDA" or "host emulation". */
const char* gpu_backend_name(void);

/* Whether the runtime has a device to run on: 0 when it reports no device,
 * no driver, or a driver too old for it (the machine cannot run GPU mode at
 * all; an allocation refused then is no memory fault), else nonzero.  Asks
 * for no memory.  The emulation always has its device (unless a test takes
 * it away, fault.h). */
Bool gpu_device_present(void);

#endif
