// pop3_collect - poll every configured mailbox once
//
// The last configured mailbox is polled first (the sessions are taken off the
// end of the list). From each, at most max_pop3_messages messages are stored,
// the limit compared as unsigned so that a negative value sets none.
//
// Nothing is deleted on the server before its stored copy is safe. A
// session first retrieves its messages, then forces the stored files to
// storage (one syncfs of the spool's file system), records their ids as
// stored in the mailbox's state and forces that too, and only then sends the
// DELE of each (checked against the number and id it was listed with) and
// QUIT, which commits the deletions. A lost session is left at once: no
// further command goes to a dead connection, the server keeps what was not
// committed, and the state says what is stored already. A QUIT that is not
// answered "+OK" counts as a lost session: the server may list those
// messages again.
//
// With UIDL (pop3/uidl 1, the default, and a server that answers it) a
// message whose id is recorded is never retrieved again: it is deleted when
// delete is on (with delete "delivered": once it was delivered), and left
// alone otherwise. Copies recorded as stored by an earlier run that ended
// before delivering them are queued for delivery first, and so are copies
// kept after a failed delivery once their back-off has passed (5 minutes,
// doubling up to 6 hours), until they are keep_days old.
//
// Posting overlaps collecting: the deliveries (on the caller's thread) take
// each stored message from the ledger once it is ready, while the next ones
// are retrieved. A message whose id the state tracks is ready once its copy
// is synced and recorded as stored, before its DELE and QUIT: a run that
// ends before QUIT leaves it on the server, and the next run finds its id
// recorded (delivered, or stored with its copy) and does not fetch it again.
// With a long listing the session therefore commits in groups (16 messages,
// then twice as many each time up to 256) instead of once at its end, so
// that the first posts start early and the syncs stay few. A message
// without such a record (no state, no UIDL, or an id the server gave
// badly) is ready only once its session has ended, as a run that ends
// before QUIT would fetch it again. The ledger's lock is held while the
// collection works on the states and the ledger, and let go while it waits
// for the server or for a sync.
//
// global/pop3_batch ends the session after that many messages and opens a
// new one, so that a lost session undoes at most that many deletions even
// on a server without UIDL. A new session follows only when the last one
// got somewhere (stored or deleted a message) and its QUIT was accepted,
// and batching ends (WARN) when the next session still lists what the last
// one deleted, or when there are more sessions than the first listing needs.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "driver/driver.h"
#include "driver/metrics.h"
#include "driver/oauth2.h"
#include "driver/pop3_internal.h"
#include "net/cpop3.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "support/raii.h"

#include <fcntl.h>
#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

// A message of the current group: retrieved (path set) or recorded earlier,
// waiting for its DELE until the group is safe.
struct pending {
  int32_t number;
  bool stored_now;  // retrieved in this session: its "stored" line comes at commit
  std::string uid;
  std::string file;
};

// What the last committed session of a mailbox removed, to be checked
// against the next session's listing.
struct last_session {
  bool deleted_any = false;
  int listed = 0;   // messages its listing had
  int deleted = 0;  // DELE answered +OK
  std::unordered_set<std::string> uids;
};

// One mailbox's collection.
struct mailbox_run {
  clog_info *log = nullptr;
  cpop3 *pop3 = nullptr;
  const run_config *config = nullptr;
  pop3_ledger *ledger = nullptr;
  pop3_state *state = nullptr;  // the ledger's, or null without UIDL state
  std::string dir;              // tmp_dir
  std::string name;             // for log lines
  uint32_t retrieved = 0;       // toward max_pop3_messages
  bool left_behind = false;     // a message could not be stored, or the session was lost
  uint32_t not_retrieved = 0;   // messages the server refused to send, in this run
  int sessions = 0;
  int session_cap = 0;  // set by the first listing when batches are on
  std::unordered_set<std::string> warned_size;
  std::vector<pending> group;
  last_session last;
  bool progress = false;                         // this session stored or deleted a message
  size_t commit_at = 0;                          // group size that commits mid-session; 0: none
  std::unique_lock<std::mutex> *hold = nullptr;  // the ledger's lock, held while working
  // Retrieved copies not yet ready for delivery, and whether each may be
  // handed over once its group is committed (its id is in the state).
  std::vector<std::pair<std::string, bool>> waiting;
  // Ids of the earlier copies this run posts: with delete "delivered" they
  // are deleted by the run after their delivery, never by this one, however
  // far its posts have got.
  std::unordered_set<std::string> offered;
};

// The first and the largest group a session commits before its end.
constexpr size_t kFirstGroup = 16;
constexpr size_t kLargestGroup = 256;

// Runs `step` with the ledger's lock let go: a wait for the server or a
// sync, during which the deliveries record what became of their messages.
template <typename Step>
auto unlocked(mailbox_run &run, Step step) {
  if (run.hold == nullptr) return step();
  run.hold->unlock();
  torvane::scope_exit relock([&run] { run.hold->lock(); });
  return step();
}

// Hands a stored copy to the deliveries (the lock is held).
void hand_over(mailbox_run &run, const std::string &path) {
  run.ledger->ready.push_back(path);
  run.ledger->ready_now.notify_one();
}

// Hands over the waiting copies: all of them, or (`tracked_only`) those
// whose ids are recorded as stored.
void hand_over_waiting(mailbox_run &run, bool tracked_only) {
  std::vector<std::pair<std::string, bool>> left;
  for (auto &[path, tracked] : run.waiting) {
    if (tracked_only && !tracked)
      left.emplace_back(std::move(path), tracked);
    else
      hand_over(run, path);
  }
  run.waiting.swap(left);
}

