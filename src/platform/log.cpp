/* log: levelled messages on the standard error stream (see log.h). */
#include "platform/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// Drops a message above the global level, then sends the rest to one destination: the calling
// thread's sink, else the shared sink, else standard error. The setters only store a function with
// its context, and log_printf looks both up again on each call.
log_level_enum log_report_level = log_error;

void log_init(log_level_enum report_level) { log_report_level = report_level; }

static log_sink_fn sink_fn = NULL;
static void* sink_ctx = NULL;

void log_set_sink(log_sink_fn sink, void* ctx) {
  sink_fn = sink;
  sink_ctx = ctx;
}

void log_get_sink(log_sink_fn* sink, void** ctx) {
  *sink = sink_fn;
  *ctx = sink_ctx;
}

static thread_local log_sink_fn thread_sink_fn = NULL;
static thread_local void* thread_sink_ctx = NULL;

void log_set_thread_sink(log_sink_fn sink, void* ctx) {
  thread_sink_fn = sink;
  thread_sink_ctx = ctx;
}

void log_printf(log_level_enum level, const char* logStr, ...) {
  /* Test the level before formatting anything. */
  if ((int32_t)level > (int32_t)log_report_level) return;
  va_list ap;
  const log_sink_fn sink_fn = thread_sink_fn ? thread_sink_fn : ::sink_fn;
  // Chosen by the thread's function, not its context, so a thread sink with a null context never
  // receives the shared one.
  void* const sink_ctx = thread_sink_fn ? thread_sink_ctx : ::sink_ctx;
  if (sink_fn) {
    char small[512];
    va_start(ap, logStr);
    const int n = vsnprintf(small, sizeof(small), logStr, ap);
    va_end(ap);
    if (n < 0) return;
    // 511 characters still fit beside the terminator; 512 take the heap path.
    if ((size_t)n < sizeof(small)) {
      sink_fn(sink_ctx, level, small);
      return;
    }
    char* big = (char*)malloc((size_t)n + 1);
    if (!big) return;
    // The first vsnprintf used up ap, so it is started again.
    va_start(ap, logStr);
    vsnprintf(big, (size_t)n + 1, logStr, ap);
    va_end(ap);
    sink_fn(sink_ctx, level, big);
    // The text dies here, so a sink that keeps it must copy it.
    free(big);
    return;
  }
  va_start(ap, logStr);
  vfprintf(stderr, logStr, ap);
  va_end(ap);
  fflush(stderr);
}
