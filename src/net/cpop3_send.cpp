// cpop3_send - send one command, unless the session is lost
//
// A send that does not go through whole leaves the server with half a
// command: the session cannot go on, and nothing more is sent on it.
//
// Commands and replies strictly alternate, so when a command is due nothing
// may be waiting from the server. Bytes that are (the rest of a reply sent
// twice, a stray line, text injected on the path) would be read as the
// reply to this command: the session is given up before anything is sent.
// Only commands sent ahead on a pipelining session (their replies due, in
// order) go out while bytes may be waiting.
#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_send(clog_info *log, cpop3 *pop3, const char *bytes, int size) {
  if (pop3->lost != 0) return -1;
  if (pop3->ahead == 0 &&
      (pop3->in_end > pop3->in_start || csocket_pending(log, pop3->sock) != 0)) {
    clog(log, CLOG_ERROR,
         "cpop3_send(): protocol error: the server sent a line when no reply was due");
    cpop3_fail(pop3, "protocol error: the server sent a line when no reply was due");
    cpop3_abandon(log, pop3);
    return -1;
  }
  pop3->failure[0] = '\0';  // the failure to report from here on is this command's
  pop3->sock->failure[0] = '\0';
  if (csocket_write(log, pop3->sock, bytes, size) == size) return 0;
  cpop3_fail_socket(pop3, "the command could not be sent");
  pop3->lost = 1;
  return -1;
}
