// cpop3.h - the client side of POP3 (RFC 1939) over one TCP connection,
// plain or with TLS (POP3S, or STLS as RFC 2595 describes it).
//
// One session per mailbox: cpop3_init (resolve, make the socket), the caller
// fills in user, password and the TLS settings, cpop3_connect (TLS when
// asked for, greeting, STLS), cpop3_user, cpop3_pass, cpop3_stat (count, and
// the LIST numbers and sizes into `list`), cpop3_uidl (unique ids), then
// cpop3_retr or cpop3_skip, and cpop3_dele, per message, cpop3_quit, and
// cpop3_destroy, which releases the session. cpop3_reopen makes a new
// connection for the same mailbox. Commands and replies strictly alternate,
// except that with a server that announces PIPELINING (RFC 2449; cpop3_capa
// asks) RETRs may be asked ahead (cpop3_retr_ask) and DELEs sent in a row
// (cpop3_dele_all), their replies still read one by one, in order, as
// strictly as any other;
// everything goes through csocket_read / csocket_write, so plain and TLS
// sessions behave, time out and log alike.
//
// Results: 0 for success and -1 for failure, unless an operation says
// otherwise.
//
// Logging: every operation logs its progress under its own name; every
// status line is logged at DEBUG as "POP3:: <status line>" (control bytes
// shown as '?'). Neither the lines of a listing nor any byte of a message
// reach the log, and the commands themselves are never logged, so the
// password never reaches the log at any level; command buffers are zeroed
// before they are released.
//
// Replies: a status line is "+OK" or "-ERR", followed by a space or the end
// of the line; a multi-line reply ends only at its terminator line ".".
// Everything the server sends goes through the session's receive buffer, so
// bytes after the end of a reply stay there: a command is sent only when
// nothing at all is waiting, since a line that arrives when no reply is due
// could otherwise be taken for the reply to the next command.
//
// Losing step: when a reply cannot be read to its end (time-out, the
// session's time limit, failed read, a reply line or listing past any sane
// length, a message cut short) or breaks the rules above (a protocol error),
// the connection is shut down (csocket_shutdown) so that no later command of
// the session reaches the server and no later reply can be taken for the
// answer to another command. The server then keeps every message of the
// session (no QUIT reaches it); messages already stored stay stored.
//
// Failure reason: every failed step leaves a one-line text in `failure`
// (the server's status line, the protocol error, or the system's reason),
// for the caller's ERROR line; it never holds the password.
#pragma once

#include <cstdint>

#include "net/csocket.h"

struct spool;
struct clog_info;
struct cfile;
struct cstring;
struct linkedlist;

// How a session protects its dialogue.
enum cpop3_tls_mode {
  CPOP3_TLS_NONE = 0,  // plain text throughout: the password crosses the network in the clear
  CPOP3_TLS_STARTTLS,  // plain connect, then STLS; never logs in without TLS
  CPOP3_TLS_POP3S,     // TLS from the first byte
};

// Bytes of the receive buffer of a session.
inline constexpr int CPOP3_INPUT_SIZE = 16384;
// Bytes of the failure text of a session, its NUL included.
inline constexpr int CPOP3_FAILURE_SIZE = 256;
// Most commands sent ahead of their replies on a pipelining session.
inline constexpr int CPOP3_MOST_AHEAD = 16;
// Default of `session_timeout`, in seconds.
inline constexpr int CPOP3_DEFAULT_SESSION_TIMEOUT = 600;

// What cpop3_retr_into returns (cpop3_retr through its `result`).
enum cpop3_retr_result {
  CPOP3_RETR_STORED = 0,      // received and stored whole
  CPOP3_RETR_FAILED = -1,     // error reply, lost session or store failure: not stored
  CPOP3_RETR_TOO_LARGE = -2,  // more than max_size bytes: not stored, left on the server,
                              // the session still in step (the rest was read and dropped)
};

// One message of the listing.
struct cpop3_message {
  int32_t number;  // message number from LIST
  int64_t size;    // size in octets from LIST; -1 when the line gave none
  char uid[72];    // unique id from UIDL (1 to 70 printable characters), or ""
};

