/* gen_search: the CPU backends of the general search and the backend table
 * (see gen_search.h).
 *
 * The reference and the fast backend live in this one file on purpose:
 * both inline the same model code, and compiled with the same options (the
 * C library's errno kept, so cosf and sinf of one argument are never joined
 * into sincosf) they give the same bits. */
#include "backend/gen_search.h"

#include "backend/gen_gpu.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "platform/cancel.h"
#include "platform/pool.h"

struct gen_state_def {
  const sim_def* sim;
  gen_aux_view aux;
  const Cplx* S21;
};

static gen_state_def* cpu_open(const sim_def* sim, const gen_aux_host* aux, const Cplx* S21) {
  gen_state_def* st = new (std::nothrow) gen_state_def;
  if (!st) {
    log_printf(log_error, "Unable to allocate space for search workspace.\n");
    return nullptr;
  }
  st->sim = sim;
  st->aux.S11 = aux ? aux->S11 : nullptr;
  st->aux.weight = aux ? aux->weight : nullptr;
  st->aux.stack = aux ? aux->stack : nullptr;
  st->S21 = S21;
  return st;
}

static void cpu_close(gen_state_def* st) { delete st; }

/* ------------------------------------------------------------ reference */

static Bool ref_search(gen_state_def* st, const gen_request_def* rq, char*, size_t) {
  const Uint N = (Uint)gen_count(st->sim);
  for (Uint n = 0; n < N; n++) {
    if (cancel_requested()) break; /* the driver drops the unfinished errors */
    rq->err[n] = gen_error(st->sim, &st->aux, st->S21, &rq->v, n);
  }
  return 1;
}

/* ----------------------------------------------------------------- fast */

/* The fast backend runs blocks of gen_lanes candidates side by side.  Per
 * frequency each lane forms its material, faces, phase and first pass as
 * gen_error does (the same inline functions); the round trips, which are
 * most of the work, then run across the lanes in plain float arrays that
 * the compiler turns into packed arithmetic (elementwise, in the written
 * order: the same bits as one lane at a time; the build forbids fused
 * multiply-add); the exit and the error sum again lane by lane, in
 * frequency order.  What the global search's material does not make depend
 * on the frequency (a free-space slab's index and faces) is formed once per
 * candidate. */
static const Uint gen_lanes = 16;

/* Candidates per item of the pool: large enough that taking an item costs
 * nothing beside it, small enough that the threads finish together. */
static const Uint gen_block = 256;

struct lanes_def {
  Real pr[gen_lanes], pi[gen_lanes];   /* the running path (1 + G0) T (G0^2 T^2)^k */
  Real sr[gen_lanes], si[gen_lanes];   /* S21's sum */
  Real br[gen_lanes], bi[gen_lanes];   /* S11's sum of the paths back */
  Real gr[gen_lanes], gi[gen_lanes];   /* G0 */
  Real tr[gen_lanes], ti[gen_lanes];   /* T0 */
  Cplx n[gen_lanes], G0[gen_lanes];    /* faces */
  Real p[gen_lanes][GEN_DIM_MAX];      /* the candidates */
  Real err[gen_lanes];
};

/* The round trips k = 1..ord of every lane (medium_slab's loop). */
template <bool refl>
static void round_trips(const sim_def* sim, const Real* g21, const Real* g11, lanes_def* s, Uint L) {
  for (Uint k = 1; k <= sim->ord; k++) {
    const Real gn = g21[k], gb = g11[k];
    for (Uint l = 0; l < L; l++) {
      const Real gr = s->gr[l], gi = s->gi[l], tr = s->tr[l], ti = s->ti[l];
      Real ar = s->pr[l], ai = s->pi[l], xr, xi;
      xr = ar * gr - ai * gi, xi = ar * gi + ai * gr, ar = xr, ai = xi; /* * G0 */
      xr = ar * gr - ai * gi, xi = ar * gi + ai * gr, ar = xr, ai = xi; /* * G0 */
      xr = ar * tr - ai * ti, xi = ar * ti + ai * tr, ar = xr, ai = xi; /* * T0 */
      xr = ar * tr - ai * ti, xi = ar * ti + ai * tr, ar = xr, ai = xi; /* * T0 */
      s->pr[l] = ar, s->pi[l] = ai;
      s->sr[l] = s->sr[l] + gn * ar, s->si[l] = s->si[l] + gn * ai;
      if (refl) {
        const Real mr = -gr, mi = -gi;
        const Real ur = ar * mr - ai * mi, ui = ar * mi + ai * mr; /* * -G0 */
        const Real vr = ur * tr - ui * ti, vi = ur * ti + ui * tr; /* * T0 */
        s->br[l] = s->br[l] + gb * vr, s->bi[l] = s->bi[l] + gb * vi;
      }
    }
  }
}

