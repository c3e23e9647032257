/* eps_fast: the CPU searches as the fit runs them (see eps_fast.h).
 *
 * The reference searches (eps_ref.cpp) evaluate the slab model one candidate
 * at a time.  This file computes exactly the same numbers faster:
 *
 *  - Work that does not depend on everything is done once.  In the global
 *    search the permittivity is constant over frequency, so its square root,
 *    the wave impedance eta and the reflection coefficient G0 (and the
 *    double-precision 1 + G0, 1 - G0) are computed once per candidate; the
 *    frequency once per frequency; the spreading factors once per search.
 *    The waveguide (TE10) model's faces depend on the frequency as well
 *    (through (fc/f)^2), so there they are formed per frequency in lanes,
 *    as the refinement forms the TEM ones; (fc/f)^2 and the empty guide's
 *    index once per frequency for a whole block.  Both models share the
 *    path sum, as the model's slab_S21 is one function.
 *  - FAST_LANES candidates are evaluated side by side, each quantity held in
 *    a small array with one entry per candidate.  The loops over those
 *    arrays are plain IEEE additions, multiplications, divisions and square
 *    roots, which give the same bits in vector registers as in scalar ones
 *    (the build never fuses a product into a sum), so the compiler may put
 *    them in vector units.  The dependent chain of complex products of the
 *    round trips, which dominates one candidate's cost, then runs for many
 *    candidates at once instead of waiting on itself.
 *  - The lane kernels (eps_fast_kernels.inc) are compiled for the
 *    baseline instruction set and, on x86-64 with GCC, for AVX2 and for
 *    AVX-512, all without FMA, picked at run time.  The binary stays
 *    portable; every copy does the same operations, only in registers of
 *    different width.
 *  - Where the reference calls a library function with a case analysis
 *    (Thrust's complex square root, the C library's hypotf), the common
 *    case is written out with the same operations in the same order and any
 *    lane that needs another case is recomputed with the library function
 *    itself.  Thrust's complex division has no cases and is written out
 *    whole.  The complex exponential's expf, sinf and cosf run in lanes too
 *    (eps_fast_cexp.inc): each lane's value is kept only where it must be
 *    the library's float, other lanes call the library functions the model
 *    calls (expf, sinf, cosf; never sincosf), and a probe at the
 *    first search checks the lanes against the library (else every lane
 *    calls it, as the model does).
 *  - The threads of the shared pool (platform/pool.h) take blocks of
 *    FAST_LANES consecutive candidates on demand; each candidate's error is
 *    one running sum in frequency order, formed and written by one thread,
 *    so no thread count or schedule can change a result.
 *
 *  - With a pruning request (search.h) the search evaluates only boxes of
 *    candidates whose lower bound of the error (eps_fast_bound.cpp) can
 *    still win, each with the same kernels: see "the pruned search" below.
 *
 * Every rounding of the reference therefore happens the same way, and the
 * tests compare both paths bit for bit. */
#include "backend/eps_fast.h"

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <new>
#include <vector>

#include "backend/eps_fast_bound.h"
#include "backend/eps_fast_lanes.h"
#include "model/eps_const.h"
#include "model/eps_model.h"
#include "platform/mem.h"
#include "platform/pool.h"

#define FAST_LANES EPS_FAST_LANES
#define FAST_GN_MAX 4096 /* spreading factors tabulated per search; later paths compute theirs */

static const Real c0 = eps_c0;
static const double two_pi = eps_two_pi;
static const Real eta0_re = eps_eta0;

/* ------------------------------------------------------------ one search */

/* What every thread of one search reads; nothing in it is written while the
 * threads run except err, one entry per candidate, by its owner. */
typedef struct {
  const sim_def* sim;
  const Cplx* S;        /* measured spectrum, Nf values */
  Uint N_total;         /* candidates */
  Uint f1i, f2i;        /* global search: frequency range, both included */
  const Cplx* eps_r_in; /* refinement: node permittivities, band.N values */
  Uint band_idx1, band_idx2, band_idx_mod; /* refinement: window and node */
  Bool guide;           /* "cutoff" above 0: the TE10 model of a rectangular guide */
  Bool scale;           /* "scale_fit 1": the model is scaled (backend/search.h) */
  Real scale_a;         /* refinement with scale: the held factor */
  const Real* gn;       /* spreading factor of path n, n < n_gn */
  Uint n_gn;
  Real* err;            /* N_total errors */
  const Uint* list;     /* pruned search: a block's candidates, or null (n0 onwards) */
  Bool prune;           /* skip candidates that provably cannot win (search.h) */
  Bool landscape;       /* with prune: keep every error up to twice the winner's */
} search_ctx;


