/* gpu_emu: the error codes of the host emulation of the GPU runtime, for
 * the tests of GPU mode's failure paths.
 *
 * Device memory is ordinary host memory, copies are memcpy, a launch runs
 * the grid on the shared helper threads (gpu_launch.h, pool.h), and every
 * allocation consults the fault hook.  Copies, launches and synchronisation
 * can be made to fail on request as well (fault.h). */
#ifndef SLABFIT_GPU_EMU_H
#define SLABFIT_GPU_EMU_H

#include "platform/fault.h"

/* Error codes, with the texts gpu_error_string gives them. */
#define GPU_EMU_ERR_COPY 1     /* "invalid argument" */
#define GPU_EMU_ERR_ALLOC 2    /* "out of memory" */
#define GPU_EMU_ERR_CONFIG 9   /* "invalid configuration argument" */
#define GPU_EMU_ERR_NO_DEVICE 100 /* "no CUDA-capable device is detected" */
#define GPU_EMU_ERR_LAUNCH 719 /* "unspecified launch failure" */

#endif
