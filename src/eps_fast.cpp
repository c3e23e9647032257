/* eps_fast: the CPU searches as the fit runs them (see eps_fast.h).
 *
 * The reference searches in eps.cpp evaluate the slab model one candidate
 * at a time.  This file computes exactly the same numbers faster:
 *
 *  - Work that does not depend on everything is done once.  In the global
 *    search the permittivity is constant over frequency, so its square root,
 *    the wave impedance eta and the reflection coefficient G0 (and the
 *    double-precision 1 + G0, 1 - G0) are computed once per candidate; the
 *    frequency once per frequency; the spreading factors once per search.
 *  - FAST_LANES candidates are evaluated side by side, each quantity held in
 *    a small array with one entry per candidate.  The loops over those
 *    arrays are plain IEEE additions, multiplications, divisions and square
 *    roots, which give the same bits in vector registers as in scalar ones
 *    (the build never fuses a product into a sum), so the compiler may put
 *    them in vector units.  The dependent chain of complex products of the
 *    round trips, which dominates one candidate's cost, then runs for many
 *    candidates at once instead of waiting on itself.
 *  - The lane kernels (eps_fast_kernels.inc) are compiled twice: for the
 *    baseline instruction set and, on x86-64, for AVX2 without FMA, picked
 *    at run time.  The binary stays portable; both copies do the same
 *    operations, only in registers of different width.
 *  - Where the reference calls a library function with a case analysis
 *    (Thrust's complex square root, the C library's hypotf), the common
 *    case is written out with the same operations in the same order and any
 *    lane that needs another case is recomputed with the library function
 *    itself.  Thrust's complex division has no cases and is written out
 *    whole.  The complex exponential (expf, sinf, cosf) stays the library's,
 *    called per lane exactly as the model calls it.
 *  - The threads take blocks of FAST_LANES consecutive candidates on demand;
 *    each candidate's error is one running sum in frequency order, formed
 *    and written by one thread, and the winner is selected afterwards over
 *    the whole array by the selection rule, so no thread count or schedule
 *    can change a result.
 *
 * Every rounding of the reference therefore happens the same way, and the
 * tests compare both paths bit for bit. */
#include "eps_fast.h"

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "eps.h"
#include "eps_const.h"
#include "eps_fast_lanes.h"
#include "mem.h"

#define FAST_LANES EPS_FAST_LANES
#define FAST_GN_MAX 4096 /* spreading factors tabulated per search; later paths compute theirs */

static const Real c0 = eps_c0;
static const double two_pi = eps_two_pi;
static const Real eta0_re = eps_eta0;

static Bool use_reference = 0;

void eps_fast_use_reference(Bool on) { use_reference = on; }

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
  const Real* gn;       /* spreading factor of path n, n < n_gn */
  Uint n_gn;
  Real* err;            /* N_total errors */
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
  Real T0r[FAST_LANES], T0i[FAST_LANES];   /* one-way propagation factor */
  Real pr[FAST_LANES], pi[FAST_LANES];     /* S21_prev, the current path */
  Real sr[FAST_LANES], si[FAST_LANES];     /* S21_sum */
  Real mr[FAST_LANES], mi[FAST_LANES];     /* modelled S21 */
  Real dr[FAST_LANES], di[FAST_LANES];     /* measured minus modelled */
  Real h[FAST_LANES];                      /* its magnitude */
  Real err[FAST_LANES];                    /* running error sum */
} lanes_def;

/* One instruction set's kernels (eps_fast_kernels.inc). */
typedef struct {
  void (*cpu1_block)(const search_ctx* c, lanes_def* s, Uint n0, Uint cnt);
  void (*cpu2_block)(const search_ctx* c, lanes_def* s, Uint n0, Uint cnt);
  void (*hypot)(lanes_def* s);
  void (*sqrt)(lanes_def* s);
  void (*cdiv)(Real xr, Real xi, Real yr, Real yi, Real* q_re, Real* q_im);
} kernels_def;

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
 * reference's.  SLABFIT_NATIVE leaves them out for that reason. */
