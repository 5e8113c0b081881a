// pop3_ledger_new, pop3_ledger_next, pop3_ledger_delivered,
// pop3_ledger_mailbox, pop3_ledger_write, pop3_ledger_destroy - what became
// of each collected message, written into its mailbox's state, and where it
// came from
//
// The collection (on its own thread) and the deliveries share the ledger
// under its lock.
//
// "delivered" and "kept" lines (with the count of failed deliveries and the
// time of the last) are appended as each delivery ends; the run's
// last step rewrites every state whole. A run that ends before that leaves
// the message recorded as stored, and the next run delivers it (the one
// window in which a message can be posted twice: accepted by the receiver,
// not yet recorded).
#include <cstdint>
#include <ctime>
#include <new>

#include "driver/driver.h"
#include "driver/pop3_internal.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

pop3_ledger *pop3_ledger_new() { return new (std::nothrow) pop3_ledger; }

bool pop3_ledger_next(pop3_ledger *ledger, std::string *path) {
  if (ledger == nullptr) return false;
  std::unique_lock<std::mutex> hold(ledger->lock);
  ledger->ready_now.wait(hold, [ledger] { return !ledger->ready.empty() || ledger->collected; });
  if (ledger->ready.empty()) return false;
  path->swap(ledger->ready.front());
  ledger->ready.pop_front();
  return true;
}

const char *pop3_ledger_mailbox(const pop3_ledger *ledger, const char *path) {
  if (ledger == nullptr || path == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(ledger->lock);
  auto found = ledger->mailbox_by_path.find(path);
  return found != ledger->mailbox_by_path.end() ? found->second.c_str() : nullptr;
}

void pop3_ledger_delivered(clog_info *log, pop3_ledger *ledger, const char *path, int status) {
  if (ledger == nullptr || path == nullptr) return;
  // A delivery cut short by a stop signal was not refused: the copy stays
  // recorded as stored, so the next run delivers it.
  if (status != TORVANE_EX_OK && g_cfile_stop != 0) return;
  std::lock_guard<std::mutex> hold(ledger->lock);
  try {
    auto found = ledger->by_path.find(path);
    if (found == ledger->by_path.end()) return;
    const auto &[state, uid, attempts] = found->second;
    // A kept copy is offered again by later runs, less often the more it
    // failed: the attempts and the time of this one go with it.
    const uint16_t tried = attempts < UINT16_MAX ? static_cast<uint16_t>(attempts + 1) : attempts;
    pop3_state_set(log, state, uid,
                   status == TORVANE_EX_OK ? pop3_status::delivered : pop3_status::kept,
                   spool_base_name(path), tried, static_cast<int64_t>(time(nullptr)));
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "POP3: out of memory recording the delivery of %s", path);
  }
}

int pop3_ledger_write(clog_info *log, pop3_ledger *ledger) {
  if (ledger == nullptr) return 0;
  int result = 0;
  for (auto &state : ledger->states)
    if (pop3_state_rewrite(log, state.get()) != 0) result = -1;
  return result;
}

void pop3_ledger_destroy(pop3_ledger **p) {
  if (p == nullptr) return;
  delete *p;
  *p = nullptr;
}