struct cpop3 {
  csocket *sock;      // owned; created by cpop3_init, connected by cpop3_connect
  linkedlist *list;   // owned cpop3_message* of the LIST reply; its cursor is the next RETR
  int last;           // number last requested with RETR (or cpop3_skip); 0 until then
  cstring *user;      // owned; set by the caller after cpop3_init
  cstring *password;  // owned; set by the caller after cpop3_init; wiped on release
  int delete_flag;    // 1 (default): the caller deletes each fetched message; 0 keeps them
  cstring *host;      // owned copy of the server name given to cpop3_init
  uint16_t port;      // the port given to cpop3_init
  int tls;            // a cpop3_tls_mode; CPOP3_TLS_NONE from cpop3_init
  csocket_tls_settings tls_settings;  // host is `host`; the CA texts are the caller's
                                      // and must outlive the session
  int lost;        // 1 once the connection is lost or given up: nothing more is sent
  int has_uidl;    // 1 once the server answered UIDL with a listing
  int pipelining;  // 1 once CAPA listed PIPELINING: commands may be sent ahead
  int ahead;       // commands sent whose replies are still due, beyond the one being read
  int32_t asked[CPOP3_MOST_AHEAD];  // numbers of the RETRs asked ahead, the next first
  int asked_first;                  // index of the next in `asked`
  int asked_count;                  // RETRs asked ahead whose replies are due

  // The caller's settings for this mailbox, kept with its session.
  int want_uidl;        // 1 (default): remember the unique ids handled, fetch each message once
  int64_t max_size;     // messages larger than this are not retrieved (nor stored past this
                        // size when LIST understated them); 0 (default): no limit
  int session_timeout;  // seconds a whole session (connect to QUIT) may take; 0: no limit;
                        // CPOP3_DEFAULT_SESSION_TIMEOUT from cpop3_init
  int auth;             // a cpop3_auth_mech; CPOP3_AUTH_PASSWORD from cpop3_init
  int auth_initial;     // 1: the token goes on the AUTH line itself; 0 (default): after "+ "
  void *caller;         // the caller's own record for this mailbox, or null
  void (*caller_free)(void *caller);  // releases `caller` in cpop3_destroy, or null

  // Why the last failed step failed: a single printable line, "" until then.
  char failure[CPOP3_FAILURE_SIZE];
  // Received bytes not yet taken: input[in_start, in_end).
  char input[CPOP3_INPUT_SIZE];
  int in_start;
  int in_end;
};

// New session for `server`:`port` with a read time-out of `timeout` seconds:
// resolves the name and creates the socket (not connected); delete_flag 1.
// A name that does not resolve (logged ERROR) leaves the session without a
// socket: cpop3_connect tries the look-up again and fails with its reason.
// Null (logged ERROR "cpop3_init(): failed to init sockets") when another
// step fails. The caller owns the session; release it with cpop3_destroy.
[[nodiscard]] cpop3 *cpop3_init(clog_info *log, const char *server, uint16_t port, int timeout);

// Connects and reads the greeting. With CPOP3_TLS_POP3S the TLS handshake
// and certificate check (csocket_tls_start) come first; with
// CPOP3_TLS_STARTTLS the greeting is followed by cpop3_stls. 0 when
// connected (and protected as asked) and the greeting is not "-ERR"; -1
// otherwise (logged ERROR; `failure` says why): the caller must not log in
// then. Starts the session's time limit (session_timeout). Expects a
// session.
int cpop3_connect(clog_info *log, cpop3 *pop3);

// Asks for the server's capabilities (CAPA) and, when STLS is among them,
// sends STLS and starts TLS on the connection. -1 (logged ERROR, nothing
// more sent) when the server does not offer STLS, refuses it, or the
// handshake or certificate check fails.
int cpop3_stls(clog_info *log, cpop3 *pop3);

// Asks for the server's capabilities (CAPA) and sets `pipelining` when they
// list PIPELINING. 0 when the server gave a listing; -1 when it refused
// (the session goes on, without pipelining) or the reply was lost (`lost`).
int cpop3_capa(clog_info *log, cpop3 *pop3);

// Closes the session's connection (ending TLS), forgets its listing and its
// lost state, and makes a new socket for the same address, ready for
// cpop3_connect. The credentials and settings stay.
int cpop3_reopen(clog_info *log, cpop3 *pop3);