struct fast_job_def {
  const gen_state_def* st;
  const gen_request_def* rq;
  Uint N;
  Real g21[SIM_ORD_MAX + 1], g11[SIM_ORD_MAX + 1]; /* spreading of each path (1 when off) */
};

/* The errors of candidates n0 .. n0 + L - 1 (L <= gen_lanes). */
static void fast_lanes(const fast_job_def* j, lanes_def* s, Uint n0, Uint L) {
  const sim_def* sim = j->st->sim;
  const gen_aux_view* aux = &j->st->aux;
  const Cplx* S21 = j->st->S21;
  const gen_req_view* rq = &j->rq->v;
  const bool refl = aux->S11 != nullptr;
  /* The faces do not depend on the frequency: a global search of a
   * free-space slab's constant material (neither a guide nor a model). */
  const bool fixed = !rq->refine && !(sim->cutoff > 0.0) && !sim->model && !sim->n_layers;
  for (Uint l = 0; l < L; l++) {
    gen_candidate(sim, n0 + l, s->p[l]);
    s->err[l] = 0.0f;
  }
  bool spreading = !(sim->cutoff > 0.0);
  if (fixed) {
    for (Uint l = 0; l < L; l++) {
      Cplx eps, mu;
      gen_material(sim, rq, s->p[l], 0, rq->f1i, sim->f0, &eps, &mu);
      medium_faces(sim, sim->f0, eps, mu, &s->n[l], &s->G0[l], &spreading);
    }
  }
  const Uint i1 = rq->refine ? rq->band_idx1 : 0u;
  const Uint i2 = rq->refine ? rq->band_idx2 : 1u;
  for (Uint i = i1; i < i2; i++) {
    const Uint f1 = rq->refine ? sim->band_fi1[i] : rq->f1i;
    const Uint f2 = rq->refine ? sim->band_fi2[i] : rq->f2i;
    if (f2 < f1) continue;
    for (Uint fi = f1;; fi++) {
      const Real f = (Real)fi * sim->df + sim->f0;
      /* medium_slab up to its loop, lane by lane. */
      for (Uint l = 0; l < L; l++) {
        if (!fixed) {
          Cplx eps, mu;
          gen_material(sim, rq, s->p[l], i, fi, f, &eps, &mu);
          medium_faces(sim, f, eps, mu, &s->n[l], &s->G0[l], &spreading);
        }
        const Cplx n = s->n[l], G0 = s->G0[l];
        const double w = eps_two_pi * (double)f;
        const double c0 = (double)eps_c0;
        const Cplx beta((Real)(w * (double)n.real() / c0), (Real)(w * (double)n.imag() / c0));
        const Cplx theta = beta * sim->d;
        const Cplx T0 = medium_cexp(Cplx(theta.imag(), -theta.real()));
        const Real gn = j->g21[0];
        const double a = 1.0 + (double)G0.real();
        const Cplx prev((Real)(a * (double)T0.real() - (double)G0.imag() * (double)T0.imag()),
                        (Real)(a * (double)T0.imag() + (double)G0.imag() * (double)T0.real()));
        s->pr[l] = prev.real(), s->pi[l] = prev.imag();
        s->sr[l] = prev.real() * gn, s->si[l] = prev.imag() * gn;
        s->gr[l] = G0.real(), s->gi[l] = G0.imag();
        s->tr[l] = T0.real(), s->ti[l] = T0.imag();
        if (refl) {
          const Cplx mG0(-G0.real(), -G0.imag());
          const Cplx t = (prev * mG0) * T0;
          s->br[l] = j->g11[0] * t.real(), s->bi[l] = j->g11[0] * t.imag();
        }
      }
      if (refl)
        round_trips<true>(sim, j->g21, j->g11, s, L);
      else
        round_trips<false>(sim, j->g21, j->g11, s, L);
      const Real w = aux->weight ? aux->weight[fi] : 1.0f;
      for (Uint l = 0; l < L; l++) {
        const double b = 1.0 - (double)s->gr[l];
        const double c = -(double)s->gi[l];
        const Cplx M21((Real)((double)s->sr[l] * b - (double)s->si[l] * c),
                       (Real)((double)s->sr[l] * c + (double)s->si[l] * b));
        s->err[l] = s->err[l] + w * gen_sq(S21[fi], M21);
        if (refl) {
          const Cplx M11((Real)((double)s->gr[l] + ((double)s->br[l] * b - (double)s->bi[l] * c)),
                         (Real)((double)s->gi[l] + ((double)s->br[l] * c + (double)s->bi[l] * b)));
          s->err[l] = s->err[l] + w * gen_sq(aux->S11[fi], M11);
        }
      }
      if (fi == f2) break;
    }
  }
  for (Uint l = 0; l < L; l++) j->rq->err[n0 + l] = s->err[l];
}

