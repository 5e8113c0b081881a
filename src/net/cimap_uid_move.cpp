// cimap_uid_move - move one message to another folder, or a set
//
// With MOVE the server moves it in one step. Without, the message is
// copied, flagged \Deleted and expunged; once the copy exists and the flag
// is set the message counts as moved, even when the expunge has to wait
// (other messages flagged \Deleted, no UIDPLUS): trying again would copy it
// twice. A folder that does not exist ([TRYCREATE]) is created, once.
#include "net/cimap_internal.h"
#include "support/clog.h"

// "UID MOVE|COPY <set> <folder>", creating the folder once when told to.
static int transfer(clog_info *log, cimap *imap, const char *verb, const std::string &set,
                    const char *folder) {
  std::string command = std::string("UID ") + verb + " " + set + " ";
  size_t ends[1];
  int literals = 0;
  if (cimap_append_string(&command, folder, imap->cap_literal_plus != 0, ends, &literals, 1) != 0) {
    clog(log, CLOG_ERROR, "cimap_uid_move(): no folder name, or one holding CR or LF");
    return -1;
  }
  for (int attempt = 0;; ++attempt) {
    imap->copyuid_validity = imap->copyuid_uid = 0;
    const int status = cimap_command(log, imap, "cimap_uid_move", command, nullptr, ends, literals);
    if (status == CIMAP_OK) return 0;
    if (status < 0) return -1;
    if (status != CIMAP_NO || imap->trycreate == 0 || attempt > 0) {
      clog(log, CLOG_ERROR, "cimap_uid_move(): UID %s refused: %s", verb, imap->failure);
      return -1;
    }
    clog(log, CLOG_DEBUG, "cimap_uid_move(): creating the folder");
    if (cimap_create(log, imap, folder) != 0) return -1;
  }
}

int cimap_uid_move(clog_info *log, cimap *imap, const std::vector<uint32_t> &uids,
                   const char *folder) {
  const std::string set = cimap_uid_set(uids);
  clog(log, CLOG_TRACE, "cimap_uid_move(): UID %s", set.c_str());
  if (imap->lost != 0 || imap->state != CIMAP_STATE_SELECTED || uids.empty() || uids[0] == 0) {
    clog(log, CLOG_ERROR, "cimap_uid_move(): no folder is selected, or UID 0");
    return -1;
  }
  if (imap->cap_move != 0) return transfer(log, imap, "MOVE", set, folder);
  if (transfer(log, imap, "COPY", set, folder) != 0 ||
      cimap_uid_store_flags(log, imap, uids, "+FLAGS.SILENT (\\Deleted)") != 0)
    return -1;
  if (cimap_uid_expunge(log, imap, uids) != 0 && imap->lost != 0) return -1;
  return 0;
}

int cimap_uid_move(clog_info *log, cimap *imap, uint32_t uid, const char *folder) {
  return cimap_uid_move(log, imap, std::vector<uint32_t>{uid}, folder);
}
