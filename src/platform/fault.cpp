/* fault: failures on request (see fault.h). */
#include "platform/fault.h"

#if defined(SLABFIT_TEST_HOOKS)

static long fail_at = 0;  /* allocation number that fails, 0 = none */
static long alloc_no = 0; /* allocations since mem_fail_nth */

void mem_fail_nth(long n) {
  fail_at = n;
  alloc_no = 0;
}

long mem_alloc_count(void) { return alloc_no; }

// The count advances even with nothing armed, and the equality test makes a fault fire once: after
// mem_fail_nth(2) three calls return 0, 1, 0.
Bool mem_fault_now(void) {
  alloc_no++;
  return fail_at != 0 && alloc_no == fail_at;
}

// Indexed directly by the gpu_emu_op value, so a fifth operation needs both arrays enlarged.
static long op_fail_at[4];
static long op_calls[4];

void gpu_emu_fail_nth(gpu_emu_op op, long n) {
  op_fail_at[op] = n;
  op_calls[op] = 0;
}

int gpu_emu_fault_now(gpu_emu_op op) {
  op_calls[op]++;
  return op_fail_at[op] != 0 && op_calls[op] == op_fail_at[op];
}

// Not counted like the faults above: it holds until gpu_emu_no_device(0).
static Bool no_device = 0;

void gpu_emu_no_device(Bool on) { no_device = on; }
Bool gpu_emu_no_device_now(void) { return no_device; }

#else

// The same signatures without state, so callers need no conditional code of their own.
void mem_fail_nth(long) {}
long mem_alloc_count(void) { return 0; }
Bool mem_fault_now(void) { return 0; }
void gpu_emu_fail_nth(gpu_emu_op, long) {}
int gpu_emu_fault_now(gpu_emu_op) { return 0; }
void gpu_emu_no_device(Bool) {}
Bool gpu_emu_no_device_now(void) { return 0; }

#endif