#if defined(__GNUC__) && !defined(__clang__) && (defined(__FMA__) || defined(__FMA4__))
#error "Host code must be built without the FMA instructions (-mno-fma -mno-fma4): see SLABFIT_NATIVE"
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

static Bool force_generic = 0;

void eps_fast_force_generic(Bool on) { force_generic = on; }

/* The widest kernels this processor runs. */
static const kernels_def* kernels_pick(void) {
#if FAST_HAVE_AVX2
  if (!force_generic && __builtin_cpu_supports("avx2")) return &fast_avx2::kernels;
#endif
  return &fast_generic::kernels;
}

const char* eps_fast_kernels_name(void) {
  return kernels_pick() == &fast_generic::kernels ? "baseline" : "avx2";
}

/* The threads of one search take blocks of FAST_LANES candidates from a
 * shared counter, one block at a time, until none is left.  Which thread
 * evaluates a block never matters for the result: a candidate's error is
 * one running sum formed by one thread alone and stored in the candidate's
 * own entry.  Taking blocks on demand, rather than a fixed share each,
 * keeps every thread busy to the end when some of them get less of a core
 * than others (other work on the machine) or some blocks cost more (the
 * library functions' slower cases). */
typedef struct {
  const search_ctx* c;
  lanes_def* lanes;
  const kernels_def* kern;
  std::atomic<Uint>* next; /* next block to take */
  Uint n_blocks;
  Bool refine;
} worker_def;

static void run_worker(worker_def k) {
  const Uint N = k.c->N_total;
  for (;;) {
    const Uint b = k.next->fetch_add(1, std::memory_order_relaxed);
    if (b >= k.n_blocks) break;
    const Uint n0 = b * FAST_LANES;
    const Uint cnt = N - n0 < FAST_LANES ? N - n0 : FAST_LANES;
    if (k.refine)
      k.kern->cpu2_block(k.c, k.lanes, n0, cnt);
    else
      k.kern->cpu1_block(k.c, k.lanes, n0, cnt);
  }
}

static Uint n_blocks_of(Uint N_total) {
  return (Uint)(((uint64_t)N_total + FAST_LANES - 1) / FAST_LANES);
}

/* The hardware threads this process may run on: the affinity mask where
 * the system has one (a process confined to some cores, e.g. by taskset or
 * a container, must not start one thread per core of the machine), else
 * the count the standard library reports; 0 when neither is known. */
static Uint hardware_threads(void) {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return (Uint)CPU_COUNT(&set);
#endif
  return (Uint)std::thread::hardware_concurrency();
}

Uint eps_search_threads(const sim_def* sim, Uint N_total) {
  Uint n = sim->n_threads;
  if (n == 0) n = hardware_threads();
  const Uint n_blocks = n_blocks_of(N_total);
  if (n > n_blocks) n = n_blocks;
  return n ? n : 1;
}

static size_t align_up(size_t x) { return (x + 63) & ~(size_t)63; }

/* The helper threads, started when a search first needs them and kept for
 * the life of the process, so that the many small refinement searches do
 * not pay for starting and joining threads each time.  A search hands them
 * one job (a round) and waits until each helper it asked for has finished
 * its share.  The record is never destroyed: helpers still wait on it when
 * the process exits. */
typedef struct {
  std::mutex m;
  std::condition_variable wake; /* a new round */
  std::condition_variable done; /* pending reached 0 */
  Uint n_helpers;               /* started so far */
  uint64_t round;               /* rounds handed out */
  Uint wanted;                  /* helpers 0 .. wanted - 1 take part in this round */
  Uint pending;                 /* of those, the ones not finished */
  worker_def job;               /* this round's job; helper h uses lane block h + 1 */
  char* lane_base;
  size_t lane_bytes;
} pool_def;

static std::mutex search_lock; /* one search at a time uses the helpers */

