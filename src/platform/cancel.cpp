/* cancel: the process-wide stop flag of a fit (see cancel.h). */
#include "platform/cancel.h"

#include <atomic>

static std::atomic<int> stop_flag(0);
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from signal handlers");

void cancel_request(void) { stop_flag.store(1, std::memory_order_relaxed); }
void cancel_clear(void) { stop_flag.store(0, std::memory_order_relaxed); }
Bool cancel_requested(void) { return stop_flag.load(std::memory_order_relaxed) != 0; }
