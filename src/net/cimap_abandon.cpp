// cimap_abandon - stop a session that has lost step with its server
//
// Shutting the connection down makes every later command of the session fail
// at once; no action (STORE, MOVE, EXPUNGE) can then reach the server on the
// strength of a reply that was misread.
#include "net/cimap_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

void cimap_abandon(clog_info *log, cimap *imap) {
  if (imap == nullptr || imap->lost != 0) return;
  imap->lost = 1;
  imap->state = CIMAP_STATE_DISCONNECTED;
  imap->in_start = imap->in_end = 0;
  if (imap->failure[0] == '\0') cimap_fail(imap, "lost step with the server");
  if (imap->sock == nullptr || imap->sock->fd <= 0) return;
  clog(log, CLOG_ERROR, "cimap_abandon(): lost step with the server, closing the session");
  csocket_shutdown(log, imap->sock);
}
