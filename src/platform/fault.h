/* fault: failures on request, for the tests of the failure paths.
 *
 * Every allocation of a run (host or device, real runtime or emulated)
 * asks fault_alloc_now() first, and the emulated GPU operations ask
 * fault_gpu_op_now(); a test arms the n-th of them to fail.  The hooks are
 * compiled in only where SLABFIT_TEST_HOOKS is defined (builds with tests);
 * elsewhere the queries are constant 0 and the arming functions do
 * nothing. */
#ifndef SLABFIT_FAULT_H
#define SLABFIT_FAULT_H

#include "platform/basic_types.h"

/* The n-th allocation from now on (1 = the next one) fails, whether host or
 * device; 0 switches it off.  mem_alloc_count counts the allocations asked
 * for since the last mem_fail_nth call. */
void mem_fail_nth(long n);
long mem_alloc_count(void);

/* Consulted by every allocation: nonzero when this one is to fail. */
Bool mem_fault_now(void);

/* The emulated GPU operations that can be made to fail. */
enum gpu_emu_op { gpu_emu_copy_to_device, gpu_emu_copy_to_host, gpu_emu_launch, gpu_emu_sync };

/* The n-th call of op from now on (1 = the next) fails; 0 switches off. */
void gpu_emu_fail_nth(gpu_emu_op op, long n);

/* Consulted by the emulated operations: nonzero when this call fails. */
int gpu_emu_fault_now(gpu_emu_op op);

/* A machine without a GPU: while on, the emulated runtime reports no
 * device, and every allocation it is asked for fails with that error, as
 * the CUDA runtime's do without a device or driver. */
void gpu_emu_no_device(Bool on);
Bool gpu_emu_no_device_now(void);

#endif
