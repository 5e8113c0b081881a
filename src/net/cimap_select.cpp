// cimap_select - open a folder and learn its UIDVALIDITY, UIDNEXT and size
//
// UIDs are only worth remembering together with the folder's UIDVALIDITY;
// a server that does not give one (RFC 3501 requires it) leaves nothing
// to key a message by, so the folder is not collected.
#include "net/cimap_internal.h"
#include "support/clog.h"

int cimap_select(clog_info *log, cimap *imap, const char *folder, int read_only) {
  clog(log, CLOG_TRACE, "cimap_select(): opening the folder");
  if (imap->lost != 0 ||
      (imap->state != CIMAP_STATE_AUTHENTICATED && imap->state != CIMAP_STATE_SELECTED)) {
    clog(log, CLOG_ERROR, "cimap_select(): the session is not logged in");
    if (imap->failure[0] == '\0') cimap_fail(imap, "the session is not logged in");
    return -1;
  }
  std::string command = read_only != 0 ? "EXAMINE " : "SELECT ";
  size_t ends[1];
  int literals = 0;
  if (cimap_append_string(&command, folder, imap->cap_literal_plus != 0, ends, &literals, 1) != 0) {
    clog(log, CLOG_ERROR, "cimap_select(): no folder name, or one holding CR or LF");
    cimap_fail(imap, "no folder name, or one holding CR or LF");
    return -1;
  }
  imap->uidvalidity = imap->uidnext = imap->exists = 0;
  imap->read_only = read_only != 0 ? 1 : 0;
  imap->state = CIMAP_STATE_AUTHENTICATED;  // a failed SELECT leaves no folder selected
  const int status = cimap_command(log, imap, "cimap_select", command, nullptr, ends, literals);
  if (status != CIMAP_OK) {
    if (status > 0) clog(log, CLOG_ERROR, "cimap_select(): refused: %s", imap->failure);
    return -1;
  }
  imap->state = CIMAP_STATE_SELECTED;
  imap->exists_seen = 0;  // the folder's size as opened is no news
  if (imap->uidvalidity == 0) {
    clog(log, CLOG_ERROR, "cimap_select(): the server gave no UIDVALIDITY");
    cimap_fail(imap, "the server gave no UIDVALIDITY");
    return -1;
  }
  clog(log, CLOG_DEBUG, "cimap_select(): UIDVALIDITY %u, UIDNEXT %u, %u messages%s",
       imap->uidvalidity, imap->uidnext, imap->exists, imap->read_only != 0 ? ", read-only" : "");
  return 0;
}
