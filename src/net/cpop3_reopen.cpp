// cpop3_reopen - a fresh connection for the same mailbox
//
// Message numbers belong to one session, so the listing goes with the old
// connection; the address resolved by cpop3_init is used again.
#include <cstdlib>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/linkedlist.h"

int cpop3_reopen(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_reopen(): making a new connection");
  csocket_close(log, pop3->sock);
  linkedlist_clear(pop3->list);
  pop3->last = 0;
  pop3->lost = 0;
  pop3->has_uidl = 0;
  pop3->pipelining = 0;
  pop3->ahead = 0;
  pop3->asked_first = 0;
  pop3->asked_count = 0;
  pop3->in_start = pop3->in_end = 0;
  pop3->failure[0] = '\0';
  return csocket_socket(log, pop3->sock);
}