constexpr int64_t kFirstBackOff = 5 * 60;
constexpr int64_t kLongestBackOff = 6 * 60 * 60;
constexpr time_t kEmptyCopyAge = 10 * 60;

bool file_exists(const std::string &path, time_t *modified = nullptr) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (modified != nullptr) *modified = st.st_mtime;
  return true;
}

// The wait after the n-th failed delivery of a kept copy.
int64_t back_off(uint16_t attempts) {
  int64_t wait = kFirstBackOff;
  for (uint16_t i = 1; i < attempts && wait < kLongestBackOff; ++i) wait *= 2;
  return wait < kLongestBackOff ? wait : kLongestBackOff;
}

// The mailbox as the envelope recipient of what it holds: its user when
// that is an address already, else user@host.
std::string mailbox_address(const cpop3 *pop3) {
  std::string user = pop3->user != nullptr ? pop3->user->buffer : "";
  if (user.find('@') != std::string::npos || pop3->host == nullptr) return user;
  return user + "@" + pop3->host->buffer;
}

// The mailbox as log lines name it: user@host:port, never the password.
std::string mailbox_name(const cpop3 *pop3) {
  std::string name = pop3->user != nullptr ? pop3->user->buffer : "";
  name += "@";
  name += pop3->host != nullptr ? pop3->host->buffer : "";
  return name + ":" + std::to_string(pop3->port);
}

// ERROR "POP3: <mailbox>: <what>: <the session's reason>"; the run ends
// with 70 for it.
void report_failure(mailbox_run &run, const char *what) {
  const char *reason = run.pop3->failure[0] != '\0' ? run.pop3->failure : "no reason given";
  const std::string hint = tls_hint(run.pop3->tls == CPOP3_TLS_POP3S, false, reason);
  clog(run.log, CLOG_ERROR, "POP3: %s: %s: %s%s", mailbox_name(run.pop3).c_str(), what, reason,
       hint.c_str());
  run.left_behind = true;
}

// Queues a stored copy for delivery: handed over now when `ready`, else
// once its group is committed (or its session has ended). -1 (logged) when
// it could not be.
int queue(mailbox_run &run, const std::string &path, std::string_view uid, uint16_t attempts,
          bool ready) {
  try {
    if (ready)
      hand_over(run, path);
    else
      run.waiting.emplace_back(path, !uid.empty());
  } catch (const std::bad_alloc &) {
    clog(run.log, CLOG_ERROR, "POP3: out of memory, the email stays in %s", path.c_str());
    return -1;
  }
  if (ready && !uid.empty()) run.offered.emplace(uid);
  if (run.state != nullptr && !uid.empty())
    run.ledger->by_path[path] = pop3_ledger::entry{run.state, std::string(uid), attempts};
  // The mailbox names the message in its MARK line, and is its envelope_to.
  try {
    run.ledger->mailbox_by_path[path] = mailbox_address(run.pop3);
  } catch (const std::bad_alloc &) {
    clog(run.log, CLOG_WARN, "POP3: out of memory, %s is posted without its mailbox", path.c_str());
  }
  return 0;
}

// A copy kept after a failed delivery: offered again once its back-off has
// passed, until it is keep_days old; then left for torvane-requeue. A copy
// that is gone was handed on (torvane-requeue delivered it, or a person
// took it away): its id counts as delivered, so that the message is not
// fetched again (and, with delete "delivered", is deleted on the server).
void offer_kept(mailbox_run &run, std::string_view uid, const pop3_state_record &record, time_t now,
                std::vector<std::string> &handed_on) {
  const std::string path = run.dir + std::string(pop3_state_file(run.state, record));
  time_t modified = 0;
  if (!file_exists(path, &modified)) {
    clog(run.log, CLOG_WARN,
         "POP3: %s: the kept copy %s of %.*s is gone (requeued or removed): taken as delivered",
         run.name.c_str(), path.c_str(), static_cast<int>(uid.size()), uid.data());
    handed_on.emplace_back(uid);
    return;
  }
  const int64_t keep = static_cast<int64_t>(run.config->keep_days) * 24 * 60 * 60;
  if (now - modified >= keep) {
    clog(run.log, CLOG_WARN,
         "POP3: %s: %s was kept for %d days or more: no longer offered, left for "
         "torvane-requeue",
         run.name.c_str(), path.c_str(), run.config->keep_days);
    return;
  }
  // Without the time of the last try (an older state), it is offered now.
  if (record.attempts > 0 && record.last_try > 0 &&
      now < record.last_try + back_off(record.attempts)) {
    clog(run.log, CLOG_DEBUG, "POP3: %s: %s was tried %u times, offered again in %lld s",
         run.name.c_str(), path.c_str(), static_cast<unsigned>(record.attempts),
         static_cast<long long>(record.last_try + back_off(record.attempts) - now));
    return;
  }
  clog(run.log, CLOG_WARN, "POP3: %s: offering %s again, kept after %u failed deliveries",
       run.name.c_str(), path.c_str(), static_cast<unsigned>(record.attempts));
  queue(run, path, uid, record.attempts, true);
}

