// cimap.h - the client side of IMAP4rev1 (RFC 3501) over one TCP connection,
// plain, with TLS from the first byte (IMAPS) or after STARTTLS.
//
// One session per mailbox and folder: cimap_new (resolve, make the socket),
// cimap_connect (TLS when asked for, greeting, CAPABILITY, STARTTLS),
// cimap_login or cimap_authenticate, cimap_select, cimap_uid_search, then
// cimap_uid_fetch_batch (or cimap_uid_fetch_into) and an action (cimap_uid_store_flags,
// cimap_uid_move, cimap_uid_expunge), or cimap_idle_start / cimap_idle_wait
// / cimap_idle_done between collections, cimap_logout, cimap_destroy.
//
// Results: 0 for success, -1 for failure (a NO or BAD reply, or a lost
// session), unless an operation says otherwise. `lost` tells the two apart:
// once it is set nothing more is sent on the connection, and every later
// operation fails at once.
//
// Replies are read by a strict parser of the session's own: a tagged reply
// must carry the tag of the command in flight; literals ({n}, {n+}) are
// counted in bytes; quoted strings, NIL and nested lists are read by their
// grammar. Anything else (a wrong tag, a malformed line, an untagged BYE
// that was not asked for, a line, literal or list past torvane's bounds, a
// read time-out, the session deadline, a stop signal) loses the session:
// the connection is shut down and `failure` says why.
//
// Logging: every operation logs under its own name; each tagged status line
// and untagged OK/NO/BAD/BYE text is logged at DEBUG as "IMAP:: <line>"
// (control bytes shown as '?'). Commands are never logged; command buffers
// holding a password or token are wiped before release.
#pragma once

#include <cstdint>
#include <vector>

#include "net/csocket.h"
#include "support/raii.h"

struct clog_info;
struct cfile;
struct cimap_fetch_table;  // private to the client's files

// How a session protects its dialogue.
enum cimap_tls_mode {
  CIMAP_TLS_NONE = 0,  // plain text throughout: the password crosses the network in the clear
  CIMAP_TLS_STARTTLS,  // plain connect, then STARTTLS; never logs in without TLS
  CIMAP_TLS_IMAPS,     // TLS from the first byte
};

// Bytes of the failure text of a session, its NUL included.
inline constexpr int CIMAP_FAILURE_SIZE = 256;
// Bytes of the receive buffer of a session.
inline constexpr int CIMAP_INPUT_SIZE = 16384;
// Default of `session_timeout`, in seconds (an idling session sets its own).
inline constexpr int CIMAP_DEFAULT_SESSION_TIMEOUT = 600;
// Longest response line torvane reads (its literals not counted), and the
// longest literal outside a message body; past either the session is lost.
inline constexpr int64_t CIMAP_MAX_LINE = 1024 * 1024;
// Most UIDs a UID SEARCH reply may list (more loses the session).
inline constexpr int64_t CIMAP_MAX_SEARCH = 16 * 1024 * 1024;

// What cimap_uid_fetch_into returns.
enum cimap_fetch_result {
  CIMAP_FETCH_STORED = 0,      // received and stored whole
  CIMAP_FETCH_FAILED = -1,     // NO/BAD, lost session or store failure: not stored whole
  CIMAP_FETCH_TOO_LARGE = -2,  // larger than max_size: not stored, the session still in step
  CIMAP_FETCH_GONE = -3,       // no such UID any more (expunged): nothing stored
};

// Server states of RFC 3501 the session is in.
enum cimap_state {
  CIMAP_STATE_DISCONNECTED = 0,
  CIMAP_STATE_NOT_AUTHENTICATED,
  CIMAP_STATE_AUTHENTICATED,
  CIMAP_STATE_SELECTED,
  CIMAP_STATE_IDLING,
  CIMAP_STATE_LOGOUT,
};

struct cimap {
  csocket *sock;                      // owned; made by cimap_new, connected by cimap_connect
  char *host;                         // owned copy of the server name
  uint16_t port;                      // the port given to cimap_new
  int tls;                            // a cimap_tls_mode
  csocket_tls_settings tls_settings;  // host is `host`; the CA texts are the caller's and must
                                      // outlive the session; verify -1 (full check) from cimap_new
  int session_timeout;  // seconds from cimap_connect the dialogue may take; 0: no limit
  int state;            // a cimap_state
  int lost;             // 1 once the connection is lost or given up: nothing more is sent

  // Capabilities the server announced (the last CAPABILITY list seen).
  int cap_imap4rev1, cap_idle, cap_uidplus, cap_move, cap_sasl_ir, cap_starttls, cap_logindisabled,
      cap_literal_plus;
  int auth_plain, auth_login, auth_xoauth2, auth_oauthbearer;  // AUTH= mechanisms

