// cimap_search_data - the UIDs of a SEARCH response, in one pass
//
// A SEARCH reply is one line whatever the number of messages, so its bound
// is raised for it alone (at most CIMAP_MAX_SEARCH numbers); each number is
// appended as it is read, with no second pass over the line.
#include "net/cimap_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

int cimap_search_data(clog_info *log, cimap *imap) {
  imap->line_limit = imap->line_seen + CIMAP_MAX_SEARCH * 11 + 64;
  int64_t count = 0;
  for (;;) {
    const int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == '\r') break;
    if (cimap_expect(log, imap, ' ') != 0) return -1;
    if (cimap_peek(log, imap) == '\r') break;  // "* SEARCH " with nothing after it
    uint64_t uid = 0;
    if (cimap_number(log, imap, UINT32_MAX, &uid) != 0) return -1;
    if (uid == 0) return cimap_protocol_error(log, imap, "cimap_uid_search", "a UID of 0");
    if (++count > CIMAP_MAX_SEARCH)
      return cimap_protocol_error(log, imap, "cimap_uid_search", "too many UIDs");
    if ((count & 0xffff) == 0 && g_cfile_stop != 0) {
      clog(log, CLOG_ERROR, "cimap_uid_search(): stopped by a signal");
      cimap_fail(imap, "stopped by a signal");
      cimap_abandon(log, imap);
      return -1;
    }
    if (imap->search != nullptr) imap->search->push_back(static_cast<uint32_t>(uid));
  }
  return cimap_eol(log, imap);
}
