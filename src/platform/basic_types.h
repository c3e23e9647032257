/* basic_types: the scalar and complex types every module shares.
 *
 * All stored values are single precision.  Cplx is Thrust's complex<float>
 * so that the host and the device run the same square root, division and
 * exponential algorithms (the host results are defined to the bit by them). */
#ifndef SLABFIT_BASIC_TYPES_H
#define SLABFIT_BASIC_TYPES_H

#include <stdint.h>
#include <thrust/complex.h>

typedef float Real;                   /* 32-bit IEEE float */
typedef thrust::complex<float> Cplx;  /* real part first, 8 bytes */
typedef uint32_t Uint;
typedef uint32_t U32;
typedef int32_t Int;
typedef int32_t S32;
typedef int32_t Bool;                 /* nonzero is true */

#endif
