// cimap_uid_store_flags - change the flags of one message, or of a set
#include "net/cimap_internal.h"
#include "support/clog.h"

// Changes the flags of the whole set with a single UID STORE, `change` going out as given; 0 only
// when the command ends in CIMAP_OK.
int cimap_uid_store_flags(clog_info *log, cimap *imap, const std::vector<uint32_t> &uids,
                          const char *change) {
  const std::string set = cimap_uid_set(uids);
  clog(log, CLOG_TRACE, "cimap_uid_store_flags(): UID %s", set.c_str());
  // In an ascending list a 0 can only come first, so uids[0] is the one looked at.
  if (imap->lost != 0 || imap->state != CIMAP_STATE_SELECTED || uids.empty() || uids[0] == 0 ||
      change == nullptr) {
    clog(log, CLOG_ERROR, "cimap_uid_store_flags(): no folder is selected, or no change");
    if (imap->failure[0] == '\0') cimap_fail(imap, "no folder is selected, or no change");
    return -1;
  }
  // A CR or LF would end the command line early.
  for (const char *p = change; *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n') return -1;
  const int status =
      cimap_command(log, imap, "cimap_uid_store_flags", "UID STORE " + set + " " + change, nullptr);
  if (status == CIMAP_OK) return 0;
  if (status > 0) clog(log, CLOG_ERROR, "cimap_uid_store_flags(): refused: %s", imap->failure);
  return -1;
}

// A uid of 0 is refused by the set's own check.
int cimap_uid_store_flags(clog_info *log, cimap *imap, uint32_t uid, const char *change) {
  return cimap_uid_store_flags(log, imap, std::vector<uint32_t>{uid}, change);
}
