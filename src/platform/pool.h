/* pool: the helper threads that the CPU searches and the GPU emulation's
 * launches share.
 *
 * A job is a count of items (blocks of candidates, or blocks of emulated
 * kernel threads) and a function that does one item.  The calling thread
 * and up to threads - 1 helpers take items from a shared counter, one at a
 * time, until none is left; taking them on demand keeps every thread busy
 * to the end when some get less of a core than others.  Which thread does
 * an item must never matter to the caller's results: each item writes only
 * its own outputs.  The helpers are started when a job first needs them
 * and kept for the life of the process, so that the many small refinement
 * searches do not pay for starting threads. */
#ifndef SLABFIT_POOL_H
#define SLABFIT_POOL_H

#include "platform/basic_types.h"

/* The hardware threads this process may run on: its affinity mask where the
 * system has one (a process confined to some cores, by taskset or a
 * container, must not start one thread per core of the machine), else the
 * count the standard library reports; at least 1. */
Uint pool_hardware_threads(void);

/* The threads a job of n_items runs on when `wanted` are asked for
 * (0 = pool_hardware_threads()): never more than there are items, at
 * least 1. */
Uint pool_threads(Uint wanted, Uint n_items);

/* Does item `item` on worker `worker` (0 .. threads - 1; the caller is 0). */
typedef void (*pool_item_fn)(void* ctx, Uint worker, Uint item);

/* Runs do_item for items 0 .. n_items - 1 on at most `threads` threads (a
 * value from pool_threads), and returns nonzero when all are done.  When the
 * system refuses a helper thread, the threads that exist share the items;
 * when there is no memory to start one, nothing is run and it returns 0 (an
 * out-of-memory run fails as it does at any other allocation).  Once the
 * fit is cancelled (cancel.h) no further item is started; it still returns
 * nonzero, and the caller's fit driver notices the flag. */
Bool pool_run(Uint threads, Uint n_items, pool_item_fn do_item, void* ctx);

#endif
