/* eps_const: the physical constants of the slab model, defined once for the
 * reference evaluation, the fast CPU path and the GPU kernels, which must
 * all use the very same single- and double-precision values. */
#ifndef SLABFIT_EPS_CONST_H
#define SLABFIT_EPS_CONST_H

#include "platform/basic_types.h"

constexpr Real eps_c0 = 2.998e8f;                /* speed of light, m/s */
constexpr double eps_two_pi = 6.283185307179586; /* 2 pi, in double */
constexpr Real eps_eta0 = 376.7f;                /* free-space wave impedance, ohm (real) */

#endif
