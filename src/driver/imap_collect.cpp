// imap_box_collect - collect one folder in its open session
//
// Each message goes through its states one at a time, each recorded before
// the next step: "fetched" (with its copy's name) before the fetch, "stored"
// once the copy and its name are on storage, "delivered" (forced to storage)
// once a parser script accepted it, "acted" once its action was done. So a
// run killed at any moment leaves each message in one of these: fetched (the
// copy is dropped and the message fetched again), stored (the copy is
// posted), delivered (only the action is taken: the message is never posted
// again) or acted. A message is posted twice only when the run ends after
// the script accepted it and before "delivered" reached storage.
//
// A message that was not delivered stays on the server (or is moved to the
// failure folder, when the failure is the script's answer and not one that
// may pass): its copy is removed and the message fetched again by a later
// session, once poll_interval seconds have passed ("kept", with the time).
//
// When the folder's UIDVALIDITY is not the one the records were made under,
// the UIDs they name mean nothing any more: the records are forgotten with
// a WARN line (a stored copy is still posted), and the folder's messages
// are taken as new. With on_success seen, the messages already flagged
// \Seen are taken as handled then; with delete or move, the handled ones
// have left the folder. Only a message delivered and not yet acted on when
// the folder was recreated is posted again: the Idempotency-Key (the
// message's SHA-256, with `idempotency` on) lets the receiver drop it.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/imap.h"
#include "driver/metrics.h"
#include "driver/pop3_internal.h"
#include "net/cimap.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

// Messages fetched before their copies and records are forced to storage
// together and they are posted.
constexpr size_t kBatch = 64;

struct folder_run {
  clog_info *log;
  imap_box *box;
  xml_node *root;
  http_poster *poster;
  std::string dir;  // the spool's directory with its separator
  bool failed = false;
};

std::string key_of(uint32_t validity, uint32_t uid) {
  return std::to_string(validity) + "." + std::to_string(uid);
}

// The UID of `key` when it was made under `validity`, else 0.
uint32_t uid_of(std::string_view key, uint32_t validity) {
  const std::string prefix = std::to_string(validity) + ".";
  if (key.substr(0, prefix.size()) != prefix) return 0;
  uint64_t uid = 0;
  for (char c : key.substr(prefix.size())) {
    if (c < '0' || c > '9' || uid > UINT32_MAX) return 0;
    uid = uid * 10 + static_cast<uint64_t>(c - '0');
  }
  return uid <= UINT32_MAX ? static_cast<uint32_t>(uid) : 0;
}

bool set(folder_run &run, const std::string &key, pop3_status status, std::string_view file = {},
         uint16_t attempts = 0, int64_t last_try = 0) {
  if (pop3_state_set(run.log, run.box->state, key, status, file, attempts, last_try) == 0)
    return true;
  run.failed = true;
  return false;
}

bool lost(folder_run &run) {
  if (run.box->imap->lost == 0) return false;
  run.failed = true;
  return true;
}

void remove_copy(folder_run &run, const std::string &path) {
  if (cfile_unlink(path.c_str()) != 0 && errno != ENOENT)
    clog(run.log, CLOG_WARN, "IMAP: %s: the copy %s could not be removed: %s",
         run.box->name.c_str(), path.c_str(), strerror(errno));
}

// Takes `action` on `uids` (ascending), in one command each: a server may
// spend time in proportion to the folder on every removal. 1 done (or
// nothing to do), 0 refused (the session still good), -1 lost.
int act(folder_run &run, const std::vector<uint32_t> &uids, imap_action action,
        const std::string &folder) {
  cimap *imap = run.box->imap;
  int done = 0;
  if (uids.empty()) return 1;
  switch (action) {
    case imap_action::keep:
      return 1;
    case imap_action::seen:
      done = cimap_uid_store_flags(run.log, imap, uids, "+FLAGS.SILENT (\\Seen)");
      break;
    case imap_action::move:
      done = cimap_uid_move(run.log, imap, uids, folder.c_str());
      break;
    case imap_action::expunge:
      done = cimap_uid_store_flags(run.log, imap, uids, "+FLAGS.SILENT (\\Deleted)");
      // Without UIDPLUS an EXPUNGE would take others' deletions along: the
      // messages then stay flagged, for whoever expunges the folder.
      if (done == 0 && cimap_uid_expunge(run.log, imap, uids) != 0 && imap->lost == 0)
        clog(run.log, CLOG_WARN, "IMAP: %s: %zu messages are flagged \\Deleted but not expunged",
             run.box->name.c_str(), uids.size());
      break;
  }
  if (imap->lost != 0) return -1;
  if (done != 0) {
    clog(run.log, CLOG_ERROR, "IMAP: %s: %s of %zu messages (UID %u first) refused: %s",
         run.box->name.c_str(), imap_action_text(action, folder).c_str(), uids.size(), uids[0],
         imap->failure);
    return 0;
  }
  return 1;
}

