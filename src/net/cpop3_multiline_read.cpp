// cpop3_multiline_read - read a multi-line reply line by line
//
// The lines are handed to the caller as they arrive, so a listing of a
// million messages costs one line of memory here, not the whole listing.
// The reply ends only at its terminator line "."; a reply past `limit`, one
// that stops coming, or a closed connection is given up, so that a server
// cannot make it go on without end. A stop signal ends the reading between
// two lines.
#include "net/cpop3_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

// Longest listing line handed on whole (RFC 1939: 512 bytes per reply line).
static constexpr int longest_kept_line = 1024;

int cpop3_multiline_read(clog_info *log, cpop3 *pop3, int64_t limit, const char *what,
                         cpop3_line_taker take, void *context) {
  char line[longest_kept_line];
  const int status = cpop3_status_read(log, pop3, line, what);
  if (status != CPOP3_OK) return status;
  int64_t total = 0;
  for (;;) {
    if (g_cfile_stop != 0) {
      clog(log, CLOG_ERROR, "cpop3_multiline_read(): %s: stopped by a signal", what);
      cpop3_fail(pop3, "stopped by a signal");
      break;
    }
    int length = 0;
    const int kind = cpop3_line_read(log, pop3, line, sizeof line, &length);
    if (kind == CPOP3_LINE_LOST) return CPOP3_BAD;
    total += length;
    if (total > limit) {
      clog(log, CLOG_ERROR, "cpop3_multiline_read(): %s reply longer than %lld bytes, ignoring it",
           what, static_cast<long long>(limit));
      cpop3_fail(pop3, "protocol error: the %s listing is longer than %lld bytes", what,
                 static_cast<long long>(limit));
      break;
    }
    // The line without its CR LF.
    int end = length;
    if (kind == CPOP3_LINE_WHOLE && end > 0 && line[end - 1] == '\n') --end;
    if (kind == CPOP3_LINE_WHOLE && end > 0 && line[end - 1] == '\r') --end;
    line[end] = '\0';
    if (kind == CPOP3_LINE_WHOLE && end == 1 && line[0] == '.') return CPOP3_OK;
    char *text = line[0] == '.' ? line + 1 : line;  // dot-stuffing undone
    if (take(log, context, text, end - static_cast<int>(text - line), kind == CPOP3_LINE_CUT) != 0)
      break;
  }
  cpop3_abandon(log, pop3);
  return CPOP3_BAD;
}
