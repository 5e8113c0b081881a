// cpop3_abandon - stop a session that has lost step with its server
//
// After a reply that was not read to its end, whatever the server sends next
// may be the rest of that reply. Reading it as the answer to the next command
// would store the tail of one message as another and then delete the other on
// the server. Shutting the connection down makes every later command of the
// session fail at once; since no QUIT gets through, the server keeps all of
// the session's messages, and those already stored are delivered once more on
// a later run at worst.
#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

void cpop3_abandon(clog_info *log, cpop3 *pop3) {
  if (pop3 == nullptr || pop3->lost != 0) return;
  pop3->lost = 1;
  pop3->in_start = pop3->in_end = 0;
  if (pop3->failure[0] == '\0') cpop3_fail(pop3, "lost step with the server");
  if (pop3->sock == nullptr || pop3->sock->fd <= 0) return;
  clog(log, CLOG_ERROR, "cpop3_abandon(): lost step with the server, closing the session");
  csocket_shutdown(log, pop3->sock);
}