// Takes `action` on the messages of `keys` and `uids` (in step, ascending)
// and records them acted on. False when the folder cannot go on.
bool act_recorded(folder_run &run, const std::vector<std::string> &keys,
                  const std::vector<uint32_t> &uids, imap_action action,
                  const std::string &folder) {
  const int done = act(run, uids, action, folder);
  if (done < 0) {
    run.failed = true;
    return false;
  }
  if (done == 0) return true;  // still delivered: the next session tries again
  for (const std::string &key : keys)
    if (!set(run, key, pop3_status::acted)) return false;
  if (!uids.empty())
    clog(run.log, CLOG_DEBUG, "IMAP: %s: %zu messages (UID %u first): %s", run.box->name.c_str(),
         uids.size(), uids[0], imap_action_text(action, folder).c_str());
  return true;
}

// The action of one delivered message; false when the folder cannot go on.
bool act_delivered(folder_run &run, const std::string &key, uint32_t uid) {
  const imap_entry &entry = *run.box->entry;
  return act_recorded(run, {key}, {uid}, entry.on_success, entry.success_folder);
}

// A message whose copy is whole and recorded as stored, waiting to be
// posted; `uid` 0: its UID is gone (nothing to act on).
struct stored_message {
  std::string key;
  uint32_t uid;
  std::string path;
  uint16_t attempts;
};

// What posting a stored message came to.
enum class post_result { delivered, refused, kept, stop };

// Posts `m` and records the outcome: delivered (appended, not yet synced),
// or kept with its copy removed (the server still has the message).
post_result post(folder_run &run, const stored_message &m) {
  const run_config *config = run.box->config;
  bool recorded = true;
  metrics_collected(run.box->mailbox);
  const delivery_outcome outcome = collected_post(
      run.log, config, run.root, run.poster, m.path.c_str(), run.box->mailbox.c_str(),
      [&](const delivery_outcome &o) {
        if (run.poster != nullptr && o.status == TORVANE_EX_OK) {
          recorded = set(run, m.key, pop3_status::delivered);
          return o.stored_removed;
        }
        ++run.box->not_delivered;
        // A later session fetches the message again.
        if (!o.stored_removed) remove_copy(run, m.path);
        const uint16_t tried = m.attempts < UINT16_MAX ? m.attempts + 1 : m.attempts;
        recorded = m.uid == 0 || set(run, m.key, pop3_status::kept, spool_base_name(m.path.c_str()),
                                     tried, static_cast<int64_t>(time(nullptr)));
        return true;
      });
  if (!recorded) return post_result::stop;
  if (m.uid == 0) pop3_state_forget(run.box->state, m.key);
  if (run.poster != nullptr && outcome.status == TORVANE_EX_OK) return post_result::delivered;
  // Refused by the script (not a failure that may pass, nor a missing
  // library): the failure folder may take it.
  return outcome.may_pass || run.poster == nullptr ? post_result::kept : post_result::refused;
}