// Copies an earlier run stored but did not deliver (it ended first) are
// complete: they were on storage before their ids were recorded. They are
// delivered first, before anything new, whether the server answers or not,
// and so are kept copies that are due again.
void queue_earlier_copies(mailbox_run &run) {
  std::vector<std::string> gone, handed_on;
  const time_t now = time(nullptr);
  for (size_t i = 0; i < run.state->records.size(); ++i) {
    if (i % 4096 == 4095 && g_cfile_stop != 0) break;
    const pop3_state_record record = run.state->records[i];
    const std::string_view uid = pop3_state_uid(run.state, record);
    if (record.status == pop3_status::kept) {
      offer_kept(run, uid, record, now, handed_on);
      continue;
    }
    if (record.status != pop3_status::stored) continue;
    const std::string path = run.dir + std::string(pop3_state_file(run.state, record));
    if (file_exists(path)) {
      clog(run.log, CLOG_WARN, "POP3: %s: delivering %s, stored by an earlier run",
           run.name.c_str(), path.c_str());
      queue(run, path, uid, 0, true);
    } else {
      // Someone took it away (re-imported it, perhaps): forgotten, so that
      // a message the server still has is fetched again rather than lost.
      clog(run.log, CLOG_WARN, "POP3: %s: the stored copy %s of %.*s is gone", run.name.c_str(),
           path.c_str(), static_cast<int>(uid.size()), uid.data());
      gone.emplace_back(uid);
    }
  }
  for (const auto &uid : gone) pop3_state_forget(run.state, uid);
  for (const auto &uid : handed_on)
    if (pop3_state_set(run.log, run.state, uid, pop3_status::delivered, "") != 0)
      run.left_behind = true;
}

// The ids of the current listing.
std::unordered_set<std::string_view> listed_ids(const cpop3 *pop3) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(static_cast<size_t>(pop3->list->count));
  for (linkedlist_node *n = pop3->list->head; n != nullptr; n = n->next) {
    const auto *message = static_cast<const cpop3_message *>(n->data);
    if (message->uid[0] != '\0') listed.insert(message->uid);
  }
  return listed;
}

// Once the first session has the server's ids: a copy fetched but never
// confirmed (the run ended before its stored line) is dropped when the
// server still has the message, which is then fetched again; ids of
// messages handled and gone from the server are pruned; then the state is
// rewritten whole.
int prune(mailbox_run &run) {
  // A state without records has nothing to match (a first run, or one that
  // leaves every message on the server unrecorded): no table of the ids.
  if (run.state->records.empty()) return pop3_state_rewrite(run.log, run.state);
  const std::unordered_set<std::string_view> listed = listed_ids(run.pop3);
  std::vector<std::string> forget;
  for (size_t i = 0; i < run.state->records.size(); ++i) {
    if (i % 4096 == 4095 && g_cfile_stop != 0) return -1;
    const pop3_state_record &record = run.state->records[i];
    if (record.status == pop3_status::gone) continue;
    const std::string_view uid = pop3_state_uid(run.state, record);
    const bool on_server = listed.count(uid) != 0;
    const std::string path = run.dir + std::string(pop3_state_file(run.state, record));
    if (record.status == pop3_status::fetched) {
      if (on_server) {
        cfile_unlink(path.c_str());
        clog(run.log, CLOG_DEBUG, "POP3: %s: %s was never confirmed, fetching %.*s again",
             run.name.c_str(), path.c_str(), static_cast<int>(uid.size()), uid.data());
      } else if (file_exists(path)) {
        clog(run.log, CLOG_WARN,
             "POP3: %s: %s was never confirmed and the server no longer has %.*s; it stays for "
             "a person",
             run.name.c_str(), path.c_str(), static_cast<int>(uid.size()), uid.data());
      }
      forget.emplace_back(uid);
    } else if (record.status == pop3_status::delivered && !on_server) {
      forget.emplace_back(uid);
    }
  }
  for (const auto &uid : forget) pop3_state_forget(run.state, uid);
  return pop3_state_rewrite(run.log, run.state);
}

