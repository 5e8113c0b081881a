// clmtp.h - the server side of LMTP (RFC 2033) over one accepted connection.
//
// A session is driven by its caller, command by command: clmtp_new on an
// accepted connection, clmtp_reply for the greeting, then clmtp_command_read
// and a clmtp_reply for each command (several lines with `more`), after a
// DATA's 354 clmtp_data_read into the stored copy and one reply per accepted
// recipient, and clmtp_destroy, which sends what is pending and closes.
// Replies are collected and sent when the session would wait for input, so
// a pipelining client gets the replies of its group of commands at once
// (RFC 2920).
//
// The command parser (clmtp_command_parse) is strict: verbs, paths and
// parameters by the grammar of RFC 5321, CR LF line ends, no control bytes.
// Bounds: a command line of CLMTP_MAX_LINE bytes (a longer one is read to its
// end and dropped: 500 5.5.2), addresses of CLMTP_MAX_ADDRESS bytes, and the
// time a command or a whole DATA may take to arrive. The peer closing, a
// failed receive or send, or a stop signal loses the session (`lost`,
// `failure`); a time limit ends the read (`timed_out`, `failure`) with the
// connection still usable for a last reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/csocket.h"
#include "support/raii.h"

struct clog_info;
struct cfile;

// Longest command line read, CR LF included (RFC 5321 asks for 512; long
// addresses and parameters get room).
inline constexpr int CLMTP_MAX_LINE = 2048;
// Longest address of MAIL FROM and RCPT TO, without its angle brackets.
inline constexpr int CLMTP_MAX_ADDRESS = 254;
// Longest host name of LHLO.
inline constexpr int CLMTP_MAX_DOMAIN = 255;
// Bytes of the receive buffer of a session.
inline constexpr int CLMTP_INPUT_SIZE = 65536;
// Bytes of the failure text of a session, its NUL included.
inline constexpr int CLMTP_FAILURE_SIZE = 160;

// The commands the parser tells apart.
enum clmtp_verb {
  CLMTP_BAD = 0,  // not a well-formed command: reply with code/status/text
  CLMTP_LHLO,
  CLMTP_MAIL,
  CLMTP_RCPT,
  CLMTP_DATA,
  CLMTP_RSET,
  CLMTP_NOOP,
  CLMTP_QUIT,
  CLMTP_VRFY,
};

// BODY= of MAIL FROM.
enum clmtp_body { CLMTP_BODY_NONE = 0, CLMTP_BODY_7BIT, CLMTP_BODY_8BITMIME };

// One command as parsed.
struct clmtp_command {
  int verb;                            // a clmtp_verb
  char address[CLMTP_MAX_DOMAIN + 1];  // LHLO: the host; MAIL, RCPT: the address ("" for <>)
  int64_t size;                        // MAIL SIZE=, -1 without
  int body;                            // a clmtp_body
  int code;                            // CLMTP_BAD: the reply code (500, 501, 502, 555)
  const char *status;                  // CLMTP_BAD: the enhanced status ("5.5.2")
  const char *text;                    // CLMTP_BAD: the reply's text
};

// Parses one command line `line` of `length` bytes (CR LF taken off) into
// *cmd. Returns 0, or -1 with cmd->verb CLMTP_BAD and the reply to give in
// code, status and text. Never reads past `length`.
int clmtp_command_parse(const char *line, size_t length, clmtp_command *cmd);

struct clmtp {
  csocket_fd fd;       // the accepted connection (owned), or -1
  int timeout;         // seconds a command may take to arrive
  int data_timeout;    // seconds a whole DATA may take to arrive
  int lost;            // 1 once the connection is lost or given up: nothing more is sent
  int timed_out;       // 1 once a read ended at a time limit (the connection still works)
  std::string output;  // replies not yet sent
  char failure[CLMTP_FAILURE_SIZE];  // why the session was lost: one printable line
  char input[CLMTP_INPUT_SIZE];      // received bytes not yet taken: input[in_start, in_end)
  int in_start;
  int in_end;
  // Asked between commands: true ends the wait for the next one
  // (clmtp_command_read gives CLMTP_READ_ENDING). May be null.
  bool (*ending)(void *context);
  void *ending_context;
  // Where received bytes come from, and where replies go: null uses fd. A
  // test or fuzz target sets its own (read: 0 end of input, -1 failure;
  // write: the bytes taken, -1 failure).
  int (*source)(void *context, char *dest, int size);
  int (*sink)(void *context, const char *bytes, int size);
  void *io_context;
};

