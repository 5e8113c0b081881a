// csocket_set_end - bound the whole dialogue, not just each read
//
// The per-read time-out lets a server that sends a byte now and then hold
// the connection for as long as it likes; the end of the session cuts every
// later wait short once it has passed.
#include "net/csocket_internal.h"
#include "support/clog.h"

int csocket_set_end(clog_info *log, csocket *sock, int seconds) {
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_set_end(): sock was NULL");
    return -1;
  }
  if (seconds < 0) {
    clog(log, CLOG_ERROR, "csocket_set_end(): negative time limit %d", seconds);
    return -1;
  }
  sock->end_by = seconds == 0 ? 0 : csocket_deadline(seconds);
  return 0;
}