// Posts every message of `batch`, forces the delivered records to storage,
// and then takes the actions. False when the folder cannot go on.
bool post_batch(folder_run &run, std::vector<stored_message> &batch) {
  const imap_entry &entry = *run.box->entry;
  std::vector<std::pair<const stored_message *, post_result>> posted;
  for (const stored_message &m : batch) {
    const post_result result = post(run, m);
    if (result == post_result::stop) break;
    posted.emplace_back(&m, result);
  }
  const bool synced = !posted.empty() && pop3_state_sync(run.log, run.box->state) == 0;
  // The actions, once the delivered records are on storage: one set for
  // the delivered messages, one for the refused ones the failure folder
  // takes.
  std::vector<std::string> keys[2];
  std::vector<uint32_t> uids[2];
  for (const auto &[m, result] : posted) {
    const int which = result == post_result::delivered ? 0
                      : result == post_result::refused && entry.on_failure == imap_action::move
                          ? 1
                          : -1;
    if (m->uid == 0 || which < 0) continue;
    keys[which].push_back(m->key);
    uids[which].push_back(m->uid);
  }
  if (synced && !run.failed)
    act_recorded(run, keys[0], uids[0], entry.on_success, entry.success_folder);
  if (synced && !run.failed)
    act_recorded(run, keys[1], uids[1], entry.on_failure, entry.failure_folder);
  if (!posted.empty() && !synced) run.failed = true;
  batch.clear();
  return !run.failed;
}

// A message to be fetched into a new copy.
struct wanted_message {
  std::string key;
  uint32_t uid;
  uint16_t attempts;
};

// Fetches every message of `wanted` (ascending by UID) in one command, each
// into a new copy made and recorded "fetched" before the command goes out;
// the copies are forced to storage and join the batch (their "stored"
// lines follow once the batch's directory is synced). False when the
// folder cannot go on.
bool fetch(folder_run &run, std::vector<wanted_message> &wanted,
           std::vector<stored_message> *batch) {
  std::vector<cfile *> files;
  std::vector<cimap_fetch_item> items;
  std::vector<std::string> paths;
  files.reserve(wanted.size());
  items.reserve(wanted.size());
  paths.reserve(wanted.size());
  auto drop = [&](size_t i) {
    cfile_destroy(&files[i]);
    remove_copy(run, paths[i]);
  };
  // Every copy not handed on is removed when this returns.
  auto cleanup = torvane::scope_exit([&] {
    for (size_t i = 0; i < files.size(); ++i)
      if (files[i] != nullptr) drop(i);
  });
  for (const wanted_message &w : wanted) {
    cfile *file = spool_file_new(run.box->config->tmp, spool_kind::copy);
    if (file == nullptr) {
      clog_perror(run.log, CLOG_ERROR, "IMAP: could not make a stored copy");
      run.failed = true;
      break;
    }
    files.push_back(file);
    paths.emplace_back(file->path);
    if (!set(run, w.key, pop3_status::fetched, spool_base_name(paths.back().c_str()))) break;
  }
  if (run.failed) {
    for (size_t i = 0; i < files.size(); ++i) pop3_state_forget(run.box->state, wanted[i].key);
    wanted.clear();
    return false;
  }
  for (size_t i = 0; i < wanted.size(); ++i)
    items.push_back(cimap_fetch_item{wanted[i].uid, &files[i], 0, CIMAP_FETCH_FAILED});
  cimap_uid_fetch_batch(run.log, run.box->imap, items.data(), items.size(),
                        run.box->entry->max_size);
  for (size_t i = 0; i < items.size(); ++i) {
    const wanted_message &w = wanted[i];
    const int result = items[i].result;
    if (result != CIMAP_FETCH_STORED) {
      drop(i);
      pop3_state_forget(run.box->state, w.key);  // its line stays; the next run finds no copy
      if (result == CIMAP_FETCH_TOO_LARGE)
        clog(run.log, CLOG_WARN,
             "IMAP: %s: UID %u is %lld bytes, over max_size: left in the folder",
             run.box->name.c_str(), w.uid, static_cast<long long>(items[i].size));
      if (result == CIMAP_FETCH_FAILED && !lost(run))
        clog(run.log, CLOG_ERROR, "IMAP: %s: UID %u could not be fetched: %s",
             run.box->name.c_str(), w.uid, run.box->imap->failure);
      continue;
    }
    const bool written = !run.failed && cfile_sync(&files[i]) == 0 && cfile_close(&files[i]) == 0;
    if (!written) {
      if (!run.failed)
        clog_perror(run.log, CLOG_ERROR, "IMAP: the stored copy could not be written");
      drop(i);
      pop3_state_forget(run.box->state, w.key);
      run.failed = true;
      continue;
    }
    cfile_destroy(&files[i]);
    batch->push_back(stored_message{w.key, w.uid, paths[i], w.attempts});
  }
  wanted.clear();
  return !run.failed;
}

