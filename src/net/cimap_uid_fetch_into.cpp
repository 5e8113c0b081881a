// cimap_uid_fetch_into - one message's bytes streamed into a file
//
// The batch fetch of a single UID: the same command, the same parsing.
#include "net/cimap_internal.h"

int cimap_uid_fetch_into(clog_info *log, cimap *imap, uint32_t uid, cfile **file, int64_t max_size,
                         int64_t *size) {
  cimap_fetch_item item{uid, file, 0, CIMAP_FETCH_FAILED};
  const int status = cimap_uid_fetch_batch(log, imap, &item, 1, max_size);
  if (size != nullptr) *size = item.size;
  return status != 0 ? CIMAP_FETCH_FAILED : item.result;
}
