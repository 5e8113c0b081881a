// clog - write one line to the log
//
// The message is formatted once into a zeroed 1024-byte buffer and then
// written as plain text (fputs), so percent signs that came in through the
// arguments are never interpreted a second time. Lines above both levels
// cost no formatting at all.
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "support/clog.h"
#include "support/clog_internal.h"

const char clog_text[6][6] = {"MARK ", "FATAL", "ERROR", "WARN ", "DEBUG", "TRACE"};

#ifdef _WIN32
static constexpr size_t kFormatLimit = 1024;  // up to 1023 characters
static const char kLineEnd[] = "\r\n";
#else
static constexpr size_t kFormatLimit = 1023;  // up to 1022 characters
static const char kLineEnd[] = "\n";
#endif

static void write_file_line(FILE *file, int level, const char *text) {
  struct tm local;
  if (clog_local_now(&local))
    fprintf(file, "[%d.%.2d.%.2d %.2d:%.2d:%.2d %d] %s ", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(g_clog_pid),
            clog_text[level]);
  fputs(text, file);
  fputs(kLineEnd, file);
  fflush(file);
}

int clog(clog_info *log, int level, const char *format, ...) {
  if (log == nullptr) return 0;
  if (level < CLOG_MARK || level > CLOG_TRACE) level = CLOG_MARK;
  if (level > log->file_level && level > log->callback_level) return 0;
  char text[1024];
  memset(text, 0, sizeof text);
  va_list args;
  va_start(args, format);
  vsnprintf(text, kFormatLimit, format, args);
  va_end(args);
  int written = 0;
  if (log->callback != nullptr && level <= log->callback_level) {
    log->callback(level, text);
    written = 1;
  }
  if (log->log_file != nullptr && level <= log->file_level) {
    write_file_line(log->log_file, level, text);
    written = 1;
  }
  return written;
}
