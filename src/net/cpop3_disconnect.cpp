// cpop3_disconnect - close the connection and release the whole session
//
// Sends nothing: QUIT is the caller's business. The password is wiped before
// its memory goes back to the allocator.
#include <cstdlib>
#include <cstring>

#include "net/cpop3.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

static void wipe_and_free(cstring *s) {
  if (s == nullptr) return;
  if (s->buffer != nullptr && s->capacity > 0) {
    explicit_bzero(s->buffer, static_cast<size_t>(s->capacity));
  }
  s->length = 0;
  cstring_free(s);
}

int cpop3_disconnect(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_disconnect(): disconnecting");
  if (pop3 == nullptr) {
    clog(log, CLOG_DEBUG, "cpop3_disconnect(): failed, was passed a NULL ptr");
    return -1;
  }
  csocket_close(log, pop3->sock);
  csocket_free(log, pop3->sock);
  csocket_winsock_stop(log);
  linkedlist_del(pop3->list, free);
  wipe_and_free(pop3->user);
  wipe_and_free(pop3->password);
  free(pop3);
  clog(log, CLOG_TRACE, "cpop3_disconnect(): finished disconnecting");
  return 1;
}
