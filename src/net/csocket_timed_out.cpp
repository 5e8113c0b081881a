// csocket_timed_out - report a read that waited in vain
//
// The time-out of a single read is a warning (the connection may still be
// usable); the end of the whole session is an error of its own.
#include "net/csocket_internal.h"
#include "support/clog.h"

void csocket_timed_out(clog_info *log, csocket *sock) {
  if (sock->end_by != 0 && csocket_now_ms() >= sock->end_by) {
    clog(log, CLOG_ERROR, "csocket_read(): the time limit of the session has passed");
    csocket_fail(sock, "the time limit of the session has passed");
    return;
  }
  clog(log, CLOG_WARN, "csocket_read()::select timed out");
  csocket_fail(sock, "no reply within %d s", sock->timeout);
}