static void fast_block(void* ctx, Uint, Uint b) {
  const fast_job_def* j = (const fast_job_def*)ctx;
  const Uint n0 = b * gen_block;
  const Uint n1 = j->N - n0 < gen_block ? j->N : n0 + gen_block;
  lanes_def s;
  /* A stack's layers answer through medium_response alone. */
  if (j->st->sim->n_layers) {
    for (Uint n = n0; n < n1; n++) j->rq->err[n] = gen_error(j->st->sim, &j->st->aux, j->st->S21, &j->rq->v, n);
    return;
  }
  for (Uint n = n0; n < n1; n += gen_lanes) fast_lanes(j, &s, n, n1 - n < gen_lanes ? n1 - n : gen_lanes);
}

static Bool fast_search(gen_state_def* st, const gen_request_def* rq, char* why, size_t why_len) {
  fast_job_def* j = new (std::nothrow) fast_job_def;
  if (!j) {
    snprintf(why, why_len, "Unable to allocate space for search workspace.\n");
    return 0;
  }
  j->st = st;
  j->rq = rq;
  j->N = (Uint)gen_count(st->sim);
  /* The spreading factors, as medium_slab takes them (1 in a guide). */
  const bool spreading = !(st->sim->cutoff > 0.0);
  for (Uint k = 0; k <= st->sim->ord; k++) {
    j->g21[k] = spreading ? medium_spread(st->sim, 2u * k + 1u) : 1.0f;
    j->g11[k] = spreading ? medium_spread(st->sim, 2u * k + 2u) : 1.0f;
  }
  const Uint n_blocks = (Uint)(((unsigned long long)j->N + gen_block - 1) / gen_block);
  const Bool ok = pool_run(pool_threads(st->sim->n_threads, n_blocks), n_blocks, fast_block, j);
  delete j;
  if (!ok) {
    snprintf(why, why_len, "Unable to allocate space for search workspace.\n");
    return 0;
  }
  return 1;
}

/* ---------------------------------------------------------------- table */

static const gen_backend_def gen_ref_backend = {
    "reference", 0, "CPU: Computing %d cases. ", "CPU Iter %d Band %d: Computing %d cases. ", "",
    cpu_open, ref_search, cpu_close};

static const gen_backend_def gen_fast_backend = {
    "fast", 0, "CPU: Computing %d cases. ", "CPU Iter %d Band %d: Computing %d cases. ", "",
    cpu_open, fast_search, cpu_close};

static const gen_backend_def* const table[] = {&gen_ref_backend, &gen_fast_backend, &gen_gpu_backend};

const gen_backend_def* gen_backend(const char* name) {
  for (const gen_backend_def* b : table)
    if (strcmp(b->name, name) == 0) return b;
  return nullptr;
}

Bool gen_search_errors(const gen_backend_def* b, const sim_def* sim, const gen_aux_host* aux,
                       const Cplx* S21, const gen_request_def* rq, char* why, size_t why_len) {
  gen_state_def* st = b->open(sim, aux, S21);
  if (!st) {
    snprintf(why, why_len, "The %s backend could not be opened.\n", b->name);
    return 0;
  }
  const Bool ok = b->search(st, rq, why, why_len);
  b->close(st);
  return ok;
}