/* One thread's lanes: quantity[l] belongs to candidate n0 + l. */
typedef struct alignas(64) {
  Real e1r[FAST_LANES], e1i[FAST_LANES];   /* candidate permittivity */
  double sqr[FAST_LANES], sqi[FAST_LANES]; /* its square root, widened (global search) */
  Real er[FAST_LANES], ei[FAST_LANES];     /* permittivity at this frequency (refinement) */
  Real qr[FAST_LANES], qi[FAST_LANES];     /* square root at this frequency (refinement) */
  Real G0r[FAST_LANES], G0i[FAST_LANES];   /* reflection coefficient */
  double a9[FAST_LANES];                   /* 1 + G0.re, entry factor, in double */
  double b12[FAST_LANES], c12[FAST_LANES]; /* 1 - G0, exit factor, in double */
  Real thr[FAST_LANES], thi[FAST_LANES];   /* theta, electrical thickness */
  Real ny[FAST_LANES];                     /* -theta.re, the argument of cos and sin */
  Real ex[FAST_LANES], cs[FAST_LANES], sn[FAST_LANES]; /* expf(theta.im), cosf, sinf */
  Uint odd[FAST_LANES];                    /* lanes outside the lane functions' case */
  Real T0r[FAST_LANES], T0i[FAST_LANES];   /* one-way propagation factor */
  Real pr[FAST_LANES], pi[FAST_LANES];     /* S21_prev, the current path */
  Real sr[FAST_LANES], si[FAST_LANES];     /* S21_sum */
  Real mr[FAST_LANES], mi[FAST_LANES];     /* modelled S21 */
  Real dr[FAST_LANES], di[FAST_LANES];     /* measured minus modelled */
  Real h[FAST_LANES];                      /* its magnitude */
  Real err[FAST_LANES];                    /* running error sum */
  double snum[FAST_LANES], sden[FAST_LANES]; /* "scale_fit 1": the factor's sums */
  Real sa[FAST_LANES];                     /* and the factor */
} lanes_def;

/* One instruction set's kernels (eps_fast_kernels.inc). */
typedef struct {
  void (*cpu1_block)(const search_ctx* c, lanes_def* s, Uint n0, Uint cnt);
  void (*cpu1_scaled_block)(const search_ctx* c, lanes_def* s, Uint n0, Uint cnt, Real* store);
  void (*cpu2_block)(const search_ctx* c, lanes_def* s, Uint n0, Uint cnt);
  void (*hypot)(lanes_def* s);
  void (*sqrt)(lanes_def* s);
  void (*cdiv)(Real xr, Real xi, Real yr, Real yi, Real* q_re, Real* q_im);
  void (*expf_lanes)(const Real* x, Real* out);
  void (*sincosf_lanes)(const Real* y, Real* sn, Real* cs);
  void (*cexp_fallbacks)(const Real* x, const Real* y, unsigned char* flags);
  bnd_trip_fn bound_trip; /* one round trip of the pruned search's bound */
  bnd_exit_fn bound_exit; /* and the bound's exit and terms */
  bnd_faces_fn bound_faces; /* and its faces */
  bnd_start_fn bound_start; /* and the start of its round trips */
} kernels_def;

/* Nonzero when the lane functions of expf, sinf and cosf
 * (eps_fast_cexp.inc) gave the C library's bits on the start-up probe;
 * otherwise the complex exponential calls the library per lane. */
static std::atomic<bool> exp_lanes_ok{false};

/* The C library's hypotf for finite arguments is written out (see
 * hypot_finite in eps_fast_kernels.inc) only where it is known: glibc's. */
#if defined(__GLIBC__)
#define FAST_HYPOT_INLINE 1
#else
#define FAST_HYPOT_INLINE 0
#endif

/* GCC's vectoriser turns complex products into fused multiply-add/subtract
 * instructions (vfmaddsub) wherever the FMA instructions are enabled, even
 * under -ffp-contract=off; the results would then no longer be the
 * reference's.  AVX-512F enables fused forms of its own that -mno-fma
 * leaves on.  SLABFIT_NATIVE leaves both out for that reason. */
#if defined(__GNUC__) && !defined(__clang__) && \
    (defined(__FMA__) || defined(__FMA4__) || defined(__AVX512F__))
#error "Host code must be built without the FMA instructions (-mno-fma -mno-fma4 -mno-avx512f): see SLABFIT_NATIVE"
#endif

namespace fast_generic {
#include "eps_fast_kernels.inc"
}  // namespace fast_generic

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define FAST_HAVE_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
#if defined(__FMA__)
#error "the AVX2 kernels must not have FMA"
#endif
namespace fast_avx2 {
#include "eps_fast_kernels.inc"
}  // namespace fast_avx2
#pragma GCC pop_options
#else
#define FAST_HAVE_AVX2 0
#endif

/* The AVX-512 kernels: the same source in 512-bit registers (GCC 8 and
 * later take prefer-vector-width in the target pragma; without it the
 * vectoriser stays at 256 bits).  AVX-512F has fused multiply-add forms of
 * its own, outside -mfma's switch.  The build's -ffp-contract=off keeps
 * the compiler from contracting a product and a sum, but its vectoriser
 * still forms vfmaddsub from complex products stored as (re, im) pairs;
 * the kernels hold real and imaginary parts in separate arrays, and
 * tests/check_vector_kernels.sh proves from the object that no fused
 * instruction is there.  F, DQ, BW and VL are what every AVX-512
 * processor since the first server cores has. */
#if FAST_HAVE_AVX2 && __GNUC__ >= 8
#define FAST_HAVE_AVX512 1
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,prefer-vector-width=512")
#if defined(__FMA__)
#error "the AVX-512 kernels must not have FMA"
#endif
namespace fast_avx512 {
#include "eps_fast_kernels.inc"
}  // namespace fast_avx512
#pragma GCC pop_options
#else
#define FAST_HAVE_AVX512 0
#endif

/* The kernel sets this build carries, narrowest first; the searches use
 * the widest the processor runs. */
typedef struct {
  const char* name;
  const kernels_def* k;
  Bool (*runs)(void); /* 1 when this processor (and its OS) runs the set */
} kernel_set_def;

