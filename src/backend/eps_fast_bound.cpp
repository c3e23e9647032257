/* eps_fast_bound: a rigorous lower bound of the float error over a box of
 * candidates, for the pruned searches of the fast backend (see
 * eps_fast_bound.h).  Plain double arithmetic: the bound decides only
 * which candidates are evaluated, never an error's bits.  The per-frequency
 * steps (faces, direct pass, round trips, exit) run over blocks of
 * frequencies in the fast backend's kernel sets (eps_fast_bound_trip.inc,
 * baseline, AVX2 and AVX-512 builds of one source): every lane does the
 * double operations written below, each rounded once (no fused
 * multiply-add, no reassociation), and its guards are masks instead of
 * branches, so the margins below hold lane by lane.  Only the library's
 * exp, expm1 and sincos (bnd_exp) stay here, one frequency at a time.
 *
 * Why it holds.  A box of candidates [i0..i1] x [j0..j1] lies inside a disk
 * <c, rho> of the complex eps plane (the box's middle, half its diagonal).
 * The model is followed step by step in disk arithmetic: each step maps a
 * disk <a, r> that holds every float value the program can have there to a
 * disk that holds every float value of the next step.  The exact image of
 * the input disks,
 *   sum         <a + b, r + s>
 *   product     <a b, |a| s + |b| r + r s>
 *   reciprocal  <conj(a) / (|a|^2 - r^2), r / (|a|^2 - r^2)>       (r < |a|)
 *   square root <sqrt(a), r / sqrt(L)>, L a lower bound of |sqrt z + sqrt a|^2
 *               (principal root; the disk must avoid 0 and the cut along the
 *               negative real axis: then the arguments of z and a differ by
 *               less than pi/2, Re(sqrt(z) conj(sqrt(a))) >= 0 and
 *               |sqrt(z) + sqrt(a)|^2 >= |z| + |a| >= 2 |a| - r (L), while
 *               sqrt(z) - sqrt(a) = (z - a) / (sqrt(z) + sqrt(a)); with the
 *               angle D between z and a, at most asin(r/|a|), the cross term
 *               gives more: 2 sqrt(|z||a|) cos(D/2))
 *   exponential <e^a, |e^a| (e^r - 1)>
 * is widened by that step's own rounding in single precision, K u M with
 * u = 2^-24 and M a bound of |result| over the disk, and by 2^-140 for a
 * result that underflows (a subnormal result is off by at most 2^-150 per
 * component).  K, from the operation sequence the model runs (model/
 * eps_model.cpp, Thrust's complex<float>), per component then as a vector:
 *   float sum, difference        1   (each component rounded once)
 *   real times complex           1
 *   complex product              3   (re = ar br - ai bi: two products and a
 *                                     difference, <= 2.01 u (|ar br| + |ai
 *                                     bi|); the vector of both <= 2.01 sqrt2
 *                                     u |a||b| = 2.85 u |a||b|)
 *   interpolation eps_r wr + eps_l wl   2.01 on |eps_r||wr| + |eps_l||wl|
 *   double step rounded to float 2   (1 + G0 and 1 - G0 paths, beta: the
 *                                     double arithmetic adds 2^-52 to the one
 *                                     float rounding)
 *   square root (Thrust csqrtf)  4   (hypotf and |a| + h: u each, halved by
 *                                     sqrtf, which adds u: t within 2u; b /
 *                                     (2t) within 3u)
 *   division (Thrust cdiv)      12   (scaling both by 1/s: 2u on the
 *                                     quotient; |y'|^2 and its reciprocal
 *                                     4u; the numerator 2.01 sqrt2 u |x'||y'|
 *                                     absolute: 8.9 u |q| in all)
 *   exponential expf cosf/sinf   8   (glibc: expf, cosf, sinf within one ulp,
 *                                     <= 2u of the value, and one product:
 *                                     5.01 u e^x)
 * The disk arithmetic itself runs in double: every centre is off by a few
 * 2^-53 of M and every radius by a few 2^-53 of itself, so u is taken as
 * 2^-24 (1 + 2^-20) (which adds 2^-44 M to every step) and every radius is
 * multiplied by 1 + 2^-45.  Steps whose float form leaves its common case
 * (overflow or underflow guards of csqrtf and cdiv, expf beyond +-80) or
 * whose disk cannot be formed (0 or the cut inside it, a divisor disk
 * reaching half-way to 0) bound nothing: that frequency's term is taken as
 * 0, which is a lower bound of any term.
 *
 * The error of a candidate is the running float sum of h^2, h = hypotf(dr,
 * di), d = S - M in float.  With the model's value inside <Mc, R>,
 * |S - M| >= t = |S - Mc| - R; the float difference is within u of each
 * component, hypotf (double inside, rounded once) within u, h h within u,
 * and every float addition of a term >= 0 within u of its exact sum, so the
 * error is at least sum t^2 (1 - u)^(n + 4) less 2^-148 for each term that
 * underflows.  The bound is that, with (n + 8) u for the powers and the
 * double sum.  It is a lower bound of the error of every candidate of the
 * box whose error is not NaN (a NaN can win nothing and is never counted
 * by what the errors are used for).  A bound is only compared with the
 * search's limit, which never rises: once the partial sum (its terms are
 * >= 0, the factor the whole sum's) is above it, the rest is not formed. */