  // The selected folder (cimap_select), kept up to date by untagged replies.
  uint32_t uidvalidity;  // 0 until known
  uint32_t uidnext;      // 0 until known
  uint32_t exists;       // messages in the folder
  int read_only;         // 1 when the folder was opened [READ-ONLY]
  int exists_seen;       // 1 once an untagged EXISTS came; cleared by cimap_select,
                         // cimap_uid_search and the cimap_idle_wait that reports it
  uint32_t copyuid_validity, copyuid_uid;  // from the last [COPYUID] of a single message; 0: none
  int trycreate;                           // 1 when the last NO carried [TRYCREATE]

  uint32_t tag_seq;               // number of the last tag sent ("A<n>")
  int logging_out;                // 1 once LOGOUT was sent: its untagged BYE is expected
  char idle_tag[16];              // tag of the IDLE command in flight
  int64_t line_seen;              // bytes of the response being read, literals not counted
  int64_t line_limit;             // bound of line_seen for that response (CIMAP_MAX_LINE, or more
                                  // for a SEARCH reply)
  cimap_fetch_table *fetch;       // where the bodies of a FETCH go, during cimap_uid_fetch_batch
  std::vector<uint32_t> *search;  // where the UIDs of a SEARCH go, during cimap_uid_search
  char code[32];  // response code of the last tagged reply not OK, upper case ("UNAVAILABLE",
                  // "AUTHENTICATIONFAILED", "TRYCREATE"), or ""
  char failure[CIMAP_FAILURE_SIZE];  // why the last failed step failed: one printable line
  char input[CIMAP_INPUT_SIZE];      // received bytes not yet taken: input[in_start, in_end)
  int in_start;
  int in_end;
  // Where received bytes come from: null reads the socket. A test or fuzz
  // target sets it to feed bytes of its own (0: end of input, -1: failure).
  int (*source)(void *context, char *dest, int size);
  void *source_context;
};

// New session for `host`:`port`, reads waiting at most `timeout` seconds,
// protected as `tls_mode` says: resolves the name, makes the socket (not
// connected). A name that does not resolve is looked up again by
// cimap_connect. Null (logged ERROR) when memory or the socket fails.
[[nodiscard]] cimap *cimap_new(clog_info *log, const char *host, uint16_t port, int timeout,
                               int tls_mode);

// Closes the connection (ending TLS, sending nothing), releases the session
// and clears *imap. Accepts null and a null *imap.
void cimap_destroy(cimap **imap);
using cimap_owner = torvane::owned<cimap, cimap_destroy>;

// Connects, reads the greeting ("* OK", or "* PREAUTH": then authenticated),
// asks for CAPABILITY unless the greeting gave it, and with
// CIMAP_TLS_STARTTLS sends STARTTLS, starts TLS and asks for CAPABILITY
// again. -1 (logged ERROR; `failure` says why) when any step fails or the
// server greets with BYE; the caller must not log in then. Starts the
// session deadline (session_timeout).
int cimap_connect(clog_info *log, cimap *imap);

// LOGIN with the user and password as quoted strings (literals when they
// need them). -1 without sending for LOGINDISABLED, a text holding CR, LF
// or NUL, or no TLS where one was asked for. The password is never logged.
int cimap_login(clog_info *log, cimap *imap, const char *user, const char *password);

// AUTHENTICATE `mechanism` with `initial_response` (the SASL client's first
// message, base64-encoded; "" for an empty one, which is sent as "="). With
// SASL-IR it goes on the command line, else after the first "+" challenge.
// A further challenge (a refusal) is answered as the mechanism asks (an
// empty line for XOAUTH2, "AQ==" for OAUTHBEARER, else "*"): -1 then, its
// text in `failure`. The response is never logged; its buffer is wiped.
int cimap_authenticate(clog_info *log, cimap *imap, const char *mechanism,
                       const char *initial_response);

// SASL mechanisms of a bearer token (cimap_authenticate_bearer).
enum cimap_bearer_mech {
  CIMAP_AUTH_XOAUTH2 = 1,      // user=U^Aauth=Bearer T^A^A
  CIMAP_AUTH_OAUTHBEARER = 2,  // RFC 7628: n,a=U,^Ahost=H^Aport=P^Aauth=Bearer T^A^A
};

// AUTHENTICATE with a bearer `token` for `user` (cimap_authenticate with the
// mechanism's response built here). -1 without sending for a user holding
// CR, LF or 0x01, or a token that is no RFC 6750 b64token. A refusal's
// challenge is answered as the mechanism asks; `code` then tells a
// temporary failure ("UNAVAILABLE") from a refused token.
int cimap_authenticate_bearer(clog_info *log, cimap *imap, int mech, const char *user,
                              const char *token);

// SELECT `folder` (read-write; EXAMINE when `read_only`): sets uidvalidity,
// uidnext, exists, read_only. -1 for NO (no such folder) or a reply without
// UIDVALIDITY (logged ERROR: UIDs could not be trusted).
int cimap_select(clog_info *log, cimap *imap, const char *folder, int read_only = 0);

