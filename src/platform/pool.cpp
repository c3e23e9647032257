/* pool: the shared helper threads (see pool.h). */
#include "platform/pool.h"

#include "platform/cancel.h"

#include <stdint.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

Uint pool_hardware_threads(void) {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return (Uint)CPU_COUNT(&set);
#endif
  const Uint n = (Uint)std::thread::hardware_concurrency();
  return n ? n : 1;
}

Uint pool_threads(Uint wanted, Uint n_items) {
  Uint n = wanted ? wanted : pool_hardware_threads();
  if (n > n_items) n = n_items;
  return n ? n : 1;
}

namespace {

/* One job as every thread of it sees it.  Only the counter is written while
 * the job runs. */
struct job_def {
  pool_item_fn do_item;
  void* ctx;
  Uint n_items;
  std::atomic<uint64_t>* next; /* 64 bits: claims past the end never wrap */
};

/* A cancelled fit stops here: no thread takes another item, the ones under
 * way finish, and the job ends as usual (the helpers report back, so the
 * next job finds the pool as it always does). */
void run_items(const job_def& j, Uint worker) {
  for (;;) {
    if (cancel_requested()) break;
    const uint64_t item = j.next->fetch_add(1, std::memory_order_relaxed);
    if (item >= j.n_items) break;
    j.do_item(j.ctx, worker, (Uint)item);
  }
}

/* The helpers.  A job hands them one round; helper h is worker h + 1.  A
 * round ends when its items are done: once the caller finds none left it
 * closes the round and waits only for the helpers that joined it, so a
 * helper that wakes late (on a loaded machine) holds nobody up and skips a
 * closed round.  The record is never destroyed: helpers still wait on it
 * when the process exits. */
struct pool_def {
  std::mutex m;
  std::condition_variable wake; /* a new round */
  std::condition_variable done; /* active reached 0 */
  Uint n_helpers = 0;           /* started so far */
  uint64_t round = 0;           /* rounds handed out */
  Uint wanted = 0;              /* helpers 0 .. wanted - 1 may take part in this round */
  bool open = false;            /* the round may still be joined */
  Uint active = 0;              /* helpers that joined it and have not finished */
  job_def job{};
};

std::mutex one_job; /* one job at a time uses the helpers */

void helper_main(pool_def* p, Uint id) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lk(p->m);
  for (;;) {
    p->wake.wait(lk, [&] { return p->round != seen; });
    seen = p->round;
    /* Only an open round may be joined: the job's record lives as long as
     * the caller waits for the helpers that joined. */
    if (id >= p->wanted || !p->open) continue;
    p->active++;
    const job_def j = p->job;
    lk.unlock();
    run_items(j, id + 1);
    lk.lock();
    if (--p->active == 0) p->done.notify_one();
  }
}

/* The helper record with at least `want` helpers when the system allows
 * them.  Static storage, built on first use; a child of fork() has none of
 * its parent's helpers and starts its own.  *no_memory is set when a helper
 * could not be started for want of memory. */
pool_def* pool_get(Uint want, Bool* no_memory) {
  alignas(pool_def) static unsigned char storage[sizeof(pool_def)];
  static pool_def* pool = NULL;
  static pid_t owner = 0;
  if (!pool || owner != getpid()) {
    pool = new (storage) pool_def();
    owner = getpid();
  }
  *no_memory = 0;
  while (pool->n_helpers < want) {
    try {
      std::thread(helper_main, pool, pool->n_helpers).detach();
    } catch (const std::bad_alloc&) { /* out of memory: the job fails */
      *no_memory = 1;
      break;
    } catch (...) { /* the system refuses a thread: fewer helpers */
      break;
    }
    pool->n_helpers++;
  }
  return pool;
}

}  // namespace

Bool pool_run(Uint threads, Uint n_items, pool_item_fn do_item, void* ctx) {
  std::atomic<uint64_t> next(0);
  const job_def j{do_item, ctx, n_items, &next};
  if (threads <= 1 || n_items <= 1) {
    run_items(j, 0);
    return 1;
  }
  std::lock_guard<std::mutex> one(one_job);
  Bool no_memory = 0;
  pool_def* p = pool_get(threads - 1, &no_memory);
  if (no_memory) return 0;
  {
    std::lock_guard<std::mutex> lk(p->m);
    p->job = j;
    p->wanted = p->n_helpers < threads - 1 ? p->n_helpers : threads - 1;
    p->open = true;
    p->active = 0;
    p->round++;
  }
  p->wake.notify_all();
  /* The caller leaves run_items only when every item has been taken, by
   * itself or by a helper that joined; those are waited for. */
  run_items(j, 0);
  std::unique_lock<std::mutex> lk(p->m);
  p->open = false;
  p->done.wait(lk, [&] { return p->active == 0; });
  return 1;
}