// Sends "USER <user>". 0 for a "+OK" reply, -1 otherwise, also for a null
// argument or a name holding CR or LF (never sent); a reply that is neither
// "+OK" nor "-ERR" loses the session.
int cpop3_user(clog_info *log, cpop3 *pop3, const char *user);

// Sends "PASS <password>"; the command buffer is zeroed before release and
// the password never logged. Results as cpop3_user.
int cpop3_pass(clog_info *log, cpop3 *pop3, const char *password);

// Sends STAT and returns its message count (0 or more), or -1 for a failed
// read or an error reply. For a count above 0 also sends LIST and appends
// one cpop3_message (number and size) per line to `list` (cursor on the
// first); a refused LIST leaves `list` empty and still returns the count, a
// lost one returns -1 (`lost` set). A line without a number is passed
// over; a number listed twice is a protocol error.
// Expects a session.
int cpop3_stat(clog_info *log, cpop3 *pop3);

// Sends UIDL and stores each listed unique id in the `list` entry of its
// message number; sets `has_uidl`. 0 when the server gave a listing; -1 when it
// refused (no UIDL support: `has_uidl` stays 0, the session goes on) or the
// reply was lost (then `lost` is set). An id that is not 1 to 70 printable
// characters (a line of any length up to 1 MiB) is not stored, for that
// message alone (logged WARN); the others keep theirs. Time linear in the
// number of messages.
int cpop3_uidl(clog_info *log, cpop3 *pop3);

// The `list` entry at the cursor, the one cpop3_retr or cpop3_skip takes
// next; null when none is left.
cpop3_message *cpop3_next_message(const cpop3 *pop3);

// Passes over the message at the cursor without retrieving it: the cursor
// moves on and `last` takes its number, so that cpop3_dele deletes it; the
// reply of a RETR asked ahead for it is read and dropped. -1 when no entry
// is left (or that reply was lost).
int cpop3_skip(clog_info *log, cpop3 *pop3);

// Fetches the message at the cursor of `list` (the cursor moves on, `last`
// takes its number) into a new stored copy in `where` (spool_file_new):
// byte-stuffing undone, NUL bytes stored as spaces, the
// terminator line not stored; not yet forced to storage. Returns the file's
// path (a malloc'd text the caller owns and frees), or null when there is no
// number left, the reply is an error, the transfer is incomplete, the
// message is larger than max_size, or it could not be stored whole; no file
// is left behind then. `result`, when given, receives a cpop3_retr_result.
[[nodiscard]] char *cpop3_retr(clog_info *log, cpop3 *pop3, const spool *where,
                               int *result = nullptr);

// Like cpop3_retr, but stores the message into *file, an empty file the
// caller made (spool_file_new) and owns, so that the caller knows its name
// before any of the message arrives. 0 when the message was received and
// stored whole (CPOP3_RETR_STORED); CPOP3_RETR_TOO_LARGE once more than
// max_size bytes arrived (storing stops there, the rest is read and
// dropped; a rest past 64 MiB loses the session); -1 otherwise, also for an
// error reply. The file is then incomplete or empty: the caller removes it.
// The file is closed either way; the caller releases its record.
int cpop3_retr_into(clog_info *log, cpop3 *pop3, cfile **file);

// On a pipelining session, sends "RETR <number>" now, ahead of the reply to
// the RETRs before it; `number` must be that of a later entry of the
// listing which the caller will take with cpop3_retr/cpop3_retr_into (or
// cpop3_skip) in order. 0 when sent; -1 when nothing was sent (no
// pipelining, CPOP3_MOST_AHEAD asked already, or the session is lost).
int cpop3_retr_ask(clog_info *log, cpop3 *pop3, int32_t number);

// Reads and drops the replies of every RETR asked ahead, so that the next
// command's reply is its own. 0, or -1 when the session was lost.
int cpop3_retr_drop(clog_info *log, cpop3 *pop3);

// Deletes the messages `numbers` (count of them): on a pipelining session
// the DELEs go out CPOP3_MOST_AHEAD at a time before their replies are read,
// else one by one as cpop3_dele. results[i] gets 0 for "+OK", -1 otherwise
// (all the rest -1 once the session is lost). Returns the number accepted.
int cpop3_dele_all(clog_info *log, cpop3 *pop3, const int32_t *numbers, int count, int *results);

// Sends "DELE <last>" (logs ERROR first when last is 0 or below). 0 only
// for a "+OK" reply, -1 otherwise. Takes effect at QUIT.
int cpop3_dele(clog_info *log, cpop3 *pop3);

