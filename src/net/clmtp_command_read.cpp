// clmtp_command_read - the next command line of a session, parsed
//
// A line is taken only whole: up to CR LF within CLMTP_MAX_LINE bytes. A
// longer line is received and dropped up to its LF (still within the time
// limit of one command) and answered 500 5.5.2, as is one ending in a bare
// LF: neither is a command, and reading on in step keeps the session
// usable. Before waiting for more input the pending replies are sent, so a
// pipelined group of commands is answered in one write.
#include <cstring>

#include "net/clmtp_internal.h"
#include "net/csocket_internal.h"
#include "support/clog.h"

namespace {

// The offset of the first LF at or after `from` in the untaken input, or -1.
int find_lf(const clmtp *s, int from) {
  const void *lf = memchr(s->input + from, '\n', static_cast<size_t>(s->in_end - from));
  return lf == nullptr ? -1 : static_cast<int>(static_cast<const char *>(lf) - s->input);
}

int refuse_line(clmtp_command *cmd, const char *text) {
  cmd->verb = CLMTP_BAD;
  cmd->code = 500;
  cmd->status = "5.5.2";
  cmd->text = text;
  return CLMTP_READ_COMMAND;
}

}  // namespace

int clmtp_command_read(clog_info *log, clmtp *s, clmtp_command *cmd) {
  const long long deadline = csocket_deadline(s->timeout);
  bool too_long = false;  // dropping the rest of a line over the bound
  int scanned = s->in_start;
  for (;;) {
    const int lf = find_lf(s, scanned);
    if (lf >= 0) {
      const int start = s->in_start;
      s->in_start = lf + 1;
      if (too_long) return refuse_line(cmd, "Line too long");
      const int length = lf - start;  // without the LF
      if (length > CLMTP_MAX_LINE - 1) return refuse_line(cmd, "Line too long");
      if (length == 0 || s->input[lf - 1] != '\r')
        return refuse_line(cmd, "Syntax error: a line must end in CR LF");
      (void)clmtp_command_parse(s->input + start, static_cast<size_t>(length - 1), cmd);
      return CLMTP_READ_COMMAND;
    }
    if (s->in_end - s->in_start > CLMTP_MAX_LINE) {
      too_long = true;  // keep only the last byte: it may be the CR of the line end
      s->in_start = s->in_end - 1;
    }
    scanned = s->in_end;
    if (clmtp_flush(log, s) != 0) return CLMTP_READ_LOST;
    const int before = s->in_start;
    const int got = clmtp_fill(log, s, deadline, !too_long && s->in_end == s->in_start);
    if (got == CLMTP_FILL_ENDING) return CLMTP_READ_ENDING;
    if (got <= 0) return CLMTP_READ_LOST;
    scanned -= before;  // clmtp_fill moved the untaken bytes to the start
  }
}
