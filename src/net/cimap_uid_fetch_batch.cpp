// cimap_uid_fetch_batch - the bytes of several messages, each streamed into its file
//
// BODY.PEEK[] leaves the messages' \Seen flags alone: a message whose post
// fails is fetched again by a later run exactly as it was. One command
// asks for every UID, so a batch costs one round trip instead of one per
// message; each body goes to its own file as its literal arrives, so memory
// stays bounded whatever the sizes. With max_size only the first
// max_size + 1 bytes of each are asked for (a partial fetch), so a message
// too large is told apart by its first bytes and its RFC822.SIZE, not by
// reading it whole.
//
// A UID the reply gave no body for is asked for again on its own: the
// server may have answered its body before its UID, which a batch cannot
// place, and a message is called gone only when a fetch of it alone says so.
#include <memory>
#include <new>

#include "net/cimap_internal.h"
#include "support/clog.h"

namespace {

// One UID FETCH of `table`'s targets. A cimap_command result.
int fetch_once(clog_info *log, cimap *imap, cimap_fetch_table *table) {
  std::vector<uint32_t> uids;
  uids.reserve(table->count);
  for (size_t i = 0; i < table->count; ++i) uids.push_back(table->targets[i].uid);
  // With a limit only its first max_size + 1 bytes are asked for: a larger
  // message then costs no more than that to learn about, whatever its size.
  std::string items = "(UID RFC822.SIZE BODY.PEEK[])";
  if (table->max_size > 0)
    items = "(UID RFC822.SIZE BODY.PEEK[]<0." + std::to_string(table->max_size + 1) + ">)";
  imap->fetch = table;
  const int status = cimap_command(log, imap, "cimap_uid_fetch_into",
                                   "UID FETCH " + cimap_uid_set(uids) + " " + items, nullptr);
  imap->fetch = nullptr;
  return status;
}

// The outcome of one target once its command was answered OK.
int settle(clog_info *log, cimap *imap, const cimap_fetch_target &t, int64_t max_size) {
  if (t.too_large != 0) {
    clog(log, CLOG_WARN, "cimap_uid_fetch_into(): UID %u is %lld bytes, more than %lld", t.uid,
         static_cast<long long>(t.size), static_cast<long long>(max_size));
    return CIMAP_FETCH_TOO_LARGE;
  }
  if (t.write_failed != 0) {
    clog_perror(log, CLOG_ERROR, "cimap_uid_fetch_into(): the message could not be stored");
    cimap_fail(imap, "the message could not be stored");
    return CIMAP_FETCH_FAILED;
  }
  if (t.stored == 0) {
    clog(log, CLOG_WARN, "cimap_uid_fetch_into(): UID %u is no longer in the folder", t.uid);
    return CIMAP_FETCH_GONE;
  }
  clog(log, CLOG_DEBUG, "cimap_uid_fetch_into(): UID %u, %lld bytes", t.uid,
       static_cast<long long>(t.size));
  return CIMAP_FETCH_STORED;
}

}  // namespace

int cimap_uid_fetch_batch(clog_info *log, cimap *imap, cimap_fetch_item *items, size_t count,
                          int64_t max_size) {
  for (size_t i = 0; i < count; ++i) {
    items[i].size = 0;
    items[i].result = CIMAP_FETCH_FAILED;
  }
  bool ordered = count > 0;
  for (size_t i = 0; i < count; ++i)
    if (items[i].uid == 0 || (i > 0 && items[i].uid <= items[i - 1].uid)) ordered = false;
  if (imap->lost != 0 || imap->state != CIMAP_STATE_SELECTED || !ordered) {
    clog(log, CLOG_ERROR,
         "cimap_uid_fetch_batch(): no folder is selected, or the UIDs are not ascending");
    if (imap->failure[0] == '\0') cimap_fail(imap, "no folder is selected, or bad UIDs");
    return -1;
  }
  clog(log, CLOG_TRACE, "cimap_uid_fetch_batch(): fetching %zu messages, UID %u first", count,
       items[0].uid);
  std::unique_ptr<cimap_fetch_target[]> targets(new (std::nothrow) cimap_fetch_target[count]());
  if (targets == nullptr) {
    cimap_fail(imap, "out of memory");
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    targets[i].uid = items[i].uid;
    targets[i].file = items[i].file;
  }
  cimap_fetch_table table{targets.get(), count, max_size};
  int status = CIMAP_OK;
  try {
    status = fetch_once(log, imap, &table);
  } catch (const std::bad_alloc &) {
    cimap_fail(imap, "out of memory");
    return -1;
  }
  if (status < 0) return -1;
  if (status != CIMAP_OK)
    clog(log, CLOG_ERROR, "cimap_uid_fetch_into(): refused: %s", imap->failure);
  for (size_t i = 0; i < count; ++i) {
    const cimap_fetch_target &t = targets[i];
    cimap_fetch_item &item = items[i];
    // Alone, a refusal fails the message; in a batch what came whole
    // stands, and the others are asked for on their own.
    const bool settled = t.stored != 0 || t.too_large != 0 || t.write_failed != 0;
    if (count > 1 && !settled) {
      cimap_fetch_item one{t.uid, t.file, 0, CIMAP_FETCH_FAILED};
      if (cimap_uid_fetch_batch(log, imap, &one, 1, max_size) != 0) {
        for (size_t j = 0; j < count; ++j) items[j].result = CIMAP_FETCH_FAILED;
        return -1;
      }
      item.size = one.size;
      item.result = one.result;
      continue;
    }
    item.size = t.full_size > t.size && t.stored == 0 ? t.full_size : t.size;
    item.result =
        status != CIMAP_OK && count == 1 ? CIMAP_FETCH_FAILED : settle(log, imap, t, max_size);
  }
  return 0;
}