static void helper_main(pool_def* p, Uint id) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lk(p->m);
  for (;;) {
    p->wake.wait(lk, [&] { return p->round != seen; });
    seen = p->round;
    /* A helper that takes part cannot miss its round: the search waits for
     * it before it hands out the next one. */
    if (id >= p->wanted) continue;
    worker_def k = p->job;
    k.lanes = (lanes_def*)(p->lane_base + (size_t)(id + 1) * p->lane_bytes);
    lk.unlock();
    run_worker(k);
    lk.lock();
    if (--p->pending == 0) p->done.notify_one();
  }
}

/* The helper pool with at least want helpers when they can be started;
 * fewer when the system refuses a thread (the search then shares its
 * blocks among the threads it has). */
static pool_def* pool_get(Uint want) {
  /* Static storage, built on first use and never destroyed.  A child of
   * fork() has none of its parent's helpers: it starts its own. */
  alignas(pool_def) static unsigned char storage[sizeof(pool_def)];
  static pool_def* pool = NULL;
  static pid_t owner = 0;
  if (!pool || owner != getpid()) {
    pool = new (storage) pool_def();
    owner = getpid();
  }
  while (pool->n_helpers < want) {
    try {
      std::thread(helper_main, pool, pool->n_helpers).detach();
    } catch (const std::system_error&) {
      break;
    }
    pool->n_helpers++;
  }
  return pool;
}

/* Computes every candidate's error into err_given (or a workspace array
 * when it is null) on the record's thread count, then selects the winner.
 * The workspace is one allocation: the error array, the spreading factors
 * and each thread's lanes.  Returns 0 when it cannot be obtained; it is
 * released before returning otherwise. */
static Bool run_search(search_ctx* c, Bool refine, Real* err_given, Uint* best_idx_out,
                       Real* best_err_out) {
  const sim_def* sim = c->sim;
  const Uint T = eps_search_threads(sim, c->N_total);
  const Uint n_blocks = n_blocks_of(c->N_total);
  c->n_gn = (sim->ord < FAST_GN_MAX ? sim->ord : FAST_GN_MAX - 1) + 1;

  const size_t err_bytes = err_given ? 0 : align_up((size_t)c->N_total * sizeof(Real));
  const size_t gn_bytes = align_up((size_t)c->n_gn * sizeof(Real));
  const size_t lane_bytes = align_up(sizeof(lanes_def));
  const size_t total = 64 + err_bytes + gn_bytes + (size_t)T * lane_bytes;
  void* mem = NULL;
  if (!mallocHost(&mem, total, 0)) return 0;
  char* p = (char*)(((uintptr_t)mem + 63) & ~(uintptr_t)63);
  c->err = err_given ? err_given : (Real*)p;
  p += err_bytes;
  Real* gn = (Real*)p;
  p += gn_bytes;
  for (Uint n = 0; n < c->n_gn; n++) gn[n] = eps_spread(sim, n);
  c->gn = gn;
  char* lane_base = p;

  /* The calling thread works too, with lane block 0.  The block counter is
   * the only shared variable the workers write; the errors are read only
   * after every helper of the round has reported back. */
  std::atomic<Uint> next(0);
  worker_def k;
  k.c = c;
  k.lanes = (lanes_def*)lane_base;
  k.kern = kernels_pick();
  k.next = &next;
  k.n_blocks = n_blocks;
  k.refine = refine;
  if (T == 1) {
    run_worker(k);
  } else {
    std::lock_guard<std::mutex> one_search(search_lock);
    pool_def* pool = pool_get(T - 1);
    {
      std::lock_guard<std::mutex> lk(pool->m);
      pool->job = k;
      pool->lane_base = lane_base;
      pool->lane_bytes = lane_bytes;
      pool->wanted = pool->n_helpers < T - 1 ? pool->n_helpers : T - 1;
      pool->pending = pool->wanted;
      pool->round++;
    }
    pool->wake.notify_all();
    run_worker(k);
    std::unique_lock<std::mutex> lk(pool->m);
    pool->done.wait(lk, [&] { return pool->pending == 0; });
  }

  eps_select(c->err, c->N_total, best_idx_out, best_err_out);
  freeHost(mem, 0);
  return 1;
}

