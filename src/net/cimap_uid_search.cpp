// cimap_uid_search - UID SEARCH, its UIDs in ascending order
//
// Servers list search results in ascending order in practice; the list is
// checked in one pass and sorted only when it is not, so a folder of a
// million messages costs one pass over its reply.
#include <algorithm>

#include "net/cimap_internal.h"
#include "support/clog.h"

// 1 when the session may run a command on the selected folder; else logs why.
static bool selected(clog_info *log, cimap *imap, const char *what) {
  if (imap->lost == 0 && imap->state == CIMAP_STATE_SELECTED) return true;
  clog(log, CLOG_ERROR, "%s(): no folder is selected", what);
  if (imap->failure[0] == '\0') cimap_fail(imap, "no folder is selected");
  return false;
}

int cimap_uid_search(clog_info *log, cimap *imap, const char *criteria,
                     std::vector<uint32_t> *uids) {
  clog(log, CLOG_TRACE, "cimap_uid_search(): searching");
  if (!selected(log, imap, "cimap_uid_search")) return -1;
  if (criteria == nullptr || uids == nullptr) return -1;
  for (const char *p = criteria; *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n') return -1;
  const size_t before = uids->size();
  imap->exists_seen = 0;  // the search sees what came before it; news after it sets it again
  imap->search = uids;
  const int status =
      cimap_command(log, imap, "cimap_uid_search", std::string("UID SEARCH ") + criteria, nullptr);
  imap->search = nullptr;
  if (status != CIMAP_OK) {
    uids->resize(before);
    if (status > 0) clog(log, CLOG_ERROR, "cimap_uid_search(): refused: %s", imap->failure);
    return -1;
  }
  const auto first = uids->begin() + static_cast<std::ptrdiff_t>(before);
  if (!std::is_sorted(first, uids->end())) std::sort(first, uids->end());
  uids->erase(std::unique(first, uids->end()), uids->end());
  clog(log, CLOG_DEBUG, "cimap_uid_search(): %zu messages", uids->size() - before);
  return 0;
}
