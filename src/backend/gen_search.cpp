/* gen_search: the CPU backends of the general search and the backend table
 * (see gen_search.h).
 *
 * The reference and the fast backend live in this one file on purpose:
 * both inline the same model code, and compiled with the same options (the
 * C library's errno kept, so cosf and sinf of one argument are never joined
 * into sincosf) they give the same bits. */
#include "backend/gen_search.h"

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

/* Candidates per item of the pool: large enough that taking an item costs
 * nothing beside it, small enough that the threads finish together. */
static const Uint gen_block = 256;

struct fast_job_def {
  const gen_state_def* st;
  const gen_request_def* rq;
  Uint N;
};

static void fast_block(void* ctx, Uint, Uint b) {
  const fast_job_def* j = (const fast_job_def*)ctx;
  const Uint n0 = b * gen_block;
  const Uint n1 = j->N - n0 < gen_block ? j->N : n0 + gen_block;
  for (Uint n = n0; n < n1; n++) j->rq->err[n] = gen_error(j->st->sim, &j->st->aux, j->st->S21, &j->rq->v, n);
}

static Bool fast_search(gen_state_def* st, const gen_request_def* rq, char* why, size_t why_len) {
  fast_job_def j = {st, rq, (Uint)gen_count(st->sim)};
  const Uint n_blocks = (Uint)(((unsigned long long)j.N + gen_block - 1) / gen_block);
  if (!pool_run(pool_threads(st->sim->n_threads, n_blocks), n_blocks, fast_block, &j)) {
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

static const gen_backend_def* const table[] = {&gen_ref_backend, &gen_fast_backend};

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
