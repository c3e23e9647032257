/* log: levelled messages on the standard error stream.
 *
 * One global report level filters every message; a message is written when
 * its level is at most the report level (signed comparison), and the stream
 * is flushed after each one so that progress pieces show while work runs.
 * The logger adds nothing: messages carry their own line ends. */
#ifndef SLABFIT_LOG_H
#define SLABFIT_LOG_H

#include <stdint.h>

enum log_level_enum : int32_t {
  log_quiet = 0,   /* as a report level: nothing is written */
  log_error = 1,   /* failures */
  log_warning = 2, /* unrecognised parameter lines */
  log_info = 3,    /* banner, progress, results */
  log_debug = 4    /* report level only: lets everything through */
};

extern log_level_enum log_report_level;

/* Sets the report level; any value is accepted (negative silences all). */
void log_init(log_level_enum report_level);

/* Writes one printf-style message when level <= report level. */
void log_printf(log_level_enum level, const char* logStr, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Where messages go instead of the standard error stream, for callers that
 * keep them (the Python package turns a refusal into an exception with the
 * program's own message): sink(ctx, level, text) receives each message that
 * passes the report level, formatted.  Null restores the stream. */
typedef void (*log_sink_fn)(void* ctx, log_level_enum level, const char* text);
void log_set_sink(log_sink_fn sink, void* ctx);

/* The sink in place (null: the stream), so that a caller who diverts the
 * messages for a while can pass some of them on and restore it. */
void log_get_sink(log_sink_fn* sink, void** ctx);

/* A sink for the messages of the calling thread alone, ahead of the one
 * above (null: that one again): work run on a helper thread (one fit of a
 * thickness sweep) keeps its messages apart from the others'. */
void log_set_thread_sink(log_sink_fn sink, void* ctx);

#endif
