/* The general search's GPU kernel compiled by the host compiler, for the
 * host emulation of the runtime: one kernel source for both backends. */
#include "backend/gen_gpu.cu"
