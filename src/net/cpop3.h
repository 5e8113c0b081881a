// cpop3.h - the client side of POP3 (RFC 1939) over one plain TCP connection.
//
// One session per mailbox: cpop3_init (resolve, make the socket), the caller
// fills in user and password, cpop3_connect (greeting), cpop3_user,
// cpop3_pass, cpop3_stat (count, and the LIST numbers into `list`), then
// cpop3_retr / cpop3_dele per message, cpop3_quit, and cpop3_disconnect,
// which releases the session. Commands and replies strictly alternate.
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

struct clog_info;
struct csocket;
struct cstring;
struct linkedlist;

struct cpop3 {
  csocket *sock;  // owned; created by cpop3_init, connected by cpop3_connect
  linkedlist
      *list;      // owned int32_t* message numbers of the LIST reply; its cursor is the next RETR
  int last;       // number last requested with RETR; 0 until then
  cstring *user;  // owned; set by the caller after cpop3_init
  cstring *password;  // owned; set by the caller after cpop3_init; wiped on release
  int delete_flag;    // 1 (default): the caller deletes each fetched message; 0 keeps them
};

// New session for `server`:`port` with a read time-out of `timeout` seconds:
// resolves the name and creates the socket (not connected); delete_flag 1.
// Null (logged ERROR "cpop3_init(): failed to init sockets") when a step
// fails. The caller owns the session; release it with cpop3_disconnect.
[[nodiscard]] cpop3 *cpop3_init(clog_info *log, const char *server, uint16_t port, int timeout);

// Connects and reads the greeting. 0 when connected and the greeting is not
// "-ERR"; -1 otherwise. Expects a session.
int cpop3_connect(clog_info *log, cpop3 *pop3);

// Sends "USER <user>". 0 when the reply is not an error, -1 otherwise, also
// for a null argument or a name holding CR or LF (never sent).
int cpop3_user(clog_info *log, cpop3 *pop3, const char *user);

// Sends "PASS <password>"; the command buffer is zeroed before release and
// the password never logged. Results as cpop3_user.
int cpop3_pass(clog_info *log, cpop3 *pop3, const char *password);

// Sends STAT and returns its message count (0 or more), or -1 for a failed
// read or an error reply. For a count above 0 also sends LIST and appends its
// numbers to `list` (cursor on the first); a failed LIST leaves `list` empty
// and still returns the count. Expects a session.
int cpop3_stat(clog_info *log, cpop3 *pop3);

// Fetches the message at the cursor of `list` (the cursor moves on, `last`
// takes its number) into a new file made from `name_template` with
// cfile_mkstemp: byte-stuffing undone, NUL bytes stored as spaces, the
// terminator line not stored; not yet forced to storage. Returns the file's
// path (a malloc'd text the caller owns and frees), or null when there is no
// number left, the reply is an error, the transfer is incomplete, or the
// message could not be stored whole; no file is left behind then.
[[nodiscard]] char *cpop3_retr(clog_info *log, cpop3 *pop3, const char *name_template);

// Sends "DELE <last>" (logs ERROR first when last is 0 or below). 0 when the
// server confirmed, -1 otherwise. Takes effect at QUIT.
int cpop3_dele(clog_info *log, cpop3 *pop3);

// Sends QUIT and reads its reply. 0 when the reply is not an error, -1
// otherwise. Does not close the socket. Expects a session.
int cpop3_quit(clog_info *log, cpop3 *pop3);

// Closes and releases the socket, every number of `list`, `list`, `user`,
// `password` (wiped first) and the session. Sends nothing. Returns 1; -1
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
