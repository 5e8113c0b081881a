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

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct clog_info;
struct run_config;
struct xml_node;
struct cimap;
struct pop3_state;
struct oauth2_settings;
struct http_poster;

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
  std::string password;                     // wiped when the entry goes
  int auth = 0;                             // 0: LOGIN; else a csasl_mech (a bearer token)
  std::shared_ptr<oauth2_settings> oauth2;  // the token endpoint, with `auth`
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
// unknown tls, auth or action value, no user, no password (or, with auth
// xoauth2 or oauthbearer, no usable oauth2 element, or tls none to a host
// that is not written as a loopback address), or the folder of an earlier
// entry.
int imap_entries_read(clog_info *log, xml_node *root, const run_config *config,
                      std::vector<imap_entry> *entries);

// The text of an action for log lines ("delete", "move Archive", ...).
std::string imap_action_text(imap_action action, const std::string &folder);

// One folder being collected: its entry, its session (null between
// sessions) and its state, which stays open across sessions.
struct imap_box {
  const imap_entry *entry = nullptr;
  const run_config *config = nullptr;
  std::string name;     // user@host:port/folder, for log lines
  std::string mailbox;  // the address posted as the envelope recipient
  cimap *imap = nullptr;
  pop3_state *state = nullptr;
  int64_t token_expires = 0;   // when the session's bearer token expires, 0 unknown
  uint32_t not_delivered = 0;  // messages posted and not delivered, all sessions
};

// Starts `box` for `entry`: names, no session, no state.
void imap_box_start(imap_box *box, const imap_entry *entry, const run_config *config);

// Opens a session: connect (TLS as the entry says), login, SELECT of the
// folder, and the folder's state when it is not open yet. `idle`: the
// session has no overall deadline (the read time-out still holds). 0, or
// -1 (logged ERROR; no session).
int imap_box_open(clog_info *log, imap_box *box, bool idle);

// Connect, login and SELECT as imap_box_open does, then LOGOUT: no message
// is fetched or flagged, no state opened. 0 with *result "TLS, logged in,
// folder selected, N messages", or -1 with *result the failed step and why.
int imap_box_try(clog_info *log, imap_box *box, std::string *result);

// Collects the folder in the open session: messages recorded as stored
// are posted, those recorded as delivered acted on, and then every other
// message of the folder (up to max_messages fetched) fetched, stored,
// posted and acted on, one at a time. 0, or -1 when the session was lost
// or the state could not be written (logged; the session is closed then).
int imap_box_collect(clog_info *log, imap_box *box, xml_node *root, http_poster *poster);

// Ends the session (LOGOUT unless it was lost), keeps the state open.
void imap_box_end_session(clog_info *log, imap_box *box);

// Ends the session and rewrites and closes the state. 0, or -1 when the
// state could not be written (logged).
int imap_box_close(clog_info *log, imap_box *box);

// The long-running life of an idling folder, on a thread of its own until
// *stop is set or the run is asked to end: opens a session, collects, waits
// with IDLE and collects again when the server announces new mail, renews
// IDLE (and collects, which retries kept messages) every 29 minutes or
// poll_interval seconds if sooner, and opens a new session after a drop or
// a failed collection, after 1 s, then waits that double up to 5 minutes
// (back to 1 s after a good collection). A session that logged in with a
// bearer token is ended and opened again (with a new token) before the
// token expires. Ends with DONE, LOGOUT and the state written
// (imap_box_close).
void imap_box_idle(clog_info *log, imap_box *box, xml_node *root, http_poster *poster,
                   const std::atomic<bool> *stop);
