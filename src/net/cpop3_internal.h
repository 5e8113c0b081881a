// cpop3_internal.h - what the POP3 client's own files share (private to src/net).
#pragma once

#include "net/cpop3.h"
#include "support/clog.h"

// Size of the buffer a single-line reply is read into.
inline constexpr int CPOP3_REPLY_SIZE = 1024;

// Sends `size` bytes of a command; -1 (and `lost` set) when the session is
// lost already, not every byte was sent, or bytes are waiting that belong to
// no reply (a protocol error: the session is abandoned, nothing sent).
int cpop3_send(clog_info *log, cpop3 *pop3, const char *bytes, int size);

// Receives more bytes into the session's buffer (moving what is held to its
// front first). The bytes received (1 or more); 0 when the buffer is full;
// -1 when the server closed or a read failed or timed out (`failure` says
// why; the caller abandons the session).
int cpop3_fill(clog_info *log, cpop3 *pop3);

// What cpop3_line_read found.
enum cpop3_line_kind {
  CPOP3_LINE_LOST = -1,  // the line never ended or a read failed: the session is abandoned
  CPOP3_LINE_WHOLE = 0,  // the whole line, through its LF
  CPOP3_LINE_CUT = 1,    // a longer line: its start, the rest read and dropped through its LF
};

// Takes the next line from the session (filling the buffer as needed) into
// `line` (`size` bytes, NUL-terminated, its CR LF kept, NUL bytes turned
// into spaces); *length gets the bytes held. A line longer than `size` - 1
// bytes is cut; one that does not end within 1 MiB, or a failed read, loses
// the session.
int cpop3_line_read(clog_info *log, cpop3 *pop3, char *line, int size, int *length);

// Reads a status line into `reply` (CPOP3_REPLY_SIZE bytes) and logs it at
// DEBUG ("POP3:: <line>"). CPOP3_OK for "+OK"; CPOP3_ERR for "-ERR"
// (`failure` holds the line); CPOP3_BAD for a lost session or a line that
// is neither (a protocol error: logged ERROR naming `what`, the command
// replied to, and the session abandoned).
int cpop3_status_read(clog_info *log, cpop3 *pop3, char *reply, const char *what);

// Takes one line of a listing (dot-stuffing undone, CR LF removed); `cut`
// tells that the line was longer than the buffer and holds only its start.
// 0 goes on; -1 is a protocol error (the taker logged why: the session is
// abandoned).
using cpop3_line_taker = int (*)(clog_info *log, void *context, char *line, int length, bool cut);

// Reads a multi-line reply: its status line (cpop3_status_read), then hands
// each line to `take` until the terminator line. CPOP3_OK when the listing
// arrived whole; CPOP3_ERR for a "-ERR" reply (no lines follow it);
// CPOP3_BAD when the session was lost: the reply past `limit` bytes (logged
// ERROR "cpop3_multiline_read(): <what> reply longer than <limit> bytes,
// ignoring it"), a failed
// read, a stop signal, a protocol error.
int cpop3_multiline_read(clog_info *log, cpop3 *pop3, int64_t limit, const char *what,
                         cpop3_line_taker take, void *context);

// Sets `failure` (printf format), control bytes shown as '?', cut to fit.
void cpop3_fail(cpop3 *pop3, const char *format, ...) CLOG_PRINTF_FORMAT(2, 3);

// Takes the socket's reason for its last failure into `failure` (or
// `otherwise` when it gave none).
void cpop3_fail_socket(cpop3 *pop3, const char *otherwise);

// Builds "<verb> <argument>\r\n" in a malloc'd buffer exactly as long as
// needed plus a NUL, and stores its length in *length. Null when memory is
// exhausted. Release with cpop3_command_destroy, which wipes it.
[[nodiscard]] char *cpop3_command_new(const char *verb, const char *argument, int *length);

// Zeroes a command built by cpop3_command_new up to its NUL, frees it and
// sets *p to null; null p or *p is ignored.
void cpop3_command_destroy(char **p);

// The log texts of one login command (cpop3_user, cpop3_pass).
struct cpop3_login_texts {
  const char *sending;     // TRACE at the start
  const char *was_null;    // ERROR: null session or argument
  const char *line_break;  // ERROR: argument holding CR or LF, not sent
  const char *no_memory;   // ERROR: the command could not be built
  const char *short_send;  // ERROR: not every byte was sent
  const char *finished;    // DEBUG: the reply was read (or the read failed)
};

// Sends "<verb> <argument>" and reads its single-line reply, logging `texts`.
// 0 when the reply is not an error; -1 otherwise, also for a null session or
// argument and one holding CR or LF (nothing sent then). The command is never
// logged and its buffer is wiped before release.
int cpop3_login_command(clog_info *log, cpop3 *pop3, const char *verb, const char *argument,
                        const cpop3_login_texts &texts);

// Reads a decimal number at `text` after optional spaces and tabs (never
// past the end of the line), clamped to the int range. Returns
// the position after it, or null (value untouched) when no digit follows.
const char *cpop3_parse_number(const char *text, int *value);

// Reads and drops the reply of the first RETR asked ahead (none: nothing);
// `last` takes its number. A lost reply loses the session.
void cpop3_retr_drop_next(clog_info *log, cpop3 *pop3);

// Shuts the session's connection down once a reply was not read to its end
// (see above) and sets `lost`. Logs ERROR "cpop3_abandon(): lost step with
// the server, closing the session" (once); `failure` says so when it held
// nothing yet. Accepts a null session.
void cpop3_abandon(clog_info *log, cpop3 *pop3);
