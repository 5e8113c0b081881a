// cimap_logout - end the session the way the protocol asks
//
// The server answers LOGOUT with an untagged BYE and then the tagged OK;
// only after the OK are the session's expunges known to be done.
#include "net/cimap_internal.h"
#include "support/clog.h"

int cimap_logout(clog_info *log, cimap *imap) {
  clog(log, CLOG_TRACE, "cimap_logout(): logging out");
  if (imap->lost != 0) return -1;
  imap->logging_out = 1;
  const int status = cimap_command(log, imap, "cimap_logout", "LOGOUT", nullptr);
  imap->state = CIMAP_STATE_LOGOUT;
  if (status == CIMAP_OK) return 0;
  if (status > 0) clog(log, CLOG_WARN, "cimap_logout(): refused: %s", imap->failure);
  return -1;
}