#include "backend/eps_fast_bound.h"

#include <math.h>

#include "model/eps_const.h"
#include "model/eps_model.h"

static const Real c0 = eps_c0;
static const double two_pi = eps_two_pi;

/* The spreading factor of path n: the search's table, past it computed; 1
 * in a guide. */
static inline Real spread_n(const bound_ctx_def* c, Uint n) {
  return n < c->n_gn ? c->gn[n] : c->guide ? 1.0f : eps_spread(c->sim, n);
}

#include "eps_fast_disk.inc"

/* The complex exponential exp(a), as Thrust forms it from expf, cosf and
 * sinf; 0 outside expf's normal range. */
static inline Bool bnd_exp(disk_def a, disk_def* o) {
  if (!(a.re + a.r < 80.0) || !(a.re - a.r > -80.0) || !(fabs(a.im) < 1e15)) return 0;
  const double e = exp(a.re), er1 = expm1(a.r);
  double sn, cs;
  sincos(a.im, &sn, &cs);
  o->re = e * cs;
  o->im = e * sn;
  /* e^(a.re + r) = e (1 + (e^r - 1)): the largest |T0| over the disk */
  o->r = e * er1 * BND_GROW + 8.0 * BND_U * (e * (1.0 + er1)) * (1.0 + 0x1p-48) + BND_TINY;
  return 1;
}

/* The paths of up to BND_BLOCK frequencies, one entry each. */
typedef struct {
  Uint cnt;
  bnd_trips_def t;         /* the round trips and the exit, lane by lane */
  bnd_faces_def fc;        /* the faces of the frequencies staged */
  Real f[BND_BLOCK];       /* their frequencies */
  Cplx S[BND_BLOCK];       /* and measured values */
} bnd_block_def;

/* Stages one frequency (its eps disk e; TE10: q and n0) for the block's
 * faces. */
static inline void bnd_stage(bnd_block_def* bl, disk_def e, double q, double n0, Real f, Cplx S) {
  const Uint l = bl->cnt++;
  bl->fc.er[l] = e.re;
  bl->fc.ei[l] = e.im;
  bl->fc.err[l] = e.r;
  bl->fc.q[l] = q;
  bl->fc.n0[l] = n0;
  bl->f[l] = f;
  bl->S[l] = S;
}

/* Frequency f's phase and T0 into lane l of the block (ok: its faces n,
 * G0 are bounded): beta, theta and the complex exponential of slab_S21
 * (model/eps_model.cpp); t's ok says whether T0 is bounded too. */