// UID SEARCH `criteria` (e.g. "ALL", "UID 120:*", "UNSEEN"; sent as given:
// the caller's text, never outside input). Appends the UIDs of the reply to
// *uids in ascending order (sorted when the server did not), no duplicates.
// Linear in the reply's length for a sorted one.
int cimap_uid_search(clog_info *log, cimap *imap, const char *criteria,
                     std::vector<uint32_t> *uids);

// UID FETCH `uid` (UID RFC822.SIZE BODY.PEEK[]) streamed into *file, an
// empty file the caller made and owns: the message's bytes as sent (NUL
// bytes stored as spaces). A cimap_fetch_result; *size gets the message's
// size (also when too large; 0 when gone). `max_size` 0: no limit; else
// only its first max_size + 1 bytes are asked for (BODY.PEEK[]<0.n>). A
// server that sends more anyway has it read and dropped up to 64 MiB past
// max_size; past that the session is lost. The file is not closed.
int cimap_uid_fetch_into(clog_info *log, cimap *imap, uint32_t uid, cfile **file, int64_t max_size,
                         int64_t *size);

// One message of cimap_uid_fetch_batch: `uid` and `file` are the caller's
// (an empty file it made and owns), `size` and `result` are set as
// cimap_uid_fetch_into sets *size and its result.
struct cimap_fetch_item {
  uint32_t uid;
  cfile **file;
  int64_t size;
  int result;  // a cimap_fetch_result
};

// cimap_uid_fetch_into for every item (UIDs ascending, none 0, no two
// alike) in one UID FETCH; each body goes to its item's file as it arrives.
// A UID the reply did not give a body for (or answered before naming it)
// is asked for again on its own, and is GONE only then. 0 when the command
// was answered; -1 when it could not go or the session was lost (every
// item FAILED then).
int cimap_uid_fetch_batch(clog_info *log, cimap *imap, cimap_fetch_item *items, size_t count,
                          int64_t max_size);

// UID STORE `uid` `change` (e.g. "+FLAGS.SILENT (\\Seen)"; the caller's text).
int cimap_uid_store_flags(clog_info *log, cimap *imap, uint32_t uid, const char *change);
// The same for every UID of `uids` (ascending, none 0) in one command.
int cimap_uid_store_flags(clog_info *log, cimap *imap, const std::vector<uint32_t> &uids,
                          const char *change);

// Moves `uid` to `folder`: UID MOVE with MOVE, else UID COPY, then \Deleted
// and cimap_uid_expunge. A NO with [TRYCREATE] creates the folder and tries
// once more. copyuid_* hold the server's [COPYUID] answer when it gave one.
int cimap_uid_move(clog_info *log, cimap *imap, uint32_t uid, const char *folder);
// The same for every UID of `uids` (ascending, none 0) in one command each
// (copyuid_* hold an answer only for a single message).
int cimap_uid_move(clog_info *log, cimap *imap, const std::vector<uint32_t> &uids,
                   const char *folder);

// Removes `uid` (flagged \Deleted already): UID EXPUNGE with UIDPLUS; without
// it a plain EXPUNGE, but only when `uid` is the only \Deleted message of the
// folder (else -1, logged WARN, nothing removed: others' deletions are not
// taken along).
int cimap_uid_expunge(clog_info *log, cimap *imap, uint32_t uid);
// The same for every UID of `uids` (ascending, none 0): one UID EXPUNGE;
// without UIDPLUS an EXPUNGE only when they are all the \Deleted messages
// of the folder. A server removes messages one by one and may spend time
// in proportion to the folder on each: a set is one removal.
int cimap_uid_expunge(clog_info *log, cimap *imap, const std::vector<uint32_t> &uids);

// CREATE `folder`. 0 also for a NO carrying [ALREADYEXISTS].
int cimap_create(clog_info *log, cimap *imap, const char *folder);

// NOOP: untagged news (EXISTS) is taken in. -1 when the connection is dead.
int cimap_noop(clog_info *log, cimap *imap);

// IDLE: sends it and waits for the "+" continuation. -1 without IDLE in the
// capabilities (nothing sent) or when the server refused it.
int cimap_idle_start(clog_info *log, cimap *imap);

// Waits in IDLE at most `seconds` for untagged news. 1 when an EXISTS came
// (*exists set to true; also when one arrived before), 0 on the time-out
// or a stop signal (g_cfile_stop; *exists false), -1 when the session was lost
// (BYE, a drop, a malformed reply).
int cimap_idle_wait(clog_info *log, cimap *imap, int seconds, bool *exists);

// DONE, and reads the IDLE command's tagged reply; the session is selected
// again.
int cimap_idle_done(clog_info *log, cimap *imap);

// LOGOUT and its reply (BYE, then the tagged OK). The connection stays open
// until cimap_destroy. 0 for the tagged OK.
int cimap_logout(clog_info *log, cimap *imap);
