/* eps_fast_bound: the lower bound of the float error over a box of
 * candidates that the fast backend's pruned searches skip boxes by (the
 * derivation is at the top of eps_fast_bound.cpp). */
#ifndef SLABFIT_EPS_FAST_BOUND_H
#define SLABFIT_EPS_FAST_BOUND_H

#include <stdint.h>

#include "model/sim_def.h"

/* A disk of the complex plane: every value one step of the model can take
 * over a box of candidates lies inside it. */
typedef struct {
  double re, im; /* centre */
  double r;      /* radius, >= 0 */
} disk_def;

/* Frequencies whose round trips are followed side by side: the trips of
 * one frequency are a dependent chain, those of different ones are not. */
#define BND_BLOCK 16

/* The rounding allowances of the bound's disk arithmetic (derived at the
 * top of eps_fast_bound.cpp). */
static const double BND_U = 0x1p-24 * (1.0 + 0x1p-20); /* float unit roundoff, with the double's share */
static const double BND_GROW = 1.0 + 0x1p-45;          /* a radius's own double rounding */
static const double BND_TINY = 0x1p-140;               /* an underflowing result's allowance */

/* The round trips of a block of frequencies, one lane each, as arrays so
 * that one trip of every lane runs in vector registers. */
typedef struct alignas(64) {
  double pr[BND_BLOCK], pi[BND_BLOCK], prr[BND_BLOCK];  /* the current path's disk */
  double sr[BND_BLOCK], si[BND_BLOCK], srr[BND_BLOCK];  /* the sum's disk */
  double rr[BND_BLOCK], ri[BND_BLOCK], rrr[BND_BLOCK];  /* the round trip rho's disk */
  double rm[BND_BLOCK];                                 /* |rho.centre|, an upper bound */
  double trip[BND_BLOCK]; /* one trip's rounding per |x0| */
  double gt2[BND_BLOCK];  /* (|G0| |T0|)^2 over the disks, a bound of |rho| */
  /* The second enclosure (see bnd_flush): the float roundings alone of the
   * path and of the sum, and the exact sum of rho^k in the value channel. */
  double rp[BND_BLOCK], rs[BND_BLOCK];
  double qr[BND_BLOCK], qi[BND_BLOCK], qrb[BND_BLOCK];
  double wr[BND_BLOCK], wi[BND_BLOCK], wrb[BND_BLOCK];
  /* For the exit: the factor 1 - G0, the faces' G0 and T0, the measured
   * value; ok 1 where the frequency has a bound, 0 where its term is 0. */
  double br[BND_BLOCK], bi[BND_BLOCK], brr[BND_BLOCK];
  double Gr[BND_BLOCK], Gi[BND_BLOCK], Grr[BND_BLOCK];
  double Tr[BND_BLOCK], Ti[BND_BLOCK], Trr[BND_BLOCK];
  double Sr[BND_BLOCK], Si[BND_BLOCK];
  double ok[BND_BLOCK];
} bnd_trips_def;

/* The faces of a block of frequencies, one lane each: in, the eps disk
 * and (TE10) q = (fc/f)^2 and the empty guide's index n0; out, the index
 * n and G0 as disks, ok all ones where both are bounded, else 0. */
typedef struct alignas(64) {
  double er[BND_BLOCK], ei[BND_BLOCK], err[BND_BLOCK];
  double q[BND_BLOCK], n0[BND_BLOCK];
  double nr[BND_BLOCK], ni[BND_BLOCK], nrr[BND_BLOCK];
  double Gr[BND_BLOCK], Gi[BND_BLOCK], Grr[BND_BLOCK];
  uint64_t ok[BND_BLOCK];
} bnd_faces_def;
typedef void (*bnd_faces_fn)(bnd_faces_def* f, Bool guide);

/* The direct pass and the round trip's disk rho of every lane from G0
 * (fc) and T0 (t's Tr, Ti, Trr, ok 1 where both are bounded): the trips'
 * starting values into t, zeros where ok is 0; g the spreading factor of
 * the direct pass. */
typedef void (*bnd_start_fn)(bnd_trips_def* t, const bnd_faces_def* fc, double g);

/* One round trip k (spreading factor g) of every lane of t: written once
 * in eps_fast_bound_trip.inc, compiled in each of the fast backend's
 * kernel sets. */
typedef void (*bnd_trip_fn)(bnd_trips_def* t, double g);
/* After the trips: each lane's term of the bound into term (0 without
 * one); sa the held amplitude factor, 1 without one. */
typedef void (*bnd_exit_fn)(const bnd_trips_def* t, double sa, double* term);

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
  bnd_trip_fn trip;                         /* the kernel set's round trip */
  bnd_exit_fn exit;                         /* and its exit */
  bnd_faces_fn faces;                       /* and the faces */
  bnd_start_fn start;                       /* and the trips' start */
} bound_ctx_def;

/* A lower bound (>= 0) of the float error of every candidate with its
 * value in disk e whose error is not NaN: eps_bound1 for the global search
 * over f1i..f2i (unscaled), eps_bound2 for a refinement search.  Once the
 * bound is above stop its forming ends (the value returned is then still a
 * lower bound, above stop). */
double eps_bound1(const bound_ctx_def* c, disk_def e, double stop);
double eps_bound2(const bound_ctx_def* c, disk_def e, double stop);

#endif
