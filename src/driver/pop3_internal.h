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
//   <uid> delivered          posted and accepted
//   <uid> kept <file>        posting failed: <file> waits for a person
//
// Lines are appended as things happen, a later line for an id replacing an
// earlier one; "stored" lines are appended only once their files are on
// storage, and forced to storage themselves before the DELE of their
// messages is sent. The file is rewritten whole (temporary file, fsync,
// rename, fsync of the directory) when it is pruned to the ids the server
// still lists and when the run ends.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/raii.h"

struct clog_info;
struct cpop3;
struct linkedlist;

enum class pop3_status { fetched, stored, delivered, kept };

struct pop3_state_record {
  pop3_status status;
  std::string file;  // the stored file's name in tmp_dir ("" for delivered)
};

struct pop3_state {
  std::string dir;   // tmp_dir, with its separator ("" for the current directory)
  std::string path;  // the state file
  std::string name;  // "user@host:port", for log lines
  std::map<std::string, pop3_state_record> records;  // by unique id
  int append_fd = -1;                                // open for appending, or -1
};

// Reads the state of mailbox user@host:port in `dir` (a new, empty state
// file is made when there is none). Null (logged ERROR) when the file cannot
// be read, is damaged, or cannot be written.
pop3_state *pop3_state_open(clog_info *log, const std::string &dir, const char *host, uint16_t port,
                            const char *user);

// Closes the append descriptor and releases the state. Accepts null.
void pop3_state_free(pop3_state *state);

// Records `status` (and `file`) for `uid` and appends its line. 0, or -1
// (logged ERROR) when the line could not be written.
int pop3_state_set(clog_info *log, pop3_state *state, const std::string &uid, pop3_status status,
                   const std::string &file);

// Forgets `uid` (appends nothing; the next rewrite leaves it out).
void pop3_state_forget(pop3_state *state, const std::string &uid);

// Forces the appended lines to storage. 0, or -1 (logged ERROR).
int pop3_state_sync(clog_info *log, pop3_state *state);

// Rewrites the state file whole and atomically. 0, or -1 (logged ERROR;
// the previous file stays as it was).
int pop3_state_rewrite(clog_info *log, pop3_state *state);

// The ledger of a run: every mailbox state in use, and for each stored
// message queued for delivery, its state and id.
struct pop3_ledger {
  std::vector<torvane::owned<pop3_state, pop3_state_free>> states;
  struct entry {
    pop3_state *state;
    std::string uid;
  };
  std::map<std::string, entry> by_path;                // stored message path -> its record
  std::map<std::string, std::string> mailbox_by_path;  // stored message path -> mailbox address
};
