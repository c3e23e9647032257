/* eps_fast_bound: the lower bound of the float error over a box of
 * candidates that the fast backend's pruned searches skip boxes by (the
 * derivation is at the top of eps_fast_bound.cpp). */
#ifndef SLABFIT_EPS_FAST_BOUND_H
#define SLABFIT_EPS_FAST_BOUND_H

#include "model/sim_def.h"

/* A disk of the complex plane: every value one step of the model can take
 * over a box of candidates lies inside it. */
typedef struct {
  double re, im; /* centre */
  double r;      /* radius, >= 0 */
} disk_def;

/* What a bound reads of one search (as the fast search's own record). */
typedef struct {
  const sim_def* sim;
  const Cplx* S;                            /* measured spectrum */
  Uint f1i, f2i;                            /* global search: its range, both included */
  const Cplx* eps_r_in;                     /* refinement: the node values */
  Uint band_idx1, band_idx2, band_idx_mod;  /* refinement: window and node */
  Bool guide;                               /* the TE10 model */
  Real scale_a;                             /* refinement: the held amplitude factor, else 1 */
  const Real* gn;                           /* spreading factors of the first n_gn paths */
  Uint n_gn;
} bound_ctx_def;

/* A lower bound (>= 0) of the float error of every candidate with its
 * value in disk e whose error is not NaN: eps_bound1 for the global search
 * over f1i..f2i (unscaled), eps_bound2 for a refinement search.  Once the
 * bound is above stop its forming ends (the value returned is then still a
 * lower bound, above stop). */
double eps_bound1(const bound_ctx_def* c, disk_def e, double stop);
double eps_bound2(const bound_ctx_def* c, disk_def e, double stop);

#endif