static void bnd_push(const bound_ctx_def* c, bnd_block_def* bl, Uint l, Bool ok, disk_def n, Real f,
                     Cplx S) {
  bl->t.Sr[l] = (double)S.real();
  bl->t.Si[l] = (double)S.imag();
  bl->t.ok[l] = 0.0;
  bl->t.Tr[l] = bl->t.Ti[l] = bl->t.Trr[l] = 0.0;
  if (!ok) return;
  const double w = two_pi * (double)f;
  const double kb = w / (double)c0;
  /* beta = (w n / c0) in double, rounded to float; theta = beta d in float. */
  disk_def beta = {kb * n.re, kb * n.im, 0.0};
  beta.r = kb * n.r * BND_GROW + 2.0 * BND_U * (kb * (bnd_mag(n.re, n.im) + n.r)) + BND_TINY;
  const disk_def th = bnd_scale((double)c->sim->d, beta);
  /* T0 = exp(-j theta) = exp(theta.im - j theta.re) */
  disk_def T0;
  if (!bnd_exp(disk_def{th.im, -th.re, th.r}, &T0)) return;
  bl->t.Tr[l] = T0.re;
  bl->t.Ti[l] = T0.im;
  bl->t.Trr[l] = T0.r;
  bl->t.ok[l] = 1.0;
}

/* The ord round trips of every frequency of the block, then the exit
 * through 1 - G0 in double, the held scale sa, and each term's bound into
 * *sum (the kernel set's bound_trip and bound_exit,
 * eps_fast_bound_trip.inc). */
static void bnd_flush(const bound_ctx_def* c, bnd_block_def* bl, Real sa, double* sum) {
  const Uint cnt = bl->cnt;
  bnd_trips_def* t = &bl->t;
  for (Uint l = 0; l < cnt; l++) {
    const bnd_faces_def* fc = &bl->fc;
    const disk_def n = {fc->nr[l], fc->ni[l], fc->nrr[l]};
    bnd_push(c, bl, l, fc->ok[l] != 0, n, bl->f[l], bl->S[l]);
  }
  /* The kernels run over the whole block; a short last block's idle lanes
   * have no bound and start from zeros (no values of an earlier block
   * decaying there). */
  for (Uint l = cnt; l < BND_BLOCK; l++) t->ok[l] = t->Tr[l] = t->Ti[l] = t->Trr[l] = t->Sr[l] = t->Si[l] = 0.0;
  c->start(t, &bl->fc, (double)spread_n(c, 0));
  const Uint ord = c->sim->ord;
  for (Uint k = 1; k <= ord; k++) c->trip(t, (double)spread_n(c, k));
  double term[BND_BLOCK];
  c->exit(t, (double)sa, term);
  /* In lane order; a lane without a bound adds +0. */
  for (Uint l = 0; l < cnt; l++) *sum += term[l];
  bl->cnt = 0;
}

/* The bound's last step: the terms' sum less the float sum's rounding. */
static inline double bnd_total(double sum, double n_terms) {
  const double b = sum * (1.0 - (n_terms + 8.0) * BND_U) - (n_terms + 2.0) * 0x1p-148;
  return b > 0.0 ? b : 0.0;
}

/* The guide's q and n0 at f, the model's own values (n0 in single
 * precision, as the float model holds it). */
static void guide_q_n0(const sim_def* sim, Real f, double* q, double* n0) {
  Real n0f;
  eps_te10_q_n0(sim, f, q, &n0f);
  *n0 = (double)n0f;
}

/* The faces of the cnt frequencies staged in bl (its idle lanes at 0). */
static inline void bnd_faces(const bound_ctx_def* c, bnd_block_def* bl) {
  bnd_faces_def* fc = &bl->fc;
  for (Uint l = bl->cnt; l < BND_BLOCK; l++) fc->er[l] = fc->ei[l] = fc->err[l] = fc->q[l] = fc->n0[l] = 0.0;
  c->faces(fc, c->guide);
}