// New session on the accepted connection `fd` (-1 for one fed by source and
// sink), with the command and DATA time limits in seconds. Null when memory
// is exhausted; the caller still owns fd then.
[[nodiscard]] clmtp *clmtp_new(csocket_fd fd, int timeout, int data_timeout);

// Sends what is pending (unless the session is lost), closes the connection
// and releases the session; clears *p. Accepts null and a null *p.
void clmtp_destroy(clmtp **p);
using clmtp_owner = torvane::owned<clmtp, clmtp_destroy>;

// Adds the reply line "<code> <status> <text>" (code-status-text with
// `more`: a line of a multi-line reply) to what is pending; control bytes
// in the text go as '?', and a text is cut to fit a line.
void clmtp_reply(clmtp *s, int code, const char *status, const char *text, bool more = false);

// Sends what is pending now. 0, or -1 (the session is lost; `failure`).
int clmtp_flush(clog_info *log, clmtp *s);

// What clmtp_command_read gives.
enum clmtp_read {
  CLMTP_READ_COMMAND = 0,  // *cmd holds a command (perhaps CLMTP_BAD)
  CLMTP_READ_ENDING = 1,   // `ending` said so while no command was waiting
  CLMTP_READ_LOST = -1,    // closed, time limit, stop signal or a failed receive
};

// Sends the pending replies when no whole command is waiting, then reads
// the next command line (within `timeout`) and parses it. A line over
// CLMTP_MAX_LINE, or one ending in a bare LF, is read to its end and given
// as CLMTP_BAD (500 5.5.2).
int clmtp_command_read(clog_info *log, clmtp *s, clmtp_command *cmd);

// What clmtp_data_read gives.
enum clmtp_data {
  CLMTP_DATA_STORED = 0,      // read to its end and stored whole
  CLMTP_DATA_TOO_LARGE = 1,   // read to its end; more than max_size bytes: not stored whole
  CLMTP_DATA_NOT_STORED = 2,  // read to its end; the file refused a write (errno in *error)
  CLMTP_DATA_LOST = -1,       // the session was lost before the end
};

// Reads the message after a 354, up to the line ".", within data_timeout:
// dot-unstuffed, every line end written as CR LF, into *file. *size gets
// the bytes stored. `max_size` 0: no limit. *error gets the errno of a
// failed write (0 otherwise). The file is not closed or synced.
int clmtp_data_read(clog_info *log, clmtp *s, cfile **file, int64_t max_size, int64_t *size,
                    int *error);

// ---- listening -----------------------------------------------------------------

// Where a service listens, as the `lmtp` setting names it.
struct clmtp_listen_at {
  const char *address;  // "/path" (a Unix socket), "127.0.0.1:PORT" or "[::1]:PORT"
  int mode;             // a Unix socket's permission bits
  const char *group;    // a Unix socket's group, or null to leave it
  bool any_address;     // other addresses than loopback ones are allowed
};

// Opens the listening socket of `where` (non-blocking, close-on-exec). A
// Unix socket's path is removed first when it is a socket nobody listens
// on (a live one, or anything else there, is an error), then made with the
// permission bits and group asked for. A
// TCP address must be a numeric one with a port; a non-loopback one only
// with any_address. Returns the descriptor, or -1 (logged ERROR).
csocket_fd clmtp_listen(clog_info *log, const clmtp_listen_at &where);

// Waits at most `wait_ms` for a connection on `listener` and accepts it
// (close-on-exec, blocking). The descriptor, or -1 when none came (or
// another thread took it); a failed accept other than that is logged.
csocket_fd clmtp_accept(clog_info *log, csocket_fd listener, int wait_ms);

// Closes a listening socket; a Unix socket's path (`address` as given to
// clmtp_listen) is removed. Accepts -1.
void clmtp_unlisten(csocket_fd listener, const char *address);
