// csocket_new - allocate a socket record with the default time-out
//
// calloc gives the zeroed address and the empty address list the record
// starts with; only the time-out has a non-zero default.
#include <cstdlib>

#include "net/csocket.h"
#include "support/clog.h"

csocket *csocket_new(clog_info *log) {
  clog(log, CLOG_TRACE, "csocket_new(): malloc'ing memory for socket");
  auto *sock = static_cast<csocket *>(calloc(1, sizeof(csocket)));
  if (sock == nullptr) {
    clog(log, CLOG_FATAL, "csocket_new(): error malloc'ing memory (1)");
  } else {
    sock->timeout = CSOCKET_DEFAULT_TIMEOUT;
  }
  clog(log, CLOG_TRACE, "csocket_new(): finished malloc'ing memory for socket");
  return sock;
}
