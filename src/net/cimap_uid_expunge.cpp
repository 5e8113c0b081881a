// cimap_uid_expunge - remove one message flagged \Deleted, or a set
//
// Without UIDPLUS only a plain EXPUNGE is there, which removes every
// message flagged \Deleted in the folder, also those another client
// flagged and may still want to undelete: it is sent only when the one
// message asked for is the only one so flagged.
#include <algorithm>

#include "net/cimap_internal.h"
#include "support/clog.h"

int cimap_uid_expunge(clog_info *log, cimap *imap, const std::vector<uint32_t> &uids) {
  const std::string set = cimap_uid_set(uids);
  clog(log, CLOG_TRACE, "cimap_uid_expunge(): UID %s", set.c_str());
  if (imap->lost != 0 || imap->state != CIMAP_STATE_SELECTED || uids.empty() || uids[0] == 0) {
    clog(log, CLOG_ERROR, "cimap_uid_expunge(): no folder is selected, or UID 0");
    return -1;
  }
  std::string command = "UID EXPUNGE " + set;
  if (imap->cap_uidplus == 0) {
    std::vector<uint32_t> deleted;
    if (cimap_uid_search(log, imap, "DELETED", &deleted) != 0) return -1;
    if (deleted != uids) {
      size_t ours = 0;
      for (uint32_t uid : deleted)
        ours += std::binary_search(uids.begin(), uids.end(), uid) ? 1 : 0;
      clog(log, CLOG_WARN,
           "cimap_uid_expunge(): without UIDPLUS, and %zu other messages are flagged \\Deleted: "
           "UID %s is left flagged",
           deleted.size() - ours, set.c_str());
      cimap_fail(imap, "other messages are flagged \\Deleted and the server has no UID EXPUNGE");
      return -1;
    }
    command = "EXPUNGE";
  }
  const int status = cimap_command(log, imap, "cimap_uid_expunge", command, nullptr);
  if (status == CIMAP_OK) return 0;
  if (status > 0) clog(log, CLOG_ERROR, "cimap_uid_expunge(): refused: %s", imap->failure);
  return -1;
}

int cimap_uid_expunge(clog_info *log, cimap *imap, uint32_t uid) {
  return cimap_uid_expunge(log, imap, std::vector<uint32_t>{uid});
}
