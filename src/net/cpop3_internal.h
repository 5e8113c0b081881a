// cpop3_internal.h - what the POP3 client's own files share (private to src/net).
#pragma once

#include "net/cpop3.h"

// Size of the buffer a single-line reply is read into.
inline constexpr int CPOP3_REPLY_SIZE = 1024;
// Size of each of the two working buffers of a RETR.
inline constexpr int CPOP3_RETR_BUFFER_SIZE = 2048;

// Sends `size` bytes of a command; -1 (and `lost` set) when the session is
// lost already or not every byte was sent.
int cpop3_send(clog_info *log, cpop3 *pop3, const char *bytes, int size);

// Reads a multi-line reply (status line, lines, "." line) whole into `text`,
// or only its status line when that is "-ERR". 0 when it arrived whole; -1
// when the connection closed, a read failed or the reply grew past `limit`
// bytes (logged ERROR "<what> reply longer than <limit> bytes, ignoring
// it"); the session is then abandoned.
int cpop3_multiline_read(clog_info *log, cpop3 *pop3, cstring *text, int64_t limit,
                         const char *what);

// Reads a single-line reply into `reply` (CPOP3_REPLY_SIZE bytes, zeroed
// first), chunk by chunk, until it holds an LF, more than 1022 bytes, or the
// server closed. A longer line is read on to its LF (up to 64 KiB) and cut.
// Returns the bytes held (1 or more), or -1 when a read failed or timed out,
// the line never ended (the session is then shut down, see above), or the
// server closed before sending anything (`lost` set).
int cpop3_reply_read(clog_info *log, cpop3 *pop3, char *reply);

// Builds "<verb> <argument>\r\n" in a malloc'd buffer exactly as long as
// needed plus a NUL, and stores its length in *length. Null when memory is
// exhausted. Release with cpop3_command_free, which wipes it.
[[nodiscard]] char *cpop3_command_new(const char *verb, const char *argument, int *length);

// Zeroes `length` bytes of a command built by cpop3_command_new and frees it.
// A null command is accepted.
void cpop3_command_free(char *command, int length);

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

// Shuts the session's connection down once a reply was not read to its end
// (see above) and sets `lost`. Logs ERROR "cpop3_abandon(): lost step with
// the server, closing the session" (once). Accepts a null session.
void cpop3_abandon(clog_info *log, cpop3 *pop3);
