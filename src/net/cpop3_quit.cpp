// cpop3_quit - end the dialogue; the server commits its deletions now
#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_quit(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_quit(): quitting");
  // The size 6 is QUIT plus CR LF, without the NUL; on a lost session cpop3_send refuses at once,
  // so no reply is waited for.
  if (cpop3_send(log, pop3, "QUIT\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_quit(): could not write all chars to server");
    return -1;
  }
  char reply[CPOP3_REPLY_SIZE];
  // An -ERR gives -1 just like a missing or malformed reply.
  const int result = cpop3_status_read(log, pop3, reply, "QUIT") == CPOP3_OK ? 0 : -1;
  clog(log, CLOG_DEBUG, "cpop3_quit(): finished quitting");
  return result;
}
