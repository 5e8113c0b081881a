// clog - write one line to the log
//
// The message is formatted once into a zeroed 1024-byte buffer and then
// written as plain text (fputs), so percent signs that came in through the
// arguments are never interpreted a second time. Lines above both levels
// cost no formatting at all.
//
// One event is one line: text from outside (a script's reply, a server's
// answer, a header) may hold line ends or terminal escapes, which would
// break a line in two or forge one. Every control byte of the formatted text
// is therefore written escaped: \r, \n and \t by name, the others (and DEL)
// as \xHH. The escaped text is cut to the same limit as the formatted one,
// never inside an escape.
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

static const char kHex[] = "0123456789abcdef";

// Copies `text` into `shown` (kFormatLimit bytes) with its control bytes
// escaped; returns `shown`, or `text` itself when it holds none.
static const char *escape_controls(const char *text, char *shown) {
  const char *p = text;
  while (*p != '\0' && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f) ++p;
  if (*p == '\0') return text;
  size_t used = static_cast<size_t>(p - text);
  memcpy(shown, text, used);
  for (; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    char piece[4];
    size_t length = 1;
    piece[0] = static_cast<char>(c);
    if (c < 0x20 || c == 0x7f) {
      piece[0] = '\\';
      length = 2;
      if (c == '\r') {
        piece[1] = 'r';
      } else if (c == '\n') {
        piece[1] = 'n';
      } else if (c == '\t') {
        piece[1] = 't';
      } else {
        piece[1] = 'x';
        piece[2] = kHex[c >> 4];
        piece[3] = kHex[c & 0xf];
        length = 4;
      }
    }
    if (used + length > kFormatLimit - 1) break;
    memcpy(shown + used, piece, length);
    used += length;
  }
  shown[used] = '\0';
  return shown;
}

// One line at a time, whole, also when threads log at once (the folders
// of the long-running mode).
static void write_file_line(FILE *file, int level, const char *text) {
#ifdef _WIN32
  _lock_file(file);
#else
  flockfile(file);
#endif
  struct tm local;
  if (clog_local_now(&local))
    fprintf(file, "[%d.%.2d.%.2d %.2d:%.2d:%.2d %d] %s ", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(g_clog_pid),
            clog_text[level]);
  fputs(text, file);
  fputs(kLineEnd, file);
  fflush(file);
#ifdef _WIN32
  _unlock_file(file);
#else
  funlockfile(file);
#endif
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
  char escaped[kFormatLimit];
  const char *shown = escape_controls(text, escaped);
  int written = 0;
  if (log->callback != nullptr && level <= log->callback_level) {
    log->callback(level, shown);
    written = 1;
  }
  if (log->log_file != nullptr && level <= log->file_level) {
    write_file_line(log->log_file, level, shown);
    written = 1;
  }
  return written;
}
