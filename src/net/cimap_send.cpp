// cimap_send - send bytes of a command, unless the session is lost
//
// A send that does not go through whole leaves the server with half a
// command: the session cannot go on, and nothing more is sent on it.
#include "net/cimap_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cimap_send(clog_info *log, cimap *imap, const char *bytes, int size) {
  if (imap->lost != 0) return -1;
  if (imap->source != nullptr) return 0;  // a scripted source takes no commands
  imap->sock->failure[0] = '\0';
  if (csocket_write(log, imap->sock, bytes, size) == size) return 0;
  cimap_fail_socket(imap, "the command could not be sent");
  cimap_abandon(log, imap);
  return -1;
}
