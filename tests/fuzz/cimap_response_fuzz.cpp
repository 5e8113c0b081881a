// Fuzz target: the IMAP client's response parser, fed the input as
// everything a server sends during one session (greeting, LOGIN, SELECT,
// UID SEARCH, UID FETCH of one message or, for a search of three or more,
// of a batch, IDLE, LOGOUT).
//
// Whatever the bytes, every operation returns; once the session is lost
// every later operation fails at once; the failure text is one printable
// line; the UIDs of a search are strictly ascending and never 0; the
// bytes of the fetched bodies never exceed what was read; every message of
// a batch gets one of the fetch results.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/cimap.h"
#include "support/cfile.h"

namespace {

void check_failure(const cimap *imap) {
  const size_t n = strnlen(imap->failure, CIMAP_FAILURE_SIZE);
  if (n >= CIMAP_FAILURE_SIZE) torvane_fuzz::fuzz_fault("failure text not terminated");
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(imap->failure[i]);
    if (c < 0x20 || c > 0x7e) torvane_fuzz::fuzz_fault("failure text not printable");
  }
}

// After a step: a lost session stays lost and refuses the next step.
void after(cimap *imap, int result, bool *was_lost) {
  check_failure(imap);
  if (*was_lost && result == 0) torvane_fuzz::fuzz_fault("a lost session answered 0");
  if (*was_lost && imap->lost == 0) torvane_fuzz::fuzz_fault("a lost session came back");
  *was_lost = imap->lost != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  cimap *imap = cimap_new(nullptr, "127.0.0.1", 143, 1, CIMAP_TLS_NONE);
  if (imap == nullptr) return 0;
  cimap_owner owner(imap);
  torvane_fuzz::uneven_feed f{data, size, 0};
  imap->source = torvane_fuzz::uneven_read;
  imap->source_context = &f;
  bool lost = false;
  after(imap, cimap_connect(nullptr, imap), &lost);
  after(imap, cimap_login(nullptr, imap, "user", "pass"), &lost);
  after(imap, cimap_select(nullptr, imap, "INBOX"), &lost);
  std::vector<uint32_t> uids;
  after(imap, cimap_uid_search(nullptr, imap, "ALL", &uids), &lost);
  for (size_t i = 0; i < uids.size(); ++i)
    if (uids[i] == 0 || (i > 0 && uids[i] <= uids[i - 1]))
      torvane_fuzz::fuzz_fault("search UIDs not strictly ascending");
  if (uids.size() < 3) {
    int64_t got = 0;
    const int fetched =
        cimap_uid_fetch_into(nullptr, imap, uids.empty() ? 1 : uids[0], nullptr, 1 << 20, &got);
    after(imap, fetched == CIMAP_FETCH_STORED ? 0 : -1, &lost);
    if (fetched == CIMAP_FETCH_STORED && got > static_cast<int64_t>(size))
      torvane_fuzz::fuzz_fault("a body longer than the input");
  } else {
    std::vector<cimap_fetch_item> items;
    for (size_t i = 0; i < uids.size() && i < 8; ++i)
      items.push_back(cimap_fetch_item{uids[i], nullptr, -1, 99});
    const int fetched = cimap_uid_fetch_batch(nullptr, imap, items.data(), items.size(), 1 << 20);
    after(imap, fetched, &lost);
    int64_t stored = 0;
    for (const cimap_fetch_item &item : items) {
      if (item.result < CIMAP_FETCH_GONE || item.result > CIMAP_FETCH_STORED)
        torvane_fuzz::fuzz_fault("a batch message without a fetch result");
      if (fetched != 0 && item.result != CIMAP_FETCH_FAILED)
        torvane_fuzz::fuzz_fault("a failed batch with a message not failed");
      if (item.result == CIMAP_FETCH_STORED) stored += item.size;
    }
    if (stored > static_cast<int64_t>(size))
      torvane_fuzz::fuzz_fault("bodies longer than the input");
  }
  after(imap, cimap_uid_move(nullptr, imap, 1, "Done"), &lost);
  after(imap, cimap_idle_start(nullptr, imap), &lost);
  bool exists = false;
  const int waited = cimap_idle_wait(nullptr, imap, 0, &exists);
  after(imap, waited >= 0 ? 0 : -1, &lost);
  after(imap, cimap_idle_done(nullptr, imap), &lost);
  after(imap, cimap_logout(nullptr, imap), &lost);
  return 0;
}
