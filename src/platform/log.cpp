/* log: levelled messages on the standard error stream (see log.h). */
#include "platform/log.h"

#include <stdarg.h>
#include <stdio.h>

log_level_enum log_report_level = log_error;

void log_init(log_level_enum report_level) { log_report_level = report_level; }

void log_printf(log_level_enum level, const char* logStr, ...) {
  /* Test the level before formatting anything. */
  if ((int32_t)level > (int32_t)log_report_level) return;
  va_list ap;
  va_start(ap, logStr);
  vfprintf(stderr, logStr, ap);
  va_end(ap);
  fflush(stderr);
}