// Forces the stored messages to storage: the files of the spool's file
// system at once (Windows: each file of the group). 0, or -1 (logged).
int sync_stored(mailbox_run &run) {
#ifdef _WIN32
  for (const pending &p : run.group) {
    if (!p.stored_now) continue;
    // _commit needs a handle open for writing.
    cfile *file = cfile_open((run.dir + p.file).c_str(), O_RDWR);
    int result = file != nullptr ? cfile_sync(&file) : -1;
    if (file != nullptr) {
      cfile_destroy(&file);
    }
    if (result != 0) {
      clog_perror(run.log, CLOG_ERROR, "POP3: could not sync the stored emails");
      return -1;
    }
  }
  return 0;
#else
  int fd = open(run.dir.empty() ? "." : run.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int result = fd >= 0 ? syncfs(fd) : -1;
  if (fd >= 0) close(fd);
  if (result != 0) {
    clog_perror(run.log, CLOG_ERROR, "POP3: could not sync the stored emails");
    return -1;
  }
  return 0;
#endif
}

// Whether listing entry `number` is still the message `uid` (or, without
// ids, any message): a DELE goes only to the message it is meant for.
bool still_listed(const std::unordered_map<int32_t, const cpop3_message *> &by_number,
                  const pending &p) {
  auto found = by_number.find(p.number);
  return found != by_number.end() && (p.uid.empty() || p.uid == found->second->uid);
}

// Makes the group safe and marks it for deletion: stored files on storage,
// their ids recorded as stored and that on storage, then one DELE each.
// When a step fails nothing is marked, so the server keeps every message.
// The copies whose ids are recorded are handed over once they are safe.
// Returns whether the group was safe and every DELE was accepted; adds to
// the session's deletions and progress (a message stored or deleted).
bool commit(mailbox_run &run) {
  cpop3 *pop3 = run.pop3;
  size_t stored = 0;
  for (const pending &p : run.group) stored += p.stored_now ? 1 : 0;
  bool safe = true;
  // Without deletions and without a state nothing relies on the copies yet.
  if (stored > 0 && (pop3->delete_flag != 0 || run.state != nullptr)) {
    safe = unlocked(run, [&run] { return sync_stored(run); }) == 0;
    for (const pending &p : run.group)
      if (safe && p.stored_now && run.state != nullptr && !p.uid.empty())
        safe = pop3_state_set(run.log, run.state, p.uid, pop3_status::stored, p.file) == 0;
    // The sync lets the deliveries go on appending their lines meanwhile.
    if (safe && run.state != nullptr)
      safe = unlocked(run, [&run] { return pop3_state_sync(run.log, run.state); }) == 0;
    if (safe) clog(run.log, CLOG_DEBUG, "POP3: %zu stored emails synced to disk", stored);
  }
  if (!safe) {
    clog(run.log, CLOG_ERROR, "POP3: %s: the stored emails are not safe, deleting none",
         run.name.c_str());
    run.left_behind = true;
  }
  std::unordered_map<int32_t, const cpop3_message *> by_number;
  for (linkedlist_node *n = pop3->list->head; safe && n != nullptr; n = n->next) {
    const auto *message = static_cast<const cpop3_message *>(n->data);
    by_number[message->number] = message;
  }
  if (safe && run.state != nullptr) hand_over_waiting(run, true);
  bool refused = false;
  torvane::scope_exit relock([&run] {
    if (run.hold != nullptr) run.hold->lock();
  });
  if (run.hold != nullptr) run.hold->unlock();  // only the session's own records below
  std::vector<const pending *> doomed;
  for (const pending &p : run.group) {
    if (!safe || pop3->lost != 0 || pop3->delete_flag == 0) break;
    // With delete "delivered" only ids recorded as delivered are in the group.
    if (pop3->delete_flag == kPop3DeleteDelivered && p.stored_now) continue;
    if (!still_listed(by_number, p)) {
      clog(run.log, CLOG_ERROR,
           "POP3: %s: message %d is not the one retrieved as %s, not deleting it", run.name.c_str(),
           p.number, p.uid.empty() ? "-" : p.uid.c_str());
      run.left_behind = true;
      continue;
    }
    doomed.push_back(&p);
  }
  std::vector<int32_t> numbers;
  for (const pending *p : doomed) numbers.push_back(p->number);
  std::vector<int> results(numbers.size(), -1);
  if (!numbers.empty())
    cpop3_dele_all(run.log, pop3, numbers.data(), static_cast<int>(numbers.size()), results.data());
  for (size_t i = 0; i < doomed.size(); ++i) {
    const pending &p = *doomed[i];
    if (results[i] == 0) {
      ++run.last.deleted;
      if (!p.uid.empty()) run.last.uids.insert(p.uid);
    } else if (pop3->lost == 0) {
      clog(run.log, CLOG_WARN, "POP3: %s: DELE of message %d was refused: it stays on the server%s",
           run.name.c_str(), p.number, p.uid.empty() ? " and the next run fetches it again" : "");
      run.left_behind = true;
      refused = true;
    }
  }
  run.last.deleted_any = run.last.deleted > 0;
  run.last.listed = static_cast<int>(pop3->list->count);
  run.group.clear();
  if (stored > 0 || run.last.deleted_any) run.progress = true;
  // A refused DELE leaves its message listed: a new session would take it
  // again.
  return safe && !refused;
}

// One WARN per message and run for a message over max_size; `listed`:
// LIST said so (else the message grew past it while it was retrieved).
void warn_too_large(mailbox_run &run, const cpop3_message *message, bool listed = true) {
  std::string key = message->uid[0] != '\0'
                        ? std::string(message->uid)
                        : std::to_string(message->number) + "/" + std::to_string(message->size);
  if (!run.warned_size.insert(key).second) return;
  if (listed)
    clog(run.log, CLOG_WARN,
         "POP3: message %d is %lld bytes, larger than max_size %lld: left on the server",
         message->number, static_cast<long long>(message->size),
         static_cast<long long>(run.pop3->max_size));
  else
    clog(run.log, CLOG_WARN,
         "POP3: message %d is larger than max_size %lld (LIST said %lld bytes): left on the "
         "server",
         message->number, static_cast<long long>(run.pop3->max_size),
         static_cast<long long>(message->size));
}

// Retrieves the message at the cursor into a file that is made and recorded
// as fetched before the message comes, so that a run ending in the middle
// of it leaves nothing unaccounted for in the temporary directory (the next
// run removes the copy and fetches the message again). 0 with *stored_path
// set; -1 otherwise, the file removed; *recorded false when the state could
// not be written.
int fetch_recorded(mailbox_run &run, const std::string &uid, std::string *stored_path,
                   bool *recorded, int *result) {
  *recorded = true;
  *result = CPOP3_RETR_FAILED;
  cfile_owner file(
      unlocked(run, [&run] { return spool_file_new(run.config->tmp, spool_kind::copy); }));
  if (file == nullptr) {
    clog_perror(run.log, CLOG_ERROR, "cpop3_retr(): could not open temp file for saving message");
    cpop3_skip(run.log, run.pop3);  // not asked for: it stays on the server
    return -1;
  }
  const std::string path = file->path;
  torvane::scope_exit remove([&] {
    file.reset();
    cfile_unlink(path.c_str());
  });
  if (pop3_state_set(run.log, run.state, uid, pop3_status::fetched,
                     spool_base_name(path.c_str())) != 0) {
    *recorded = false;
    return -1;
  }
  cfile *into = file.get();
  *result = unlocked(run, [&run, &into] { return cpop3_retr_into(run.log, run.pop3, &into); });
  if (*result != CPOP3_RETR_STORED) {
    pop3_state_forget(run.state, uid);  // its line stays; the next run finds no file
    return -1;
  }
  remove.cancel();
  *stored_path = path;
  return 0;
}

// Retrieves one message and queues it; false when the mailbox cannot go on.
bool retrieve(mailbox_run &run, const cpop3_message *message) {
  const std::string uid = run.pop3->has_uidl != 0 && run.state != nullptr ? message->uid : "";
  const int32_t number = message->number;
  std::string stored_path;
  int result = CPOP3_RETR_FAILED;
  if (uid.empty()) {
    torvane::owned<char, free> path(unlocked(
        run, [&run, &result] { return cpop3_retr(run.log, run.pop3, run.config->tmp, &result); }));
    if (path != nullptr) stored_path = path.get();
  } else {
    bool recorded = true;
    if (fetch_recorded(run, uid, &stored_path, &recorded, &result) != 0 && !recorded) {
      run.left_behind = true;  // neither fetched nor deleted: the mailbox stops here
      return false;
    }
  }
  if (result == CPOP3_RETR_TOO_LARGE) {
    warn_too_large(run, message, false);  // not stored, left on the server
    return true;
  }
  if (stored_path.empty()) {
    // The message stays on the server (or the session is gone, said below).
    // Named one by one up to a point: a server refusing every RETR of a
    // long listing must not write a line for each.
    constexpr uint32_t named = 10;
    if (run.pop3->lost == 0 && ++run.not_retrieved <= named) {
      const std::string what = "message " + std::to_string(number) + " was not retrieved";
      report_failure(run, what.c_str());
    } else if (run.pop3->lost == 0 && run.not_retrieved == named + 1) {
      report_failure(run, "more messages were not retrieved (not named one by one)");
    }
    run.left_behind = true;
    return run.pop3->lost == 0;
  }
  if (queue(run, stored_path, uid, 0, false) != 0) {
    run.left_behind = true;
    return true;
  }
  ++run.retrieved;
  run.group.push_back(pending{number, true, uid, spool_base_name(stored_path.c_str())});
  return true;
}

// Whether a message whose id is recorded as `status` gets a DELE now.
bool deletes_known(const cpop3 *pop3, pop3_status status) {
  if (pop3->delete_flag == kPop3DeleteDelivered) return status == pop3_status::delivered;
  return pop3->delete_flag != 0;
}

// Whether the message the listing's entry `message` names is one
// take_messages retrieves (not handled before, not too large).
bool to_retrieve(const mailbox_run &run, const cpop3_message *message) {
  if (run.state != nullptr && run.pop3->has_uidl != 0 && message->uid[0] != '\0') {
    const pop3_state_record *known = pop3_state_find(run.state, message->uid);
    if (known != nullptr && known->status != pop3_status::fetched) return false;
  }
  return run.pop3->max_size <= 0 || message->size <= run.pop3->max_size;
}

// On a pipelining session: asks for the next messages to retrieve from
// `first` (the one at the cursor) on, up to CPOP3_MOST_AHEAD unanswered,
// within the run's limit, the batch (`room` more, 0 for no batch) and the
// current group, so that no reply of a RETR is due when the group commits.
void ask_ahead(mailbox_run &run, const cpop3_message *first, uint32_t room) {
  cpop3 *pop3 = run.pop3;
  const auto limit = static_cast<uint32_t>(run.config->max_pop3_messages);
  uint32_t counted = 0;  // messages from the cursor on that will be retrieved
  for (linkedlist_node *n = pop3->list->cursor; n != nullptr; n = n->next) {
    const auto *message = static_cast<const cpop3_message *>(n->data);
    if (message != first && !to_retrieve(run, message)) continue;
    ++counted;
    if (run.retrieved + counted > limit) return;
    if (room > 0 && counted > room) return;
    if (run.commit_at > 0 && run.group.size() + counted > run.commit_at) return;
    if (counted <= static_cast<uint32_t>(pop3->asked_count)) continue;  // asked already
    if (cpop3_retr_ask(run.log, pop3, message->number) != 0) return;
  }
}

// Handles the listing of one session. Returns true when a batch ended it
// with messages left, so that a new session should follow.
bool take_messages(mailbox_run &run, uint32_t batch) {
  const auto limit = static_cast<uint32_t>(run.config->max_pop3_messages);
  uint32_t in_batch = 0;
  while (const cpop3_message *message = cpop3_next_message(run.pop3)) {
    if (run.pop3->lost != 0) return false;
    if (g_cfile_stop != 0) {
      // Stopped: what is stored is made safe and committed, the rest waits.
      run.left_behind = true;
      return false;
    }
    if (batch > 0 && in_batch >= batch) return true;
    const pop3_state_record *known = nullptr;
    if (run.state != nullptr && run.pop3->has_uidl != 0 && message->uid[0] != '\0') {
      known = pop3_state_find(run.state, message->uid);
      // Only a copy confirmed on storage (or delivered) counts as handled.
      if (known != nullptr && known->status == pop3_status::fetched) known = nullptr;
    }
    if (known != nullptr) {
      const bool deletes =
          deletes_known(run.pop3, known->status) &&
          (run.pop3->delete_flag != kPop3DeleteDelivered || run.offered.count(message->uid) == 0);
      cpop3_skip(run.log, run.pop3);
      if (deletes) {
        run.group.push_back(pending{message->number, false, message->uid, ""});
        ++in_batch;
      }
      continue;
    }
    if (run.pop3->max_size > 0 && message->size > run.pop3->max_size) {
      warn_too_large(run, message);
      cpop3_skip(run.log, run.pop3);
      continue;
    }
    if (run.retrieved >= limit) break;
    if (run.pop3->pipelining != 0) ask_ahead(run, message, batch > 0 ? batch - in_batch : 0);
    if (!retrieve(run, message)) return false;
    ++in_batch;
    if (run.commit_at > 0 && run.group.size() >= run.commit_at && run.pop3->lost == 0) {
      // Not safe, or a DELE refused: the session ends with what it has.
      if (!commit(run)) return false;
      run.commit_at = std::min(run.commit_at * 2, kLargestGroup);
    }
  }
  return false;
}

// After the first session: whether the server still lists what the last
// session deleted (a server that keeps its mail after DELE and QUIT).
// Without ids, a listing longer than the last one minus its deletions is
// taken as such (or as new mail: batching ends either way, the next run
// takes the rest).
bool keeps_deleted(const mailbox_run &run) {
  if (!run.last.deleted_any) return false;
  if (run.pop3->has_uidl != 0 && !run.last.uids.empty()) {
    for (linkedlist_node *n = run.pop3->list->head; n != nullptr; n = n->next) {
      const auto *message = static_cast<const cpop3_message *>(n->data);
      if (run.last.uids.count(message->uid) != 0) return true;
    }
    return false;
  }
  return static_cast<int>(run.pop3->list->count) > run.last.listed - run.last.deleted;
}

// Sends QUIT; false (WARN, the run ends with 70) when it was not answered
// "+OK": the server may not have removed what was deleted.
bool quit(mailbox_run &run, bool deleted) {
  if (unlocked(run, [&run] { return cpop3_quit(run.log, run.pop3); }) == 0) return true;
  clog(run.log, CLOG_WARN,
       "POP3: %s: QUIT was not accepted or its reply was lost (%s): the session counts as lost, "
       "and the server may deliver %s again",
       run.name.c_str(), run.pop3->failure[0] != '\0' ? run.pop3->failure : "no reason given",
       deleted ? "the messages it was asked to delete" : "those messages");
  run.left_behind = true;
  return false;
}

// Logs in with the entry's password, or with an access token (cached, or
// new from the mailbox's token endpoint). A token the server refuses is
// replaced once by a fresh one from the endpoint, and the login tried once
// more: a refusal after that ends the mailbox's run, and its cached token
// is dropped. Null once logged in; else what report_failure says, with
// `failure` holding the reason.
const char *log_in(mailbox_run &run) {
  cpop3 *pop3 = run.pop3;
  if (pop3->auth == CPOP3_AUTH_PASSWORD) {
    if (cpop3_user(run.log, pop3, pop3->user->buffer) != 0 ||
        cpop3_pass(run.log, pop3, pop3->password->buffer) != 0)
      return "the login was refused";
    return nullptr;
  }
  const auto *settings = static_cast<const oauth2_settings *>(pop3->caller);
  for (int attempt = 0; attempt < 2; ++attempt) {
    oauth2_secret token;
    bool fetched = false;
    std::string reason;
    if (oauth2_access_token(run.log, run.config, settings, attempt > 0, &token, &fetched,
                            &reason) != 0) {
      snprintf(pop3->failure, sizeof pop3->failure, "%s", reason.c_str());
      return "no access token from the token endpoint";
    }
    const int result = cpop3_auth(run.log, pop3, pop3->auth, pop3->user->buffer, token.text.c_str(),
                                  pop3->auth_initial);
    if (result == CPOP3_AUTH_OK) return nullptr;
    if (result == CPOP3_AUTH_TEMPORARY) return "the login failed for now (temporary)";
    if (result != CPOP3_AUTH_REFUSED || pop3->lost != 0) return "the login was refused";
    if (attempt == 0)
      clog(run.log, CLOG_WARN,
           "POP3: %s: the server refused the %s access token (%s): getting a "
           "fresh one and trying once more",
           run.name.c_str(), fetched ? "new" : "cached", pop3->failure);
  }
  std::string ignored;
  (void)oauth2_cache_write(settings, "", 0, &ignored);
  return "the login was refused";
}

// One session: connect, log in, list, retrieve, commit, quit. Returns true
// when a new session should follow (a batch ended this one).
bool session(mailbox_run &run, bool first) {
  cpop3 *pop3 = run.pop3;
  if (g_cfile_stop != 0) {
    run.left_behind = true;  // stopped before this mailbox (or batch) was reached
    return false;
  }
  ++run.sessions;
  if (unlocked(run, [&run, pop3] { return cpop3_connect(run.log, pop3); }) != 0) {
    report_failure(run, "could not connect");
    return false;
  }
  const char *refused = unlocked(run, [&run] { return log_in(run); });
  if (refused == nullptr && unlocked(run, [&run, pop3] { return cpop3_stat(run.log, pop3); }) < 0)
    refused = "the mailbox could not be listed";
  if (refused != nullptr) {
    report_failure(run, pop3->lost != 0 ? "the session was lost" : refused);
    if (pop3->lost == 0) unlocked(run, [&run, pop3] { return cpop3_quit(run.log, pop3); });
    return false;
  }
  if (run.state != nullptr && pop3->lost == 0 &&
      unlocked(run, [&run, pop3] { return cpop3_uidl(run.log, pop3); }) != 0 && pop3->lost == 0)
    clog(run.log, CLOG_WARN,
         "POP3: %s does not answer UIDL: every listed message is fetched, as without a state",
         run.name.c_str());
  if (pop3->lost == 0 && pop3->delete_flag == kPop3DeleteDelivered &&
      (run.state == nullptr || pop3->has_uidl == 0)) {
    clog(run.log, CLOG_ERROR,
         "POP3: %s: delete \"delivered\" needs the unique ids of UIDL (pop3/uidl 1 and a server "
         "that answers it): the mailbox is not collected",
         run.name.c_str());
    run.left_behind = true;
    quit(run, false);
    return false;
  }
  if (pop3->lost == 0 && !first && keeps_deleted(run)) {
    clog(run.log, CLOG_WARN,
         "POP3: %s: the server still lists messages the last session deleted: no further "
         "session for this mailbox in this run%s",
         run.name.c_str(),
         pop3->has_uidl != 0 ? "" : "; without UIDL the next run fetches them again");
    run.left_behind = true;
    quit(run, false);
    return false;
  }
  if (first && run.state != nullptr && pop3->has_uidl != 0 && pop3->lost == 0 && prune(run) != 0) {
    run.left_behind = true;
    quit(run, false);
    return false;
  }
  // Without ids, a new session would list the kept messages again.
  uint32_t batch = static_cast<uint32_t>(run.config->pop3_batch > 0 ? run.config->pop3_batch : 0);
  if (pop3->delete_flag == 0 && (run.state == nullptr || pop3->has_uidl == 0)) batch = 0;
  if (first && batch > 0) run.session_cap = static_cast<int>(pop3->list->count / batch) + 2;
  // Pipelining pays only for a listing of many messages, and a server that
  // does not announce it is spoken to as before.
  uint32_t to_take = pop3->list->count;
  const auto limit = static_cast<uint32_t>(run.config->max_pop3_messages);
  to_take = std::min(to_take, limit > run.retrieved ? limit - run.retrieved : 0);
  if (batch > 0) to_take = std::min(to_take, batch);
  if (pop3->lost == 0 && to_take > kFirstGroup &&
      unlocked(run, [&run, pop3] { return cpop3_capa(run.log, pop3); }) != 0 && pop3->lost == 0)
    clog(run.log, CLOG_DEBUG, "POP3: %s does not answer CAPA: no pipelining", run.name.c_str());
  run.last = last_session{};
  run.progress = false;
  // Groups committed before the session's end: only for a listing longer
  // than the first group, and only where copies are handed over early.
  run.commit_at = run.state != nullptr && pop3->has_uidl != 0 && pop3->list->count > kFirstGroup
                      ? kFirstGroup
                      : 0;
  bool more = pop3->lost == 0 && take_messages(run, batch);
  // A retrieval that ended early leaves no reply due.
  if (pop3->lost == 0 && pop3->asked_count > 0)
    unlocked(run, [&run, pop3] { return cpop3_retr_drop(run.log, pop3); });
  if (pop3->lost == 0 && !commit(run)) more = false;
  if (!run.progress) more = false;
  if (pop3->lost != 0) {
    // Nothing more can be sent: no QUIT, so the server keeps every message
    // of this session; those stored are delivered all the same.
    report_failure(run, "the session was lost");
    run.group.clear();
    run.left_behind = true;
    return false;
  }
  if (!quit(run, run.last.deleted_any)) return false;
  if (more && run.sessions >= run.session_cap) {
    clog(run.log, CLOG_WARN,
         "POP3: %s: %d sessions, more than the first listing needs: no further session for this "
         "mailbox in this run",
         run.name.c_str(), run.sessions);
    run.left_behind = true;
    return false;
  }
  return more && unlocked(run, [&run, pop3] { return cpop3_reopen(run.log, pop3); }) == 0;
}

// One mailbox: its state, then as many sessions as its batches take.
void poll_mailbox(mailbox_run &run) {
  cpop3 *pop3 = run.pop3;
  if (pop3->user == nullptr || (pop3->password == nullptr && pop3->auth == CPOP3_AUTH_PASSWORD)) {
    clog(run.log, CLOG_ERROR, "POP3: User or Password was NULL, skipping");
    return;
  }
  run.name = std::string(pop3->user->buffer) + "@" + pop3->host->buffer;
  if (pop3->want_uidl != 0) {
    run.state =
        pop3_state_open(run.log, run.dir, pop3->host->buffer, pop3->port, pop3->user->buffer);
    if (run.state == nullptr) {
      clog(run.log, CLOG_ERROR, "POP3: %s@%s: no usable state file, skipping the mailbox",
           pop3->user->buffer, pop3->host->buffer);
      run.left_behind = true;
      return;
    }
    run.name = run.state->name;
    pop3_state_owner owner(run.state);
    try {
      run.ledger->states.push_back(std::move(owner));
    } catch (const std::bad_alloc &) {
      run.state = nullptr;  // released by its owner
      run.left_behind = true;
      return;
    }
    queue_earlier_copies(run);
  }
  for (bool first = true;; first = false) {
    const bool more = session(run, first);
    hand_over_waiting(run, false);  // the session has ended, one way or another
    if (!more) break;
  }
  metrics_collected(mailbox_address(pop3), run.retrieved);
  metrics_mailbox_done(mailbox_address(pop3), !run.left_behind);
}

#ifndef _WIN32
// The third word of each record line of the state file at `path`: the
// stored files it names.
void names_in_state(const std::string &path, std::unordered_set<std::string> &names) {
  FILE *in = fopen(path.c_str(), "rbe");
  if (in == nullptr) return;
  char line[512];
  while (g_cfile_stop == 0 && fgets(line, sizeof line, in) != nullptr) {
    char *first = strchr(line, ' ');
    char *second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
    if (second == nullptr) continue;
    size_t length = strcspn(second + 1, " \n");
    names.emplace(second + 1, length);
  }
  fclose(in);
}
#endif

// Before any mailbox, with the collection lock held: temporary state files
// a run left when it ended while writing them, and empty stored copies that
// no state names (a run that ended between making a file and recording it)
// and that are old enough to belong to no pipe-mode run either.
void sweep_leftovers(clog_info *log, const std::string &dir) {
#ifdef _WIN32
  (void)log;
  (void)dir;  // as for part files, no directory is swept there
#else
  // Only names of the stored copies' shape (files beside a copy, with a
  // suffix of their own, stay).
  DIR *listing = opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> empty_copies, temporaries;
  std::unordered_set<std::string> named;
  const time_t now = time(nullptr);
  while (const dirent *entry = readdir(listing)) {
    if (g_cfile_stop != 0) break;
    const std::string name = entry->d_name;
    const std::string path = dir + name;
    struct stat st {};
    if (pop3_state_is_temporary(name)) {
      temporaries.push_back(path);
    } else if (pop3_state_is_file(name)) {
      names_in_state(path, named);
    } else if (spool_name_is(name.c_str(), spool_kind::copy) && lstat(path.c_str(), &st) == 0 &&
               S_ISREG(st.st_mode) && st.st_size == 0 && now - st.st_mtime >= kEmptyCopyAge) {
      empty_copies.push_back(name);
    }
  }
  closedir(listing);
  for (const auto &path : temporaries)
    if (unlink(path.c_str()) == 0)
      clog(log, CLOG_WARN, "POP3: removed %s, left by a run that ended while writing it",
           path.c_str());
  int removed = 0;
  for (const auto &name : empty_copies)
    if (named.count(name) == 0 && cfile_unlink((dir + name).c_str()) == 0) ++removed;
  if (removed > 0)
    clog(log, CLOG_WARN, "POP3: removed %d empty stored copies that no state names", removed);
#endif
}

}  // namespace

