// cpop3_destroy - close the connection and release the whole session
//
// Sends nothing: QUIT is the caller's business. The user name and the
// password are wiped before their memory goes back to the allocator.
#include <cstdlib>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

void cpop3_destroy(clog_info *log, cpop3 **p) {
  if (p == nullptr) return;
  cpop3 *pop3 = *p;
  *p = nullptr;
  clog(log, CLOG_TRACE, "cpop3_disconnect(): disconnecting");
  if (pop3 == nullptr) {
    clog(log, CLOG_DEBUG, "cpop3_disconnect(): failed, was passed a NULL ptr");
    return;
  }
  csocket_destroy(log, &pop3->sock);
  csocket_winsock_stop(log);
  linkedlist_destroy(&pop3->list);
  cstring_wipe(pop3->user);
  cstring_destroy(&pop3->user);
  cstring_wipe(pop3->password);
  cstring_destroy(&pop3->password);
  cstring_destroy(&pop3->host);
  if (pop3->caller != nullptr && pop3->caller_free != nullptr) pop3->caller_free(pop3->caller);
  free(pop3);
  clog(log, CLOG_TRACE, "cpop3_disconnect(): finished disconnecting");
}
