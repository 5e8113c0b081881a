// cpop3_reply_read - read one single-line reply
//
// The reply is gathered chunk by chunk, each chunk landing after the bytes
// already held, until an LF arrives, the buffer is full or the server closes.
// The buffer is never overrun: each read asks for no more than the room
// left, and csocket_read's NUL lands inside the buffer. A line longer than
// the buffer is read on to its LF and cut, so that its tail is not taken for
// the reply to the next command; a line that never ends, or a read that
// fails, leaves the session out of step and it is abandoned.
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

// Longest reply line read on before the session is given up (RFC 1939 allows
// 512 bytes).
static constexpr int longest_line = 65536;

static bool has_lf(const char *bytes, int count) {
  return memchr(bytes, '\n', static_cast<size_t>(count)) != nullptr;
}

// Reads and drops the rest of an over-long line through its LF. -1 when the
// line does not end within longest_line or a read fails.
static int skip_rest_of_line(clog_info *log, cpop3 *pop3) {
  char scratch[CPOP3_REPLY_SIZE];
  for (int skipped = 0; skipped < longest_line;) {
    int n = csocket_read(log, pop3->sock, scratch, CPOP3_REPLY_SIZE - 1);
    if (n < 0) return -1;
    if (n == 0) pop3->lost = 1;
    if (n == 0 || has_lf(scratch, n)) return 0;
    skipped += n;
  }
  return -1;
}

int cpop3_reply_read(clog_info *log, cpop3 *pop3, char *reply) {
  memset(reply, 0, CPOP3_REPLY_SIZE);
  int held = 0;
  for (;;) {
    int n = csocket_read(log, pop3->sock, reply + held, CPOP3_REPLY_SIZE - 1 - held);
    if (n < 0) {
      cpop3_abandon(log, pop3);
      return -1;
    }
    if (n == 0) {
      // The server has closed: nothing more can be said. A reply that never
      // came is a failure, not an empty reply that would pass for success.
      pop3->lost = 1;
      return held > 0 ? held : -1;
    }
    held += n;
    if (has_lf(reply, held)) return held;
    if (held > CPOP3_REPLY_SIZE - 2) break;
  }
  if (skip_rest_of_line(log, pop3) != 0) {
    cpop3_abandon(log, pop3);
    return -1;
  }
  return held;
}