// Sends QUIT and reads its reply. 0 only for a "+OK" reply; -1 for "-ERR"
// (`lost` stays 0) or a lost session. Does not close the socket. Expects a
// session.
int cpop3_quit(clog_info *log, cpop3 *pop3);

// Closes and releases the socket (ending TLS), every entry of `list`,
// `list`, `user`, `password` (both wiped first), `host`, `caller` (through
// caller_free) and the session,
// and sets *p to null. Sends nothing. A null session is logged at DEBUG.
void cpop3_destroy(clog_info *log, cpop3 **p);
using cpop3_owner = torvane::logged<cpop3, cpop3_destroy>;

// How a status line reads: CPOP3_OK for "+OK", CPOP3_ERR for "-ERR", each
// followed by a space, CR, LF or the text's end; CPOP3_BAD for anything
// else, a null text included.
enum cpop3_status { CPOP3_OK = 0, CPOP3_ERR = -1, CPOP3_BAD = -2 };
int cpop3_status_of(const char *text);

// 0 when `text` is a "+OK" status line (cpop3_status_of), else -1 (also for
// a null text); logs the line at DEBUG as "POP3:: <line>".
int cpop3_iserror(clog_info *log, const char *text);

// Pointer just past the first LF of the NUL-terminated `text` (possibly at
// its NUL), or null when the text holds no LF or is null.
const char *cpop3_nextline(const char *text);

// Turns every NUL among the first `count` bytes into a space; does nothing
// for a null pointer or a count of 0 or below.
void cpop3_retr_clean(char *bytes, int count);

// How a session logs in.
enum cpop3_auth_mech {
  CPOP3_AUTH_PASSWORD = 0,  // USER and PASS
  CPOP3_AUTH_XOAUTH2,       // AUTH XOAUTH2 with a bearer token
  CPOP3_AUTH_OAUTHBEARER,   // AUTH OAUTHBEARER (RFC 7628) with a bearer token
};

// What cpop3_auth returns.
enum cpop3_auth_result {
  CPOP3_AUTH_OK = 0,          // logged in
  CPOP3_AUTH_REFUSED = -1,    // the server refused the token (or the mechanism)
  CPOP3_AUTH_TEMPORARY = -2,  // the server could not check it now ([SYS/TEMP], [IN-USE])
  CPOP3_AUTH_FAILED = -3,     // nothing sent (bad arguments) or the session was lost
};

// Logs in with SASL `mech` (XOAUTH2 or OAUTHBEARER) as `user` with the
// bearer `token`: the two-line form ("AUTH <mech>", the server's "+ ", the
// base64 response), or with `initial` the response on the AUTH line. A
// refusal's challenge is logged decoded (printable bytes only) and answered
// as the mechanism asks (an empty line, or "AQ=="). The token never reaches
// the log; every buffer that held it is wiped. `failure` says why it failed.
int cpop3_auth(clog_info *log, cpop3 *pop3, int mech, const char *user, const char *token,
               int initial);

// How a reply line of the AUTH dialogue reads.
enum cpop3_auth_line {
  CPOP3_AUTH_LINE_OK = 0,         // "+OK"
  CPOP3_AUTH_LINE_ERR = 1,        // "-ERR"
  CPOP3_AUTH_LINE_TEMPORARY = 2,  // "-ERR [SYS/TEMP]" or "-ERR [IN-USE]"
  CPOP3_AUTH_LINE_CHALLENGE = 3,  // "+" or "+ <base64>": *data, *size give the base64 text
  CPOP3_AUTH_LINE_BAD = -1,       // anything else: a protocol error
};

// Reads one reply line (`length` bytes, CR LF optional at its end) of the
// AUTH dialogue strictly: a challenge is "+", or "+ " and only base64
// characters with their padding. For a challenge *data and *size give the
// base64 text (possibly empty); they are untouched otherwise.
int cpop3_auth_line_of(const char *line, int length, const char **data, int *size);

// Decodes strict base64 (padded, no spaces) of `size` characters into `out`
// (at least 3 * size / 4 bytes); the bytes written, or -1 for any other
// character, a wrong length or wrong padding.
int cpop3_base64_decode(const char *text, int size, unsigned char *out);
