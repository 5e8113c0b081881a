// cimap_uid_fetch_into - one message's bytes streamed into a file
//
// BODY.PEEK[] leaves the message's \Seen flag alone: a message whose post
// fails is fetched again by a later run exactly as it was. The bytes go to
// the caller's file as the literal arrives, so memory stays bounded
// whatever the message's size; with max_size only the first max_size + 1
// bytes are asked for (a partial fetch), so a message too large is told
// apart by its first bytes and its RFC822.SIZE, not by reading it whole.
#include "net/cimap_internal.h"
#include "support/clog.h"

int cimap_uid_fetch_into(clog_info *log, cimap *imap, uint32_t uid, cfile **file, int64_t max_size,
                         int64_t *size) {
  clog(log, CLOG_TRACE, "cimap_uid_fetch_into(): fetching UID %u", uid);
  if (size != nullptr) *size = 0;
  if (imap->lost != 0 || imap->state != CIMAP_STATE_SELECTED || uid == 0) {
    clog(log, CLOG_ERROR, "cimap_uid_fetch_into(): no folder is selected, or UID 0");
    if (imap->failure[0] == '\0') cimap_fail(imap, "no folder is selected, or UID 0");
    return CIMAP_FETCH_FAILED;
  }
  cimap_fetch_target target{};
  target.uid = uid;
  target.file = file;
  target.max_size = max_size;
  imap->fetch = &target;
  // With a limit only its first max_size + 1 bytes are asked for: a larger
  // message then costs no more than that to learn about, whatever its size.
  std::string items = "(UID RFC822.SIZE BODY.PEEK[])";
  if (max_size > 0) items = "(UID RFC822.SIZE BODY.PEEK[]<0." + std::to_string(max_size + 1) + ">)";
  const int status = cimap_command(log, imap, "cimap_uid_fetch_into",
                                   "UID FETCH " + std::to_string(uid) + " " + items, nullptr);
  imap->fetch = nullptr;
  if (target.full_size > target.size && target.stored == 0) target.size = target.full_size;
  if (size != nullptr) *size = target.size;
  if (status != CIMAP_OK) {
    if (status > 0) clog(log, CLOG_ERROR, "cimap_uid_fetch_into(): refused: %s", imap->failure);
    return CIMAP_FETCH_FAILED;
  }
  if (target.too_large != 0) {
    clog(log, CLOG_WARN, "cimap_uid_fetch_into(): UID %u is %lld bytes, more than %lld", uid,
         static_cast<long long>(target.size), static_cast<long long>(max_size));
    return CIMAP_FETCH_TOO_LARGE;
  }
  if (target.write_failed != 0) {
    clog_perror(log, CLOG_ERROR, "cimap_uid_fetch_into(): the message could not be stored");
    cimap_fail(imap, "the message could not be stored");
    return CIMAP_FETCH_FAILED;
  }
  if (target.stored == 0) {
    clog(log, CLOG_WARN, "cimap_uid_fetch_into(): UID %u is no longer in the folder", uid);
    return CIMAP_FETCH_GONE;
  }
  clog(log, CLOG_DEBUG, "cimap_uid_fetch_into(): UID %u, %lld bytes", uid,
       static_cast<long long>(target.size));
  return CIMAP_FETCH_STORED;
}
