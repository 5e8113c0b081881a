// cimap_uid_set - UIDs as an IMAP sequence set
#include "net/cimap_internal.h"

// Joins each run of consecutive UIDs into a range: 3, 4, 5, 9 gives "3:5,9". An empty list gives
// an empty string.
std::string cimap_uid_set(const std::vector<uint32_t> &uids) {
  std::string set;
  for (size_t i = 0; i < uids.size();) {
    size_t last = i;
    while (last + 1 < uids.size() && uids[last + 1] == uids[last] + 1) ++last;
    if (!set.empty()) set += ',';
    set += std::to_string(uids[i]);
    if (last > i) set += ':' + std::to_string(uids[last]);
    i = last + 1;
  }
  return set;
}
