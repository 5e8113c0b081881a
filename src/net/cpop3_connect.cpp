// cpop3_connect - connect to the server and read its greeting
#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_connect(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_connect(): connecting");
  if (csocket_connect(log, pop3->sock) != 0) {
    clog(log, CLOG_ERROR, "cpop3_connect(): failed to connect");
    return -1;
  }
  clog(log, CLOG_DEBUG, "cpop3_connect(): connection was successful");
  char greeting[CPOP3_REPLY_SIZE];
  if (cpop3_reply_read(log, pop3, greeting) < 0) return -1;
  return cpop3_iserror(log, greeting);
}
