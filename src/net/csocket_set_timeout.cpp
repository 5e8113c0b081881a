// csocket_set_timeout - set the longest wait of one read
#include "net/csocket.h"
#include "support/clog.h"

// Refuses a negative value before touching the record, so the earlier time-out stays in force; 0
// is accepted and makes csocket_deadline return a deadline that is already due.
int csocket_set_timeout(clog_info *log, csocket *sock, int seconds) {
  clog(log, CLOG_TRACE, "csocket_set_timeout(): checking parameters");
  if (sock == nullptr) {
    clog(log, CLOG_ERROR, "csocket_set_timeout(): sock was NULL");
    return -1;
  }
  if (seconds < 0) {
    clog(log, CLOG_WARN, "csocket_set_timeout(): timeout was negative, returning");
    return -1;
  }
  sock->timeout = seconds;
  clog(log, CLOG_DEBUG, "csocket_set_timeout(): timeout set to %d", seconds);
  return 0;
}