// The copies of `batch` are on storage: their names too (one sync of the
// directory), then their "stored" lines (one sync of the state), and the
// batch is posted. False when the folder cannot go on.
bool store_batch(folder_run &run, std::vector<stored_message> &batch) {
  if (batch.empty()) return !run.failed;
  if (cfile_sync_path(batch.back().path.c_str()) != 0) {
    clog_perror(run.log, CLOG_ERROR, "IMAP: the stored copies could not be synced");
    run.failed = true;
  }
  for (const stored_message &m : batch)
    if (!run.failed) set(run, m.key, pop3_status::stored, spool_base_name(m.path.c_str()));
  if (!run.failed && pop3_state_sync(run.log, run.box->state) != 0) run.failed = true;
  if (run.failed) {
    for (const stored_message &m : batch) {
      remove_copy(run, m.path);
      pop3_state_forget(run.box->state, m.key);
    }
    batch.clear();
    return false;
  }
  return post_batch(run, batch);
}

// Queues a copy an earlier run recorded as stored. One that is gone (a run
// killed after the receiver took it and before its record said so, or a
// person who removed it) is forgotten with a WARN, so that a message the
// folder still holds is fetched again rather than stopping the collection.
void queue_earlier(folder_run &run, std::vector<stored_message> &batch, const std::string &key,
                   uint32_t uid, const std::string &path, uint16_t attempts) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    batch.push_back(stored_message{key, uid, path, attempts});
    return;
  }
  clog(run.log, CLOG_WARN, "IMAP: %s: the stored copy %s of %s is gone", run.box->name.c_str(),
       path.c_str(), key.c_str());
  pop3_state_forget(run.box->state, key);
}

// Records made under another UIDVALIDITY: stored copies are posted (there
// is nothing to act on), the rest forgotten. The count of those forgotten.
size_t set_aside(folder_run &run, uint32_t validity) {
  pop3_state *state = run.box->state;
  std::vector<std::pair<std::string, std::string>> copies;  // key, path
  std::vector<std::string> others;
  for (const pop3_state_record &record : state->records) {
    if (record.status == pop3_status::gone) continue;
    const std::string key(pop3_state_uid(state, record));
    if (uid_of(key, validity) != 0) continue;
    const std::string path = run.dir + std::string(pop3_state_file(state, record));
    if (record.status == pop3_status::stored)
      copies.emplace_back(key, path);
    else
      others.push_back(key);
    if (record.status == pop3_status::fetched) remove_copy(run, path);
  }
  for (const auto &key : others) pop3_state_forget(state, key);
  std::vector<stored_message> batch;
  for (const auto &[key, path] : copies) queue_earlier(run, batch, key, 0, path, 0);
  post_batch(run, batch);
  return others.size() + copies.size();
}

}  // namespace