int pop3_try(clog_info *log, cpop3 *pop3, const run_config *config, std::string *result) {
  mailbox_run run;
  run.log = log;
  run.pop3 = pop3;
  run.config = config;
  run.name = mailbox_name(pop3);
  auto failed = [&](const char *what) {
    *result =
        std::string(what) + ": " + (pop3->failure[0] != '\0' ? pop3->failure : "no reason given");
    return -1;
  };
  if (cpop3_connect(log, pop3) != 0) {
    (void)failed("could not connect");
    *result += tls_hint(pop3->tls == CPOP3_TLS_POP3S, false, pop3->failure);
    return -1;
  }
  const char *refused = log_in(run);
  const int count = refused == nullptr ? cpop3_stat(log, pop3) : -1;
  if (refused == nullptr && count < 0) refused = "the mailbox could not be listed";
  if (refused != nullptr) {
    if (pop3->lost == 0) (void)cpop3_quit(log, pop3);
    return failed(pop3->lost != 0 ? "the session was lost" : refused);
  }
  const bool quit = cpop3_quit(log, pop3) == 0;
  *result = std::string(pop3->tls != CPOP3_TLS_NONE ? "TLS, " : "no TLS, ") + "logged in, " +
            std::to_string(count) + " messages" + (quit ? "" : " (QUIT not answered)");
  return 0;
}