static Bool runs_baseline(void) { return 1; }
#if FAST_HAVE_AVX2
static Bool runs_avx2(void) { return __builtin_cpu_supports("avx2") != 0; }
#endif
#if FAST_HAVE_AVX512
/* __builtin_cpu_supports also asks whether the OS saves the 512-bit
 * registers. */
static Bool runs_avx512(void) {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
#endif

static const kernel_set_def kernel_sets[] = {
    {"baseline", &fast_generic::kernels, runs_baseline},
#if FAST_HAVE_AVX2
    {"avx2", &fast_avx2::kernels, runs_avx2},
#endif
#if FAST_HAVE_AVX512
    {"avx512", &fast_avx512::kernels, runs_avx512},
#endif
};
enum { n_kernel_sets = sizeof(kernel_sets) / sizeof(kernel_sets[0]) };

/* tests: the set the searches use instead of the widest, or -1 */
[[maybe_unused]] static int forced_set = -1;
static Bool force_library_exp = 0; /* tests: the library's expf, sinf, cosf per lane */

#if defined(SLABFIT_TEST_HOOKS)
Bool eps_fast_force_kernels(const char* name) {
  if (!name) {
    forced_set = -1;
    return 1;
  }
  for (int i = 0; i < n_kernel_sets; i++) {
    if (strcmp(kernel_sets[i].name, name) == 0 && kernel_sets[i].runs()) {
      forced_set = i;
      return 1;
    }
  }
  return 0;
}
void eps_fast_force_generic(Bool on) { forced_set = on ? 0 : -1; }
void eps_fast_force_library_exp(Bool on) { force_library_exp = on; }
#endif

/* Inputs of the start-up probe, n of them: evenly spaced over the lane
 * functions' ranges, then bit patterns spread over every magnitude from
 * 2^-30 to the ranges' ends and both signs (the lanes' boundaries, tiny
 * arguments, the library's own range switches). */
static Real probe_input(Uint i, Uint n, Real range) {
  const Uint half = n / 2;
  if (i < half) return -range + 2.0f * range * ((Real)i + 0.37f) / (Real)half;
  const Uint j = i - half;
  const Uint lo = 0x30800000u, hi = 0x49800000u; /* 2^-30 .. 2^20 */
  Uint u = lo + (Uint)(((uint64_t)(hi - lo) * j) / (n - half));
  u ^= (j * 2654435761u) & 0x7fu; /* vary the low mantissa bits */
  if (j & 1) u |= 0x80000000u;
  Real x;
  memcpy(&x, &u, sizeof(x));
  return x;
}

/* The lane functions of one kernel set against the library on the probe's
 * inputs; 1 when every result has the library's bits.  The library's
 * values come through the model's complex exponential (eps_cexp: exp(x + 0j)
 * is expf(x), exp(0 + yj) is cosf(y) + j sinf(y)), so they are those of the
 * functions the model calls; here, built without errno, a sinf and a cosf
 * of one argument would become one sincosf. */
static Bool probe_kernels(const kernels_def* k) {
  enum { n = 1 << 15 };
  Real x[FAST_LANES], e[FAST_LANES], sn[FAST_LANES], cs[FAST_LANES];
  for (Uint i0 = 0; i0 < n; i0 += FAST_LANES) {
    for (Uint l = 0; l < FAST_LANES; l++) x[l] = probe_input(i0 + l, n, 88.0f);
    k->expf_lanes(x, e);
    for (Uint l = 0; l < FAST_LANES; l++) {
      const Real le = eps_cexp(Cplx(x[l], 0.0f)).real();
      if (memcmp(&e[l], &le, sizeof(Real)) != 0) return 0;
    }
    for (Uint l = 0; l < FAST_LANES; l++) x[l] = probe_input(i0 + l, n, 200.0f);
    k->sincosf_lanes(x, sn, cs);
    for (Uint l = 0; l < FAST_LANES; l++) {
      const Cplx lib = eps_cexp(Cplx(0.0f, x[l]));
      const Real ls = lib.imag(), lc = lib.real();
      if (memcmp(&sn[l], &ls, sizeof(Real)) != 0 || memcmp(&cs[l], &lc, sizeof(Real)) != 0)
        return 0;
    }
  }
  return 1;
}

/* The probe's verdict, taken once: every kernel set this processor may run
 * must give the library's bits. */
static Bool exp_lanes_probe(void) {
  static const Bool ok = [] {
    Bool all = 1;
    for (int i = 0; i < n_kernel_sets; i++)
      if (kernel_sets[i].runs()) all = all && probe_kernels(kernel_sets[i].k);
    return all;
  }();
  return ok;
}

/* The widest kernel set this processor runs (or the one a test forced). */
static int kernel_set_index(void) {
  static const int widest = [] {
    int w = 0;
    for (int i = 0; i < n_kernel_sets; i++)
      if (kernel_sets[i].runs()) w = i;
    return w;
  }();
  return forced_set >= 0 ? forced_set : widest;
}

/* The kernels the searches use now; decides the complex exponential's
 * path too. */
static const kernels_def* kernels_pick(void) {
  exp_lanes_ok.store(exp_lanes_probe() && !force_library_exp, std::memory_order_relaxed);
  return kernel_sets[kernel_set_index()].k;
}

#if defined(SLABFIT_TEST_HOOKS)
Bool eps_fast_exp_lanes_used(void) {
  kernels_pick();
  return exp_lanes_ok.load(std::memory_order_relaxed);
}
#endif

#if defined(SLABFIT_TEST_HOOKS)
void eps_fast_bound_kernels(bound_ctx_def* bc) {
  const kernels_def* k = kernel_sets[kernel_set_index()].k;
  bc->trip = k->bound_trip;
  bc->exit = k->bound_exit;
  bc->faces = k->bound_faces;
  bc->start = k->bound_start;
}
#endif

const char* eps_fast_kernels_name(void) {
  kernels_pick();
  return kernel_sets[kernel_set_index()].name;
}

/* One search on the pool: each item is a block of FAST_LANES consecutive
 * candidates, evaluated in the lanes of the worker that takes it. */
typedef struct {
  const search_ctx* c;
  const kernels_def* kern;
  char* lane_base; /* worker w's lanes at lane_base + w * lane_bytes */
  size_t lane_bytes;
  size_t store_off; /* scaled global search: the model store's offset in the lanes, 0 = none */
  Bool refine;
} job_def;

static void run_block(void* p, Uint worker, Uint b) {
  const job_def* j = (const job_def*)p;
  lanes_def* lanes = (lanes_def*)(j->lane_base + (size_t)worker * j->lane_bytes);
  const Uint N = j->c->N_total;
  const Uint n0 = b * FAST_LANES;
  const Uint cnt = N - n0 < FAST_LANES ? N - n0 : FAST_LANES;
  if (j->refine)
    j->kern->cpu2_block(j->c, lanes, n0, cnt);
  else if (j->c->scale)
    j->kern->cpu1_scaled_block(j->c, lanes, n0, cnt,
                               j->store_off ? (Real*)((char*)lanes + j->store_off) : NULL);
  else
    j->kern->cpu1_block(j->c, lanes, n0, cnt);
}

static Uint n_blocks_of(Uint N_total) {
  return (Uint)(((uint64_t)N_total + FAST_LANES - 1) / FAST_LANES);
}

Uint eps_search_threads(const sim_def* sim, Uint N_total) {
  return pool_threads(sim->n_threads, n_blocks_of(N_total));
}

static size_t align_up(size_t x) { return (x + 63) & ~(size_t)63; }

/* The scaled global search keeps each thread's model values of the range
 * (2 FAST_LANES floats per frequency, 256 bytes with 32 lanes) for its
 * second pass, up to this many frequencies; a longer range evaluates the
 * model twice instead, so the store never exceeds 4 MiB a thread. */
static Uint scale_store_max = 16384;

#if defined(SLABFIT_TEST_HOOKS)
void eps_fast_scale_store_max(Uint n) { scale_store_max = n; }
#endif

/* ------------------------------------------------------ the pruned search
 *
 * Best first over boxes of the candidate grid: a box [i0..i1] x [j0..j1]
 * (real-part and loss indices) has a lower bound of the float error of all
 * its candidates (eps_fast_bound.cpp); the box of the lowest bound is taken
 * next, split along its longer side, or, at FAST_LANES candidates or
 * fewer, evaluated exactly by the search's own kernel, so every error that
 * is filled has the exhaustive search's bits.  A box is dropped only when
 * its bound is strictly above the best error found (twice it with the
 * landscape), so every candidate that ties the winner, and so the lowest
 * index among them, is evaluated; dropped candidates keep +inf, which
 * neither wins nor counts as a contender nor enters a landscape. */

typedef struct {
  double bound;
  Uint i0, i1, j0, j1; /* both ends included */
} box_def;

/* The largest box evaluated exactly rather than split: one block of
 * lanes (a bound costs about what one or two blocks do). */
#define PRUNE_LEAF FAST_LANES

/* Boxes of a higher bound come later; equal bounds in grid order. */
struct box_later {
  bool operator()(const box_def& a, const box_def& b) const {
    if (a.bound != b.bound) return a.bound > b.bound;
    return a.j0 != b.j0 ? a.j0 > b.j0 : a.i0 > b.i0;
  }
};

static std::atomic<unsigned long long> prune_evaluated{0}, prune_candidates{0}, prune_bounds{0},
    prune_searches{0};

void eps_fast_prune_stats(eps_prune_stats_def* out) {
  out->searches = prune_searches.load();
  out->candidates = prune_candidates.load();
  out->evaluated = prune_evaluated.load();
  out->bounds = prune_bounds.load();
}

void eps_fast_prune_stats_reset(void) {
  prune_searches = 0;
  prune_candidates = 0;
  prune_evaluated = 0;
  prune_bounds = 0;
}

#if defined(SLABFIT_TEST_HOOKS)
static Bool check_bounds = 0;    /* tests: each box's bound against its exact minimum */
static double bound_scale = 1.0; /* tests: a deliberately wrong bound */
static std::atomic<unsigned long long> bound_violations{0}, bounds_checked{0};
void eps_fast_check_bounds(Bool on, double scale) {
  check_bounds = on;
  bound_scale = scale;
  bound_violations = 0;
  bounds_checked = 0;
}
unsigned long long eps_fast_bound_violations(unsigned long long* checked) {
  if (checked) *checked = bounds_checked.load();
  return bound_violations.load();
}
#endif

/* Sweep values in order (either way) and finite: the corners of a box then
 * hold all its values. */
static Bool sweep_ordered(const Real* v, Uint n) {
  Bool up = 1, down = 1;
  for (Uint k = 0; k < n; k++) {
    if (!(fabsf(v[k]) <= FLT_MAX)) return 0;
    if (k + 1 < n) {
      up = up && v[k] <= v[k + 1];
      down = down && v[k] >= v[k + 1];
    }
  }
  return up || down;
}

/* Whether the pruned search can answer this search: an unscaled global
 * search or a refinement step, on a grid worth it, with the C library whose
 * accuracy the bound takes (glibc's expf, sinf, cosf, hypotf). */
static Bool prune_applies(const search_ctx* c, Bool refine) {
  const sim_def* sim = c->sim;
#if !defined(__GLIBC__)
  (void)refine;
  (void)sim;
  return 0;
#else
  if (!refine && (c->scale || c->f2i < c->f1i)) return 0;
  if (c->N_total <= 2 * FAST_LANES) return 0;
  return sweep_ordered(sim->eps_real.vals, sim->eps_real.N) &&
         sweep_ordered(sim->eps_imag.vals, sim->eps_imag.N);
#endif
}

/* The disk of a box: the middle of its corner values, half its diagonal. */
static disk_def box_disk(const sim_def* sim, const box_def& b) {
  const double r0 = sim->eps_real.vals[b.i0], r1 = sim->eps_real.vals[b.i1];
  const double m0 = -(double)sim->eps_imag.vals[b.j0], m1 = -(double)sim->eps_imag.vals[b.j1];
  const double dr = fabs(r1 - r0), di = fabs(m1 - m0);
  disk_def d = {0.5 * (r0 + r1), 0.5 * (m0 + m1), 0.0};
  d.r = 0.5 * sqrt(dr * dr + di * di) * (1.0 + 0x1p-50);
  return d;
}

static Uint box_size(const box_def& b) { return (b.i1 - b.i0 + 1) * (b.j1 - b.j0 + 1); }

/* The candidates of a box (at most PRUNE_LEAF) into list, in grid order. */
static Uint box_list(const sim_def* sim, const box_def& b, Uint* list) {
  Uint k = 0;
  for (Uint j = b.j0; j <= b.j1; j++)
    for (Uint i = b.i0; i <= b.i1; i++) list[k++] = j * sim->eps_real.N + i;
  return k;
}

/* Exact errors of cnt listed candidates (cnt <= FAST_LANES) into c->err. */
static void eval_list(const search_ctx* c, const kernels_def* k, lanes_def* lanes, Bool refine,
                      const Uint* list, Uint cnt) {
  search_ctx lc = *c;
  lc.list = list;
  if (refine)
    k->cpu2_block(&lc, lanes, 0, cnt);
  else
    k->cpu1_block(&lc, lanes, 0, cnt);
}

static double box_bound(const bound_ctx_def* bc, Bool refine, const box_def& b, double stop) {
  const disk_def e = box_disk(bc->sim, b);
  double v = refine ? eps_bound2(bc, e, stop) : eps_bound1(bc, e, stop);
#if defined(SLABFIT_TEST_HOOKS)
  v *= bound_scale;
#endif
  return v;
}

#if defined(SLABFIT_TEST_HOOKS)
/* tests: the bound of box b against the exact errors of all its candidates
 * (written to scratch, which has N_total entries). */
static void check_box(const search_ctx* c, const kernels_def* k, lanes_def* lanes, Bool refine,
                      const box_def& b, Real* scratch) {
  search_ctx lc = *c;
  lc.err = scratch;
  Uint list[FAST_LANES];
  double lo = HUGE_VAL;
  for (Uint j = b.j0; j <= b.j1; j++) {
    for (Uint i0 = b.i0; i0 <= b.i1; i0 += FAST_LANES) {
      Uint cnt = 0;
      for (Uint i = i0; i <= b.i1 && cnt < FAST_LANES; i++) list[cnt++] = j * c->sim->eps_real.N + i;
      eval_list(&lc, k, lanes, refine, list, cnt);
      for (Uint l = 0; l < cnt; l++)
        if (scratch[list[l]] == scratch[list[l]]) lo = std::min(lo, (double)scratch[list[l]]);
    }
  }
  bounds_checked++;
  if (b.bound > lo) bound_violations++;
}
#endif

/* One round of the pruned search on the pool: each item is one box taken
 * from the queue, evaluated exactly in its worker's lanes (a leaf) or split
 * in two with the halves' bounds.  Boxes are disjoint, so each candidate's
 * error is written by one worker; what the round found is taken in item
 * order afterwards. */
typedef struct {
  const search_ctx* c;
  const kernels_def* k;
  const bound_ctx_def* bc;
  char* lane_base; /* worker w's lanes at lane_base + w * lane_bytes */
  size_t lane_bytes;
  Bool refine;
  const box_def* boxes; /* this round's */
  box_def* halves;      /* 2 per box; unused for a leaf */
  double stop;          /* the limit as the round starts: a bound above it drops its box */
} prune_round_def;

/* Splits b along the side that is longer in the eps plane (a side of one
 * index cannot be split). */
static void box_split(const sim_def* sim, const box_def& b, box_def h[2]) {
  const double wr = fabs((double)sim->eps_real.vals[b.i1] - (double)sim->eps_real.vals[b.i0]);
  const double wi = fabs((double)sim->eps_imag.vals[b.j1] - (double)sim->eps_imag.vals[b.j0]);
  const Bool split_r = b.j0 == b.j1 || (b.i0 != b.i1 && wr >= wi);
  h[0] = h[1] = b;
  if (split_r) {
    const Uint mid = b.i0 + (b.i1 - b.i0) / 2;
    h[0].i1 = mid;
    h[1].i0 = mid + 1;
  } else {
    const Uint mid = b.j0 + (b.j1 - b.j0) / 2;
    h[0].j1 = mid;
    h[1].j0 = mid + 1;
  }
}

static void prune_item(void* p, Uint worker, Uint it) {
  const prune_round_def* r = (const prune_round_def*)p;
  const box_def& b = r->boxes[it];
  const sim_def* sim = r->c->sim;
  lanes_def* lanes = (lanes_def*)(r->lane_base + (size_t)worker * r->lane_bytes);
  if (box_size(b) <= PRUNE_LEAF) {
    Uint list[PRUNE_LEAF];
    const Uint cnt = box_list(sim, b, list);
    for (Uint l0 = 0; l0 < cnt; l0 += FAST_LANES)
      eval_list(r->c, r->k, lanes, r->refine, list + l0, cnt - l0 < FAST_LANES ? cnt - l0 : FAST_LANES);
    return;
  }
  box_def* h = r->halves + 2 * (size_t)it;
  box_split(sim, b, h);
  for (int x = 0; x < 2; x++) h[x].bound = box_bound(r->bc, r->refine, h[x], r->stop);
}

/* The pruned search into c->err on T threads (lanes for each at lane_base,
 * lane_bytes apart); 0 when memory runs out (bad_alloc, or the pool cannot
 * start a helper). */
static Bool pruned_search(search_ctx* c, const kernels_def* k, char* lane_base, size_t lane_bytes,
                          Uint T, Bool refine) {
  const sim_def* sim = c->sim;
  const Uint nr = sim->eps_real.N, ni = sim->eps_imag.N;
  const Real no_fit = 3e38f;
  lanes_def* lanes = (lanes_def*)lane_base;
  for (Uint n = 0; n < c->N_total; n++) c->err[n] = HUGE_VALF;
#if defined(SLABFIT_TEST_HOOKS)
  std::vector<Real> scratch(check_bounds ? c->N_total : 0);
  if (check_bounds) T = 1; /* the check's scratch is one */
#endif
  Real best = no_fit;
  unsigned long long evaluated = 0, bounds = 0;
  auto limit = [&]() { return c->landscape ? (double)best + (double)best : (double)best; };
  const bound_ctx_def bc = {sim,          c->S,           c->f1i,
                            c->f2i,       c->eps_r_in,    c->band_idx1,
                            c->band_idx2, c->band_idx_mod, c->guide,
                            refine && c->scale ? c->scale_a : 1.0f,
                            c->gn,        c->n_gn,        k->bound_trip,
                            k->bound_exit, k->bound_faces, k->bound_start};

  /* A refinement step starts from the node's current value, which is a
   * candidate: its error is a good first limit. */
  if (refine) {
    const Cplx v = c->eps_r_in[c->band_idx_mod];
    Uint ir = nr, ii = ni;
    for (Uint i = 0; i < nr && ir == nr; i++)
      if (sim->eps_real.vals[i] == v.real()) ir = i;
    for (Uint j = 0; j < ni && ii == ni; j++)
      if (-sim->eps_imag.vals[j] == v.imag()) ii = j;
    if (ir < nr && ii < ni) {
      const Uint n = ii * nr + ir;
      eval_list(c, k, lanes, refine, &n, 1);
      evaluated++;
      if (c->err[n] < best) best = c->err[n];
    }
  }

  /* Rounds of up to 4 T boxes of the lowest bounds; the first 24 boxes one
   * at a time, strictly best first: most searches end within a few hundred
   * boxes, where a round's wake-up of the helpers costs more than it
   * shares. */
  const Uint wide = T > 1 ? 4 * T : 1;
  const Uint per_round = wide;
  std::vector<box_def> heap, round(per_round), halves(2 * (size_t)per_round);
  box_def root = {0.0, 0, nr - 1, 0, ni - 1};
  root.bound = box_bound(&bc, refine, root, limit());
  bounds++;
  heap.push_back(root);
  prune_round_def r = {c, k, &bc, lane_base, lane_bytes, refine, round.data(), halves.data(), 0.0};
  for (;;) {
    Uint n = 0;
    const Uint take = bounds < 24 ? 1 : per_round;
    while (n < take && !heap.empty() && heap.front().bound <= limit()) {
      std::pop_heap(heap.begin(), heap.end(), box_later());
      round[n++] = heap.back();
      heap.pop_back();
    }
    if (n == 0) break; /* every box left is above the limit */
    r.stop = limit();
    if (!pool_run(pool_threads(T, n), n, prune_item, &r)) return 0;
    for (Uint it = 0; it < n; it++) {
      const box_def& b = round[it];
      if (box_size(b) <= PRUNE_LEAF) {
        for (Uint j = b.j0; j <= b.j1; j++)
          for (Uint i = b.i0; i <= b.i1; i++)
            if (c->err[j * nr + i] < best) best = c->err[j * nr + i];
        evaluated += box_size(b);
        continue;
      }
      for (int x = 0; x < 2; x++) {
        const box_def& h = halves[2 * (size_t)it + x];
        bounds++;
#if defined(SLABFIT_TEST_HOOKS)
        if (check_bounds) check_box(c, k, lanes, refine, h, scratch.data());
#endif
        if (h.bound <= limit()) {
          heap.push_back(h);
          std::push_heap(heap.begin(), heap.end(), box_later());
        }
      }
    }
  }
  prune_searches++;
  prune_candidates += c->N_total;
  prune_evaluated += evaluated;
  prune_bounds += bounds;
  return 1;
}

/* Whether the filled errors decide the winner's checks as all errors
 * would: not when two or more contenders (error below 3e38) are all tied
 * and candidates were skipped. */
static Bool pruned_decides(const search_ctx* c) {
  const Real no_fit = 3e38f;
  Uint contenders = 0, skipped = 0;
  Real first = 0.0f;
  for (Uint n = 0; n < c->N_total; n++) {
    const Real e = c->err[n];
    if (e == HUGE_VALF) skipped++;
    if (!(e < no_fit)) continue;
    if (contenders++ == 0)
      first = e;
    else if (e != first)
      return 1;
  }
  return contenders < 2 || skipped == 0;
}

/* Computes every candidate's error into c->err on the record's thread
 * count.  The workspace is one allocation: the spreading factors and each
 * thread's lanes.  Returns 0 when it (or memory to start a helper thread)
 * cannot be obtained; the workspace is released before returning. */
static Bool run_search(search_ctx* c, Bool refine) {
  const sim_def* sim = c->sim;
  const Uint n_blocks = n_blocks_of(c->N_total);
  const Uint T = pool_threads(sim->n_threads, n_blocks);
  c->n_gn = (sim->ord < FAST_GN_MAX ? sim->ord : FAST_GN_MAX - 1) + 1;

  const size_t gn_bytes = align_up((size_t)c->n_gn * sizeof(Real));
  const Uint n_f = c->f2i >= c->f1i ? c->f2i - c->f1i + 1 : 0;
  const Bool store = !refine && c->scale && n_f > 0 && n_f <= scale_store_max;
  const size_t store_off = store ? align_up(sizeof(lanes_def)) : 0;
  const size_t lane_bytes =
      align_up(sizeof(lanes_def)) + (store ? align_up((size_t)n_f * 2 * FAST_LANES * sizeof(Real)) : 0);
  const size_t total = 64 + gn_bytes + (size_t)T * lane_bytes;
  void* mem = NULL;
  if (!mallocHost(&mem, total, 0)) return 0;
  char* p = (char*)(((uintptr_t)mem + 63) & ~(uintptr_t)63);
  Real* gn = (Real*)p;
  p += gn_bytes;
  /* A guide does not spread the wave: its model takes every factor as 1. */
  for (Uint n = 0; n < c->n_gn; n++) gn[n] = c->guide ? 1.0f : eps_spread(sim, n);
  c->gn = gn;

  job_def j = {c, kernels_pick(), p, lane_bytes, store_off, refine};
  Bool ran;
  if (c->prune && prune_applies(c, refine)) {
    try {
      ran = pruned_search(c, j.kern, p, lane_bytes, T, refine);
    } catch (const std::bad_alloc&) {
      ran = 0;
    }
    /* Every contender tied: whether a skipped candidate breaks the tie
     * (the data then do distinguish them) only all errors can tell. */
    if (ran && !pruned_decides(c)) ran = n_blocks == 0 || pool_run(T, n_blocks, run_block, &j);
  } else {
    ran = n_blocks == 0 || pool_run(T, n_blocks, run_block, &j);
  }
  freeHost(mem, 0);
  return ran;
}

/* ----------------------------------------------------------- the searches */

static void ctx_init(search_ctx* c, const sim_def* sim, const Cplx* S, Real* err) {
  memset(c, 0, sizeof(*c));
  c->sim = sim;
  c->S = S;
  c->N_total = sim->eps_real.N * sim->eps_imag.N;
  c->guide = sim->cutoff > 0.0;
  c->err = err;
}

Bool eps_fast_errors1(const sim_def* sim, const Cplx* S, Uint f1i, Uint f2i, Real* err,
                      Bool scale, Bool prune, Bool landscape) {
  search_ctx c;
  ctx_init(&c, sim, S, err);
  c.prune = prune;
  c.landscape = landscape;
  c.f1i = f1i;
  c.f2i = f2i;
  c.scale = scale;
  return run_search(&c, 0);
}

Bool eps_fast_errors2(const sim_def* sim, const Cplx* S, const Cplx* eps_r_in, Uint band_idx1,
                      Uint band_idx2, Uint band_idx_mod, Real* err, Bool scale,
                      Real scale_a, Bool prune, Bool landscape) {
  search_ctx c;
  ctx_init(&c, sim, S, err);
  c.prune = prune;
  c.landscape = landscape;
  c.scale = scale;
  c.scale_a = scale ? scale_a : 1.0f;
  c.eps_r_in = eps_r_in;
  c.band_idx1 = band_idx1;
  c.band_idx2 = band_idx2;
  c.band_idx_mod = band_idx_mod;
  return run_search(&c, 1);
}

/* ------------------------------------------------------------- backend */

struct search_state_def {
  const sim_def* sim;
  const Cplx* S;
};

static search_state_def* fast_open(const sim_def* sim, const Cplx* S, Cplx*) {
  search_state_def* st = new (std::nothrow) search_state_def{sim, S};
  if (!st) log_printf(log_error, "Unable to allocate space for search workspace.\n");
  return st;
}

static Bool fast_search(search_state_def* st, const search_request_def* rq, char* why,
                        size_t why_len) {
  const Bool ok = rq->refine ? eps_fast_errors2(st->sim, st->S, rq->eps_r, rq->band_idx1,
                                                rq->band_idx2, rq->band_idx_mod, rq->err, rq->scale,
                                                rq->scale_a, rq->prune, rq->landscape)
                             : eps_fast_errors1(st->sim, st->S, rq->f1i, rq->f2i, rq->err, rq->scale,
                                                rq->prune, rq->landscape);
  if (!ok) snprintf(why, why_len, "Unable to allocate space for search workspace.\n");
  return ok;
}

static void fast_close(search_state_def* st) { delete st; }

const search_backend_def eps_fast_backend = {
    "fast", 0, "CPU: Computing %d cases. ", "CPU Iter %d Band %d: Computing %d cases. ", "",
    fast_open, fast_search, fast_close};

/* ------------------------------------------------------------ benchmark */

/* Blocks of FAST_LANES arguments straight from and into the caller's
 * arrays, the last one through buffers padded with 1.0f. */
static void cexp_blocks(const Real* x, const Real* y, Uint n, Real* ex, Real* sn, Real* cs,
                        unsigned char* flags) {
  const kernels_def* k = kernels_pick();
  Real bx[FAST_LANES], by[FAST_LANES], a[FAST_LANES], b[FAST_LANES], c[FAST_LANES];
  unsigned char f[FAST_LANES];
  for (Uint i0 = 0; i0 < n; i0 += FAST_LANES) {
    const Uint m = n - i0 < FAST_LANES ? n - i0 : FAST_LANES;
    if (m == FAST_LANES) {
      if (flags) {
        k->cexp_fallbacks(x + i0, y + i0, flags + i0);
      } else {
        k->expf_lanes(x + i0, ex + i0);
        k->sincosf_lanes(y + i0, sn + i0, cs + i0);
      }
      continue;
    }
    for (Uint l = 0; l < FAST_LANES; l++) {
      bx[l] = l < m ? x[i0 + l] : 1.0f;
      by[l] = l < m ? y[i0 + l] : 1.0f;
    }
    if (flags) {
      k->cexp_fallbacks(bx, by, f);
      memcpy(flags + i0, f, m);
    } else {
      k->expf_lanes(bx, a);
      k->sincosf_lanes(by, b, c);
      memcpy(ex + i0, a, m * sizeof(Real));
      memcpy(sn + i0, b, m * sizeof(Real));
      memcpy(cs + i0, c, m * sizeof(Real));
    }
  }
}

void eps_fast_cexp_n(const Real* x, const Real* y, Uint n, Real* ex, Real* sn, Real* cs) {
  cexp_blocks(x, y, n, ex, sn, cs, NULL);
}

void eps_fast_cexp_fallbacks_n(const Real* x, const Real* y, Uint n, unsigned char* flags) {
  cexp_blocks(x, y, n, NULL, NULL, NULL, flags);
}

/* ------------------------------------------------------------ test hooks */

#if defined(SLABFIT_TEST_HOOKS)

void eps_fast_hypot_n(const Real* x, const Real* y, Real* out, Uint n) {
  lanes_def s;
  memset(&s, 0, sizeof(s));
  for (Uint i0 = 0; i0 < n; i0 += FAST_LANES) {
    for (Uint l = 0; l < FAST_LANES; l++) {
      s.dr[l] = i0 + l < n ? x[i0 + l] : 1.0f;
      s.di[l] = i0 + l < n ? y[i0 + l] : 1.0f;
    }
    kernels_pick()->hypot(&s);
    for (Uint l = 0; l < FAST_LANES && i0 + l < n; l++) out[i0 + l] = s.h[l];
  }
}

void eps_fast_sqrt_n(const Cplx* z, Cplx* out, Uint n) {
  lanes_def s;
  memset(&s, 0, sizeof(s));
  for (Uint i0 = 0; i0 < n; i0 += FAST_LANES) {
    for (Uint l = 0; l < FAST_LANES; l++) {
      s.er[l] = i0 + l < n ? z[i0 + l].real() : 1.0f;
      s.ei[l] = i0 + l < n ? z[i0 + l].imag() : 1.0f;
    }
    kernels_pick()->sqrt(&s);
    for (Uint l = 0; l < FAST_LANES && i0 + l < n; l++) out[i0 + l] = Cplx(s.qr[l], s.qi[l]);
  }
}

/* One of the lane functions over n inputs in blocks of FAST_LANES. */
static void exp_lanes_n(const Real* x, Real* out, Uint n, int which) {
  Real in[FAST_LANES], a[FAST_LANES], b[FAST_LANES];
  const kernels_def* k = kernels_pick();
  for (Uint i0 = 0; i0 < n; i0 += FAST_LANES) {
    for (Uint l = 0; l < FAST_LANES; l++) in[l] = i0 + l < n ? x[i0 + l] : 1.0f;
    if (which == 0)
      k->expf_lanes(in, a);
    else
      k->sincosf_lanes(in, a, b);
    for (Uint l = 0; l < FAST_LANES && i0 + l < n; l++) out[i0 + l] = which == 2 ? b[l] : a[l];
  }
}

void eps_fast_expf_n(const Real* x, Real* out, Uint n) { exp_lanes_n(x, out, n, 0); }
void eps_fast_sinf_n(const Real* x, Real* out, Uint n) { exp_lanes_n(x, out, n, 1); }
void eps_fast_cosf_n(const Real* x, Real* out, Uint n) { exp_lanes_n(x, out, n, 2); }

void eps_fast_div_n(const Cplx* x, const Cplx* y, Cplx* out, Uint n) {
  for (Uint i = 0; i < n; i++) {
    Real q_re, q_im;
    kernels_pick()->cdiv(x[i].real(), x[i].imag(), y[i].real(), y[i].imag(), &q_re, &q_im);
    out[i] = Cplx(q_re, q_im);
  }
}

#endif
