// cpop3_disconnect - close the connection and release the whole session
//
// Sends nothing: QUIT is the caller's business. The password is wiped before
// its memory goes back to the allocator.
#include <cstdlib>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

int cpop3_disconnect(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_disconnect(): disconnecting");
  if (pop3 == nullptr) {
    clog(log, CLOG_DEBUG, "cpop3_disconnect(): failed, was passed a NULL ptr");
    return -1;
  }
  csocket_close(log, pop3->sock);
  csocket_free(log, pop3->sock);
  csocket_winsock_stop(log);
  linkedlist_destroy(&pop3->list);
  cstring_wipe(pop3->user);
  cstring_destroy(&pop3->user);
  cstring_wipe(pop3->password);
  cstring_destroy(&pop3->password);
  cstring_destroy(&pop3->host);
  free(pop3);
  clog(log, CLOG_TRACE, "cpop3_disconnect(): finished disconnecting");
  return 1;
}
