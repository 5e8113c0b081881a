// cimap_protocol_error - a reply the client cannot follow ends the session
//
// Whatever comes after a response that broke the grammar may be anything
// (the rest of a literal that lied about its length, another command's
// reply): nothing more is read as a reply, and nothing more is sent.
#include "net/cimap_internal.h"
#include "support/clog.h"

int cimap_protocol_error(clog_info *log, cimap *imap, const char *what, const char *why) {
  if (imap->lost != 0) return -1;  // the reason was given when it was lost
  clog(log, CLOG_ERROR, "%s(): protocol error: %s", what, why);
  cimap_fail(imap, "protocol error: %s", why);
  cimap_abandon(log, imap);
  return -1;
}
