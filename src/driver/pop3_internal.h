// pop3_internal.h - what the POP3 collection's files share (private to
// src/driver): the state file of one mailbox, and the ledger that ties the
// stored messages of a run to their mailboxes' states until delivery.
//
// The state file (tmp_dir/torvane-pop3-<host>-<port>-<user>.state, mode
// 0600) remembers, per unique id (UIDL), what became of the message:
//
//   torvane-pop3-state 1
//   <uid> fetched <file>     retrieved into <file>, not yet confirmed
//   <uid> stored <file>      <file> is complete and on storage: may be deleted
//   <uid> delivered          posted and accepted, or a kept copy that is
//                            gone (handed on to torvane-requeue or a person)
//   <uid> kept <file> <attempts> <last>
//                            posting failed <attempts> times, the last at
//                            <last> (seconds since 1970): <file> is offered
//                            again once its back-off has passed. A line
//                            without the two numbers (older files) is a
//                            copy never retried: it is offered at once.
//
// Lines are appended as things happen, a later line for an id replacing an
// earlier one; "stored" lines are appended only once their files are on
// storage, and forced to storage themselves before the DELE of their
// messages is sent. The file is rewritten whole (a new file of a random
// name made exclusively beside it, fsync, rename, fsync of the directory)
// when it is pruned to the ids the server still lists and when the run
// ends. A file that is empty, lacks its header or holds a whole line that
// is not a record is not used at all: the mailbox is skipped and the file
// left for a person to look at.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/raii.h"

struct clog_info;
struct cpop3;
struct linkedlist;

// cpop3::delete_flag as the driver sets it: 0 keeps every message on the
// server, 1 deletes each once its stored copy is safe, and this value
// deletes each only once the parser script accepted it (in a later session).
inline constexpr int kPop3DeleteDelivered = 2;

// `gone`: forgotten; such a record is left out of lookups and rewrites.
// `acted`: delivered, and what the mailbox's entry does with a handled
// message was done (IMAP folders, whose messages may stay on the server).
enum class pop3_status : uint8_t { gone, fetched, stored, delivered, kept, acted };

// One id's record, 24 bytes: the id and the file name are kept in the
// state's `text`, so that a state of millions of ids costs little more
// than the ids themselves.
struct pop3_state_record {
  uint32_t uid_at = 0;    // offset of the id in pop3_state::text
  uint32_t file_at = 0;   // offset of the stored file's name
  int64_t last_try = 0;   // kept: time of the last delivery attempt, 0 unknown
  uint16_t attempts = 0;  // kept: failed deliveries so far, 0 unknown
  uint8_t uid_len = 0;
  uint8_t file_len = 0;  // 0 for delivered
  pop3_status status = pop3_status::gone;
};

struct pop3_state {
  std::string dir;          // tmp_dir, with its separator ("" for the current directory)
  std::string_view header;  // the file's first line
  std::string path;         // the state file
  std::string name;         // "user@host:port", for log lines
  std::string text;         // every id and file name, back to back
  std::vector<pop3_state_record> records;  // in order of first appearance
  std::vector<uint32_t> slots;             // hash table: record index + 1, 0 for a free slot
  int append_fd = -1;                      // open for appending, or -1
};

// The id and the stored file's name of `record` ("" for none).
std::string_view pop3_state_uid(const pop3_state *state, const pop3_state_record &record);
std::string_view pop3_state_file(const pop3_state *state, const pop3_state_record &record);

// The record of `uid`, or null when there is none (or it was forgotten).
// Valid until the next pop3_state_set.
const pop3_state_record *pop3_state_find(const pop3_state *state, std::string_view uid);

// Reads the state of mailbox user@host:port in `dir` (a new state file is
// made when there is none); with `folder`, that of an IMAP folder
// (torvane-imap-<host>-<port>-<user>-<folder>.state, ids "UIDVALIDITY.UID").
// Null (logged ERROR) when the file cannot be read, is not whole, or
// cannot be written, and when a stop signal came.
pop3_state *pop3_state_open(clog_info *log, const std::string &dir, const char *host, uint16_t port,
                            const char *user, const char *folder = nullptr);

// Closes the append descriptor, releases the state and sets *p to null.
// Null p or *p is accepted.
void pop3_state_destroy(pop3_state **p);
using pop3_state_owner = torvane::owned<pop3_state, pop3_state_destroy>;

// Records `status` (with `file`; for kept also `attempts` and `last_try`)
// for `uid` and appends its line. 0, or -1 (logged ERROR) when the line
// could not be written whole (the file is cut back to the line before).
int pop3_state_set(clog_info *log, pop3_state *state, std::string_view uid, pop3_status status,
                   std::string_view file, uint16_t attempts = 0, int64_t last_try = 0);

// Forgets `uid` (appends nothing; the next rewrite leaves it out).
void pop3_state_forget(pop3_state *state, std::string_view uid);

// Forces the appended lines to storage. 0, or -1 (logged ERROR).
int pop3_state_sync(clog_info *log, pop3_state *state);

// Rewrites the state file whole and atomically. 0, or -1 (logged ERROR;
// the previous file stays as it was).
int pop3_state_rewrite(clog_info *log, pop3_state *state);

// Whether `name` (a file name without directory) is a state file, or a
// state's temporary file left by a run that ended while writing it.
bool pop3_state_is_file(std::string_view name);
bool pop3_state_is_temporary(std::string_view name);

// The ledger of a run: every mailbox state in use, and for each stored
// message queued for delivery, its state and id, and how often it was
// tried before; and the messages ready for delivery, which the collection
// hands to the deliveries on another thread. `lock` guards all of it, the
// states included.
struct pop3_ledger {
  mutable std::mutex lock;
  std::condition_variable ready_now;  // a message was handed over, or the collection ended
  std::deque<std::string> ready;      // stored messages ready for delivery, in order
  bool collected = false;             // the collection has ended: nothing more comes
  std::vector<pop3_state_owner> states;
  struct entry {
    pop3_state *state;
    std::string uid;
    uint16_t attempts;  // failed deliveries before this run
  };
  std::map<std::string, entry> by_path;                // stored message path -> its record
  std::map<std::string, std::string> mailbox_by_path;  // stored message path -> mailbox address
};
