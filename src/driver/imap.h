// imap.h - IMAP collection in the driver (private to src/driver): the
// configuration's `imap` entries, the collection of one folder, and the
// long-running mode that waits with IDLE.
//
// A folder's messages are handled one at a time within its session: the
// message is fetched into a stored copy, posted, and then acted on (deleted,
// moved or flagged) only once the parser script accepted it. Its state
// (pop3_internal.h, ids "UIDVALIDITY.UID") records each step: fetched
// before the fetch, stored once the copy is on storage, delivered once it
// was accepted, acted once the action was done. A delivered message is
// never posted again: a session that finds one applies its action.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct clog_info;
struct run_config;
struct xml_node;

enum class imap_tls : uint8_t { none, starttls, imaps };

// What becomes of a message: `keep` leaves it as it is, `expunge` deletes it
// (the `delete` value), `move` moves it to the entry's folder for that case,
// `seen` flags it \Seen and leaves it.
enum class imap_action : uint8_t { keep, expunge, move, seen };

// One usable `imap` entry.
struct imap_entry {
  std::string host;
  uint16_t port = 0;
  imap_tls tls = imap_tls::none;
  std::string user;
  std::string password;  // wiped when the entry goes
  std::string folder = "INBOX";
  int32_t max_messages = -1;  // per session (unsigned compare, as for POP3)
  int64_t max_size = 0;       // bytes a message may have, 0 no limit
  imap_action on_success = imap_action::expunge;
  std::string success_folder;  // for move
  imap_action on_failure = imap_action::keep;
  std::string failure_folder;  // for move
  bool idle = false;           // wait with IDLE in the long-running mode
  imap_entry() = default;
  imap_entry(const imap_entry &) = default;
  imap_entry &operator=(const imap_entry &) = default;
  ~imap_entry();
};

// Reads the `imap` entries below `root` into *entries (in document order).
// Returns the number of `imap` elements (usable or not; a run with one is a
// collection run), each unusable one logged ERROR and left out: no host, an
// unknown tls or action value, no user or password, or the folder of an
// earlier entry.
int imap_entries_read(clog_info *log, xml_node *root, const run_config *config,
                      std::vector<imap_entry> *entries);

// The text of an action for log lines ("delete", "move Archive", ...).
std::string imap_action_text(imap_action action, const std::string &folder);