int pop3_collect(clog_info *log, linkedlist *pop3_list, const run_config *config,
                 pop3_ledger *ledger) {
  std::unique_lock<std::mutex> hold(ledger->lock);
  // However the collection ends, the deliveries learn that nothing more comes.
  torvane::scope_exit ended([ledger, &hold] {
    if (!hold.owns_lock()) hold.lock();
    ledger->collected = true;
    ledger->ready_now.notify_all();
  });
  bool left_behind = false;
  std::string dir;
  try {
    dir = spool_path(config->tmp, "");
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "POP3: out of memory, no mailbox was collected");
    pop3_sessions_destroy(log, &pop3_list);
    return -1;
  }
  try {
    sweep_leftovers(log, dir);
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_WARN, "POP3: out of memory, left-over files stay in the temporary directory");
  }
  while (auto *pop3 = static_cast<cpop3 *>(linkedlist_remove_last(pop3_list))) {
    cpop3_owner session(pop3, {log});
    try {
      mailbox_run run;
      run.log = log;
      run.pop3 = pop3;
      run.config = config;
      run.hold = &hold;
      run.ledger = ledger;
      run.dir = dir;
      run.name = pop3->host != nullptr ? pop3->host->buffer : "-";
      poll_mailbox(run);
      left_behind = left_behind || run.left_behind;
    } catch (const std::bad_alloc &) {
      clog(log, CLOG_ERROR, "POP3: out of memory, the mailbox was not collected whole");
      left_behind = true;
    }
  }
  linkedlist_destroy(&pop3_list);
  return left_behind ? -1 : 0;
}
