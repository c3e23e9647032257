/* search: the table of search backends (see search.h). */
#include "backend/search.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "backend/eps_fast.h"
#include "backend/eps_gpu.h"
#include "backend/eps_ref.h"
#include "platform/mem.h"

static const search_backend_def* const table[] = {&eps_ref_backend, &eps_fast_backend,
                                                 &eps_gpu_backend};

const search_backend_def* const* search_backends(Uint* count) {
  *count = (Uint)(sizeof(table) / sizeof(table[0]));
  return table;
}

const search_backend_def* search_backend(const char* name) {
  for (const search_backend_def* b : table)
    if (strcmp(b->name, name) == 0) return b;
  return NULL;
}

const search_backend_def* search_backend_for(const sim_def* sim) {
  return sim->use_gpu ? &eps_gpu_backend : &eps_fast_backend;
}

Bool search_errors(const search_backend_def* b, const sim_def* sim, const Cplx* S,
                   const search_request_def* rq, char* why, size_t why_len) {
  Cplx* S_fit = NULL;
  if (!mallocHost((void**)&S_fit, (size_t)sim->Nf * sizeof(Cplx), 0)) {
    snprintf(why, why_len, "Unable to allocate space for fitted S-parameters.\n");
    return 0;
  }
  search_state_def* st = b->open(sim, S, S_fit);
  Bool ok = 0;
  if (!st)
    snprintf(why, why_len, "The %s backend could not be opened.\n", b->name);
  else
    ok = b->search(st, rq, why, why_len);
  b->close(st);
  freeHost(S_fit, 0);
  return ok;
}
