// cpop3.h - the client side of POP3 (RFC 1939) over one TCP connection,
// plain or with TLS (POP3S, or STLS as RFC 2595 describes it).
//
// One session per mailbox: cpop3_init (resolve, make the socket), the caller
// fills in user, password and the TLS settings, cpop3_connect (TLS when
// asked for, greeting, STLS), cpop3_user, cpop3_pass, cpop3_stat (count, and
// the LIST numbers and sizes into `list`), cpop3_uidl (unique ids), then
// cpop3_retr or cpop3_skip, and cpop3_dele, per message, cpop3_quit, and
// cpop3_disconnect, which releases the session. cpop3_reopen makes a new
// connection for the same mailbox. Commands and replies strictly alternate;
// everything goes through csocket_read / csocket_write, so plain and TLS
// sessions behave, time out and log alike.
//
// Results: 0 for success and -1 for failure, unless an operation says
// otherwise.
//
// Logging: every operation logs its progress under its own name; every reply
// is logged at DEBUG as "POP3:: <reply>". The commands themselves are never
// logged, so the password never reaches the log at any level, and command
// buffers are zeroed before they are released.
//
// Losing step: when a reply cannot be read to its end (time-out, failed
// read, a reply line or listing past any sane length, a message cut short),
// the connection is shut down (csocket_shutdown) so that no later command of
// the session reaches the server and no later reply can be taken for the
// answer to another command. The server then keeps every message of the
// session (no QUIT reaches it); messages already stored stay stored.
#pragma once

#include <cstdint>

#include "net/csocket.h"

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
  int lost;      // 1 once the connection is lost or given up: nothing more is sent
  int has_uidl;  // 1 once the server answered UIDL with a listing

  // The caller's settings for this mailbox, kept with its session.
  int want_uidl;     // 1 (default): remember the unique ids handled, fetch each message once
  int64_t max_size;  // messages larger than this are not retrieved; 0 (default): no limit
};

// New session for `server`:`port` with a read time-out of `timeout` seconds:
// resolves the name and creates the socket (not connected); delete_flag 1.
// Null (logged ERROR "cpop3_init(): failed to init sockets") when a step
// fails. The caller owns the session; release it with cpop3_disconnect.
[[nodiscard]] cpop3 *cpop3_init(clog_info *log, const char *server, uint16_t port, int timeout);

// Connects and reads the greeting. With CPOP3_TLS_POP3S the TLS handshake
// and certificate check (csocket_tls_start) come first; with
// CPOP3_TLS_STARTTLS the greeting is followed by cpop3_stls. 0 when
// connected (and protected as asked) and the greeting is not "-ERR"; -1
// otherwise (logged ERROR): the caller must not log in then. Expects a
// session.
int cpop3_connect(clog_info *log, cpop3 *pop3);

// Asks for the server's capabilities (CAPA) and, when STLS is among them,
// sends STLS and starts TLS on the connection. -1 (logged ERROR, nothing
// more sent) when the server does not offer STLS, refuses it, or the
// handshake or certificate check fails.
int cpop3_stls(clog_info *log, cpop3 *pop3);

// Closes the session's connection (ending TLS), forgets its listing and its
// lost state, and makes a new socket for the same address, ready for
// cpop3_connect. The credentials and settings stay.
int cpop3_reopen(clog_info *log, cpop3 *pop3);

// Sends "USER <user>". 0 when the reply is not an error, -1 otherwise, also
// for a null argument or a name holding CR or LF (never sent).
int cpop3_user(clog_info *log, cpop3 *pop3, const char *user);

// Sends "PASS <password>"; the command buffer is zeroed before release and
// the password never logged. Results as cpop3_user.
int cpop3_pass(clog_info *log, cpop3 *pop3, const char *password);

// Sends STAT and returns its message count (0 or more), or -1 for a failed
// read or an error reply. For a count above 0 also sends LIST and appends
// one cpop3_message (number and size) per line to `list` (cursor on the
// first); a failed LIST leaves `list` empty and still returns the count.
// Expects a session.
int cpop3_stat(clog_info *log, cpop3 *pop3);

// Sends UIDL and stores each listed unique id in the `list` entry of its
// message number; sets `has_uidl`. 0 when the server gave a listing; -1 when it
// refused (no UIDL support: `has_uidl` stays 0, the session goes on) or the
// reply was lost (then `lost` is set). An id that is not 1 to 70 printable
// characters is not stored (logged WARN).
int cpop3_uidl(clog_info *log, cpop3 *pop3);

// The `list` entry at the cursor, the one cpop3_retr or cpop3_skip takes
// next; null when none is left.
cpop3_message *cpop3_next_message(const cpop3 *pop3);

// Passes over the message at the cursor without retrieving it: the cursor
// moves on and `last` takes its number, so that cpop3_dele deletes it. -1
// when no entry is left.
int cpop3_skip(clog_info *log, cpop3 *pop3);

// Fetches the message at the cursor of `list` (the cursor moves on, `last`
// takes its number) into a new file made from `name_template` with
// cfile_mkstemp: byte-stuffing undone, NUL bytes stored as spaces, the
// terminator line not stored; not yet forced to storage. Returns the file's
// path (a malloc'd text the caller owns and frees), or null when there is no
// number left, the reply is an error, the transfer is incomplete, or the
// message could not be stored whole; no file is left behind then.
[[nodiscard]] char *cpop3_retr(clog_info *log, cpop3 *pop3, const char *name_template);

// Like cpop3_retr, but stores the message into *file, an empty file the
// caller made (cfile_mkstemp) and owns, so that the caller knows its name
// before any of the message arrives. 0 when the message was received and
// stored whole; -1 otherwise, also for an error reply (the file is then
// incomplete or empty: the caller removes it). The file is closed either
// way; the caller releases its record.
int cpop3_retr_into(clog_info *log, cpop3 *pop3, cfile **file);

// Sends "DELE <last>" (logs ERROR first when last is 0 or below). 0 when the
// server confirmed, -1 otherwise. Takes effect at QUIT.
int cpop3_dele(clog_info *log, cpop3 *pop3);

// Sends QUIT and reads its reply. 0 when the reply is not an error, -1
// otherwise. Does not close the socket. Expects a session.
int cpop3_quit(clog_info *log, cpop3 *pop3);

// Closes and releases the socket (ending TLS), every entry of `list`,
// `list`, `user`, `password` (wiped first), `host` and the session. Sends nothing. Returns 1; -1
// (logged DEBUG) for a null session.
int cpop3_disconnect(clog_info *log, cpop3 *pop3);

// -1 when `text` begins with "-ERR", else 0 (also for a null text); logs the
// whole text at DEBUG as "POP3:: %s".
int cpop3_iserror(clog_info *log, const char *text);

// Pointer just past the first LF of the NUL-terminated `text` (possibly at
// its NUL), or null when the text holds no LF or is null.
const char *cpop3_nextline(const char *text);

// Turns every NUL among the first `count` bytes into a space; does nothing
// for a null pointer or a count of 0 or below.
void cpop3_retr_clean(char *bytes, int count);
