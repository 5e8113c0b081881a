// cpop3_send - send one command, unless the session is lost
//
// A send that does not go through whole leaves the server with half a
// command: the session cannot go on, and nothing more is sent on it.
#include "net/cpop3_internal.h"
#include "net/csocket.h"

int cpop3_send(clog_info *log, cpop3 *pop3, const char *bytes, int size) {
  if (pop3->lost != 0) return -1;
  if (csocket_write(log, pop3->sock, bytes, size) == size) return 0;
  pop3->lost = 1;
  return -1;
}
