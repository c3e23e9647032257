/* gpu_emu: controls of the host emulation of the GPU runtime, for tests.
 *
 * Device memory is ordinary host memory, copies are memcpy, a launch runs
 * the grid on the host's threads (gpu_launch.h), and every allocation
 * consults the fault hook of mem.h.  Copies, launches and synchronisation
 * can be made to fail on request as well. */
#ifndef SLABFIT_GPU_EMU_H
#define SLABFIT_GPU_EMU_H

enum gpu_emu_op { gpu_emu_copy_to_device, gpu_emu_copy_to_host, gpu_emu_launch, gpu_emu_sync };

/* The n-th call of op from now on (1 = the next) fails; 0 switches off. */
void gpu_emu_fail_nth(gpu_emu_op op, long n);

/* Error codes, with the texts gpu_error_string gives them. */
#define GPU_EMU_ERR_COPY 1     /* "invalid argument" */
#define GPU_EMU_ERR_ALLOC 2    /* "out of memory" */
#define GPU_EMU_ERR_CONFIG 9   /* "invalid configuration argument" */
#define GPU_EMU_ERR_LAUNCH 719 /* "unspecified launch failure" */

/* Consulted by the emulated operations: nonzero when this call fails. */
int gpu_emu_fault_now(gpu_emu_op op);

/* Host threads that run the blocks of a launch: n, or every hardware thread
 * for 0 (the default).  Results do not depend on it: each candidate is
 * computed whole by one kernel thread. */
void gpu_emu_set_workers(unsigned n);

#endif
