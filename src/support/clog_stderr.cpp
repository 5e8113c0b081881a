// clog_stderr - the standard-error callback, used when no log file opened
//
// The short prefix has no process id: a terminal or a cron mail shows
// whose output it is.
#include <ctime>

#include "support/clog.h"
#include "support/clog_internal.h"

int clog_stderr(int level, const char *text) {
  if (level < CLOG_MARK || level > CLOG_TRACE) level = CLOG_MARK;
  struct tm local;
  if (clog_local_now(&local))
    fprintf(stderr, "[%d.%.2d.%.2d %.2d:%.2d:%.2d] %s ", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, clog_text[level]);
  if (text != nullptr) fputs(text, stderr);
#ifdef _WIN32
  fputs("\r\n", stderr);
#else
  fputs("\n", stderr);
#endif
  return fflush(stderr);
}