/* ----------------------------------------------------------- the searches */

static void ctx_init(search_ctx* c, const sim_def* sim, const Cplx* S) {
  memset(c, 0, sizeof(*c));
  c->sim = sim;
  c->S = S;
  c->N_total = sim->eps_real.N * sim->eps_imag.N;
}

Bool eps_search1(const sim_def* sim, const Cplx* S, Cplx* S_fit, Uint f1i, Uint f2i,
                 Uint* best_idx_out, Real* best_err_out) {
  if (use_reference) return eps_fit_cpu1(sim, S, S_fit, f1i, f2i, best_idx_out, best_err_out);
  search_ctx c;
  ctx_init(&c, sim, S);
  c.f1i = f1i;
  c.f2i = f2i;
  if (!run_search(&c, 0, NULL, best_idx_out, best_err_out)) return 0;

  /* The workspace S_fit is left as the reference leaves it: the model of
   * the last candidate.  The model is pointwise, so one index at a time. */
  if (f2i >= f1i && c.N_total > 0) {
    const Cplx eps1 = eps_candidate(sim, c.N_total - 1);
    for (Uint fi = f1i;; fi++) {
      get_S_tline(sim, &eps1, S_fit, fi, fi);
      if (fi == f2i) break;
    }
  }
  return 1;
}

Bool eps_search1_errors(const sim_def* sim, const Cplx* S, Uint f1i, Uint f2i, Real* all_err_out) {
  search_ctx c;
  ctx_init(&c, sim, S);
  c.f1i = f1i;
  c.f2i = f2i;
  Uint best_idx;
  Real best_err;
  return run_search(&c, 0, all_err_out, &best_idx, &best_err);
}

Bool eps_search2(const sim_def* sim, const Cplx* S, Cplx* S_fit, const Cplx* eps_r_in,
                 Uint band_idx1, Uint band_idx2, Uint band_idx_mod, Uint* best_idx_out,
                 Real* best_err_out, Real* all_err_out) {
  if (use_reference)
    return eps_fit_cpu2(sim, S, S_fit, eps_r_in, band_idx1, band_idx2, band_idx_mod, best_idx_out,
                        best_err_out, all_err_out);
  search_ctx c;
  ctx_init(&c, sim, S);
  c.eps_r_in = eps_r_in;
  c.band_idx1 = band_idx1;
  c.band_idx2 = band_idx2;
  c.band_idx_mod = band_idx_mod;
  if (!run_search(&c, 1, all_err_out, best_idx_out, best_err_out)) return 0;

  /* S_fit as the reference leaves it: the last candidate's model, interval
   * after interval (a grid point on a node holds the later interval's). */
  if (c.N_total > 0) {
    const Cplx eps1 = eps_candidate(sim, c.N_total - 1);
    for (Uint i = band_idx1; i < band_idx2; i++) {
      const Cplx eps_l = i == band_idx_mod ? eps1 : eps_r_in[i];
      const Cplx eps_r = i + 1 == band_idx_mod ? eps1 : eps_r_in[i + 1];
      const Uint f1 = sim->band_fi1[i];
      const Uint f2 = sim->band_fi2[i];
      for (Uint fi = f1; f2 >= f1 && fi <= f2; fi++) {
        const Real wl = sim->band_weight_l[fi];
        const Real wr = sim->band_weight_r[fi];
        const Cplx e(eps_r.real() * wr + eps_l.real() * wl, eps_r.imag() * wr + eps_l.imag() * wl);
        get_S_tline(sim, &e, S_fit, fi, fi);
      }
    }
  }
  return 1;
}

/* ------------------------------------------------------------ test hooks */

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

void eps_fast_div_n(const Cplx* x, const Cplx* y, Cplx* out, Uint n) {
  for (Uint i = 0; i < n; i++) {
    Real q_re, q_im;
    kernels_pick()->cdiv(x[i].real(), x[i].imag(), y[i].real(), y[i].imag(), &q_re, &q_im);
    out[i] = Cplx(q_re, q_im);
  }
}