int imap_box_collect(clog_info *log, imap_box *box, xml_node *root, http_poster *poster) {
  try {
    folder_run run{log, box, root, poster, spool_path(box->config->tmp, "")};
    cimap *imap = box->imap;
    pop3_state *state = box->state;
    const imap_entry &entry = *box->entry;
    const uint32_t validity = imap->uidvalidity;
    imap->exists_seen = 0;
    const size_t old = set_aside(run, validity);
    if (!run.failed && old > 0) {
      clog(log, CLOG_WARN,
           "IMAP: %s: UIDVALIDITY is now %u: %zu records of an earlier one are set aside, and the "
           "folder's messages are taken as new%s",
           box->name.c_str(), validity, old,
           entry.on_success == imap_action::seen ? " (those flagged \\Seen as handled)" : "");
      if (entry.on_success == imap_action::seen) {
        std::vector<uint32_t> seen;
        if (cimap_uid_search(log, imap, "SEEN", &seen) != 0) run.failed = true;
        for (uint32_t uid : seen)
          if (!run.failed) set(run, key_of(validity, uid), pop3_status::acted);
      }
    }
    std::vector<uint32_t> uids;
    if (!run.failed && cimap_uid_search(log, imap, "ALL", &uids) != 0) {
      clog(log, CLOG_ERROR, "IMAP: %s: UID SEARCH failed: %s", box->name.c_str(), imap->failure);
      run.failed = true;
    }
    // Records of UIDs the folder no longer holds: done with, or a copy that
    // is whole and is posted still.
    std::vector<std::pair<std::string, std::string>> orphans;
    std::vector<std::string> done;
    for (size_t i = 0; !run.failed && i < state->records.size(); ++i) {
      const pop3_state_record &record = state->records[i];
      if (record.status == pop3_status::gone) continue;
      const std::string key(pop3_state_uid(state, record));
      const uint32_t uid = uid_of(key, validity);
      if (uid == 0 || std::binary_search(uids.begin(), uids.end(), uid)) continue;
      const std::string path = run.dir + std::string(pop3_state_file(state, record));
      if (record.status == pop3_status::stored) {
        orphans.emplace_back(key, path);
      } else {
        if (record.status == pop3_status::fetched) remove_copy(run, path);
        done.push_back(key);
      }
    }
    for (const auto &key : done) pop3_state_forget(state, key);
    std::vector<stored_message> batch;
    for (const auto &[key, path] : orphans) queue_earlier(run, batch, key, 0, path, 0);
    if (!run.failed) post_batch(run, batch);

    // Messages are fetched in batches, whose copies and records reach
    // storage together, then posted and acted on.
    const time_t now = time(nullptr);
    uint32_t fetched = 0;
    std::vector<wanted_message> wanted;  // fetched together, ahead of the batch
    auto full = [&] { return batch.size() + wanted.size() >= kBatch; };
    auto flush = [&] {
      if (!wanted.empty() && fetch(run, wanted, &batch) && batch.size() >= kBatch)
        store_batch(run, batch);
    };
    for (uint32_t uid : uids) {
      if (run.failed || run_end_asked()) break;
      const std::string key = key_of(validity, uid);
      const pop3_state_record *record = pop3_state_find(state, key);
      const pop3_status status = record != nullptr ? record->status : pop3_status::gone;
      const std::string path =
          record != nullptr ? run.dir + std::string(pop3_state_file(state, *record)) : "";
      const uint16_t attempts = record != nullptr ? record->attempts : 0;
      if (status == pop3_status::acted) continue;
      if (status == pop3_status::delivered) {
        act_delivered(run, key, uid);
        continue;
      }
      if (status == pop3_status::stored) {
        // A copy a killed run stored: posted with the batch (its record
        // written again does no harm).
        const size_t before = batch.size();
        queue_earlier(run, batch, key, uid, path, attempts);
        if (batch.size() > before) {
          if (full()) flush();
          if (batch.size() >= kBatch) store_batch(run, batch);
          continue;
        }
        // Gone and forgotten: fetched again below, like a new message.
      }
      if (status == pop3_status::kept && now - record->last_try < box->config->poll_interval)
        continue;
      if (status == pop3_status::fetched) remove_copy(run, path);
      if (static_cast<uint32_t>(entry.max_messages) <= fetched) break;
      ++fetched;
      wanted.push_back(wanted_message{key, uid, attempts});
      if (full()) flush();
    }
    if (!run.failed && !run_end_asked()) flush();
    if (!run.failed) store_batch(run, batch);
    if (run.failed) {
      clog(log, CLOG_ERROR, "IMAP: %s: the collection stopped%s%s", box->name.c_str(),
           imap->lost != 0 ? ", the session was lost: " : "", imap->lost != 0 ? imap->failure : "");
      imap_box_end_session(log, box);
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    clog(log, CLOG_ERROR, "IMAP: %s: out of memory, the collection stopped", box->name.c_str());
    imap_box_end_session(log, box);
    return -1;
  }
}
