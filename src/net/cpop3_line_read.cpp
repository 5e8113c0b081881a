// cpop3_line_read - take one line of a reply from the session buffer
//
// RFC 1939 allows 512 bytes for a reply line; a longer one is cut to the
// caller's buffer and read on to its LF, so that its tail is not taken for
// the next line. A line that does not end within 1 MiB (a server sending
// without end) or a read that fails leaves the session out of step, and it
// is abandoned.
#include <algorithm>
#include <cstring>

#include "net/cpop3_internal.h"
#include "support/clog.h"

// Longest line read on before the session is given up.
static constexpr int64_t longest_line = 1024 * 1024;

int cpop3_line_read(clog_info *log, cpop3 *pop3, char *line, int size, int *length) {
  int held = 0;
  int64_t seen = 0;
  line[0] = '\0';
  *length = 0;
  for (;;) {
    const char *start = pop3->input + pop3->in_start;
    const int waiting = pop3->in_end - pop3->in_start;
    const auto *lf = static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(waiting)));
    const int take = lf != nullptr ? static_cast<int>(lf - start) + 1 : waiting;
    const int keep = std::min(take, size - 1 - held);
    if (keep > 0) {
      memcpy(line + held, start, static_cast<size_t>(keep));
      for (int i = held; i < held + keep; ++i)
        if (line[i] == '\0') line[i] = ' ';
      held += keep;
      line[held] = '\0';
    }
    pop3->in_start += take;
    seen += take;
    if (lf != nullptr) {
      *length = held;
      return seen > held ? CPOP3_LINE_CUT : CPOP3_LINE_WHOLE;
    }
    if (seen > longest_line) {
      clog(log, CLOG_ERROR, "cpop3_line_read(): a reply line longer than %lld bytes",
           static_cast<long long>(longest_line));
      cpop3_fail(pop3, "protocol error: a reply line longer than %lld bytes",
                 static_cast<long long>(longest_line));
      break;
    }
    if (cpop3_fill(log, pop3) < 0) break;
  }
  *length = held;
  cpop3_abandon(log, pop3);
  return CPOP3_LINE_LOST;
}
