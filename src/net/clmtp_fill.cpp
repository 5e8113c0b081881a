// clmtp_fill - receive what the client sends, within a deadline
//
// Waits are taken a second at a time, so that a stop signal, and between
// commands a request to end the service, is seen within a second; the
// deadline is measured on the monotonic clock.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/clmtp_internal.h"
#include "net/csocket_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace {

constexpr long long kSlice = 1000;  // ms between looks at the stop and end requests

int receive(clmtp *s, char *dest, int size) {
  if (s->source != nullptr) return s->source(s->io_context, dest, size);
  for (;;) {
    const auto n = recv(s->fd, dest, static_cast<size_t>(size), 0);
    if (n >= 0) return static_cast<int>(n);
    if (!csocket_interrupted() || g_cfile_stop != 0) return -1;
  }
}

}  // namespace

int clmtp_fill(clog_info *log, clmtp *s, long long deadline, bool between) {
  if (s->lost != 0) return CLMTP_FILL_LOST;
  if (s->in_start > 0) {
    memmove(s->input, s->input + s->in_start, static_cast<size_t>(s->in_end - s->in_start));
    s->in_end -= s->in_start;
    s->in_start = 0;
  }
  const int room = CLMTP_INPUT_SIZE - s->in_end;
  if (room <= 0) {
    clmtp_fail(s, "the input buffer is full");
    return CLMTP_FILL_LOST;
  }
  while (s->source == nullptr) {
    if (g_cfile_stop != 0) {
      clmtp_fail(s, "stopped by a signal");
      return CLMTP_FILL_LOST;
    }
    const long long now = csocket_now_ms();
    if (now >= deadline) {
      s->timed_out = 1;  // the connection still works: it may be told why it ends
      snprintf(s->failure, sizeof s->failure, "time limit passed waiting for the client");
      clog(log, CLOG_WARN, "clmtp_fill(): %s", s->failure);
      return CLMTP_FILL_LOST;
    }
    const int ready = csocket_wait(s->fd, false, deadline - now < kSlice ? deadline : now + kSlice);
    if (ready > 0) break;
    // Asked only when nothing has come: a command begun is read whole.
    if (ready == 0 && between && s->ending != nullptr && s->ending(s->ending_context))
      return CLMTP_FILL_ENDING;
    if (ready < 0 && !csocket_interrupted()) {
      clmtp_fail(s, "waiting for the client: %s", strerror(errno));
      clog(log, CLOG_ERROR, "clmtp_fill(): %s", s->failure);
      return CLMTP_FILL_LOST;
    }
  }
  const int n = receive(s, s->input + s->in_end, room);
  if (n < 0) {
    if (g_cfile_stop != 0)
      clmtp_fail(s, "stopped by a signal");
    else
      clmtp_fail(s, "receiving: %s", strerror(errno));
    clog(log, CLOG_ERROR, "clmtp_fill(): %s", s->failure);
    return CLMTP_FILL_LOST;
  }
  if (n == 0) {
    clmtp_fail(s, "the client closed the connection");
    return CLMTP_FILL_CLOSED;
  }
  s->in_end += n;
  return n;
}