double eps_bound1(const bound_ctx_def* c, disk_def e, double stop) {
  const sim_def* sim = c->sim;
  if (c->f2i < c->f1i) return 0.0;
  bnd_block_def bl;
  bl.cnt = 0;
  /* Without a guide the faces are the same at every frequency: formed once
   * (lane 0), then copied to each lane. */
  disk_def n = {0.0, 0.0, 0.0}, G0 = n;
  if (!c->guide) {
    bnd_stage(&bl, e, 0.0, 0.0, 0.0f, Cplx(0.0f, 0.0f));
    bnd_faces(c, &bl);
    bl.cnt = 0;
    if (!bl.fc.ok[0]) return 0.0;
    n = disk_def{bl.fc.nr[0], bl.fc.ni[0], bl.fc.nrr[0]};
    G0 = disk_def{bl.fc.Gr[0], bl.fc.Gi[0], bl.fc.Grr[0]};
  }
  double sum = 0.0;
  const double n_terms = (double)(c->f2i - c->f1i + 1);
  auto faces = [&]() {
    if (c->guide) {
      bnd_faces(c, &bl);
      return;
    }
    for (Uint l = 0; l < bl.cnt; l++) {
      bl.fc.nr[l] = n.re, bl.fc.ni[l] = n.im, bl.fc.nrr[l] = n.r;
      bl.fc.Gr[l] = G0.re, bl.fc.Gi[l] = G0.im, bl.fc.Grr[l] = G0.r;
      bl.fc.ok[l] = ~0ull;
    }
  };
  for (Uint fi = c->f1i;; fi++) {
    const Real f = eps_freq(sim, fi);
    double q = 0.0, n0 = 0.0;
    if (c->guide) guide_q_n0(sim, f, &q, &n0);
    bnd_stage(&bl, e, q, n0, f, c->S[fi]);
    if (bl.cnt == BND_BLOCK) {
      faces();
      bnd_flush(c, &bl, 1.0f, &sum);
      if (bnd_total(sum, n_terms) > stop) break; /* the rest can only add */
    }
    if (fi == c->f2i) break;
  }
  if (bl.cnt) {
    faces();
    bnd_flush(c, &bl, 1.0f, &sum);
  }
  return bnd_total(sum, n_terms);
}

/* A refinement search: node band_idx_mod takes the values of the disk e,
 * each frequency's eps is its interpolation in float. */
double eps_bound2(const bound_ctx_def* c, disk_def e, double stop) {
  const sim_def* sim = c->sim;
  const Real sa = c->scale_a;
  double sum = 0.0, n_terms = 0.0;
  for (Uint i = c->band_idx1; i < c->band_idx2; i++)
    if (sim->band_fi2[i] >= sim->band_fi1[i]) n_terms += (double)(sim->band_fi2[i] - sim->band_fi1[i] + 1);
  bnd_block_def bl;
  bl.cnt = 0;
  const double me = bnd_mag(e.re, e.im) + e.r;
  for (Uint i = c->band_idx1; i < c->band_idx2; i++) {
    const Bool l_is_cand = i == c->band_idx_mod;
    const Cplx F = l_is_cand ? c->eps_r_in[i + 1] : c->eps_r_in[i];
    const double mF = bnd_mag(F.real(), F.imag());
    const Uint f1 = sim->band_fi1[i], f2 = sim->band_fi2[i];
    if (f2 < f1) continue;
    for (Uint fi = f1; fi <= f2; fi++) {
      const double wl = sim->band_weight_l[fi], wr = sim->band_weight_r[fi];
      const double wc = l_is_cand ? wl : wr, wf = l_is_cand ? wr : wl;
      /* eps = eps_r wr + eps_l wl, two products and a sum in float. */
      disk_def ef = {wc * e.re + wf * (double)F.real(), wc * e.im + wf * (double)F.imag(), 0.0};
      ef.r = fabs(wc) * e.r * BND_GROW + 2.01 * BND_U * (fabs(wc) * me + fabs(wf) * mF) + BND_TINY;
      const Real f = eps_freq(sim, fi);
      double q = 0.0, n0 = 0.0;
      if (c->guide) guide_q_n0(sim, f, &q, &n0);
      bnd_stage(&bl, ef, q, n0, f, c->S[fi]);
      if (bl.cnt == BND_BLOCK) {
        bnd_faces(c, &bl);
        bnd_flush(c, &bl, sa, &sum);
        if (bnd_total(sum, n_terms) > stop) return bnd_total(sum, n_terms);
      }
    }
  }
  if (bl.cnt) {
    bnd_faces(c, &bl);
    bnd_flush(c, &bl, sa, &sum);
  }
  return bnd_total(sum, n_terms);
}
