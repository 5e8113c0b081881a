// cpop3_retr - fetch the next listed message into a new file
//
// The multi-line reply is streamed to the file chunk by chunk through a small
// state machine that finds line starts across chunk boundaries, undoes the
// byte-stuffing (one leading "." removed per line) and stops at the
// terminator line ".", CR, LF, which is not stored. The terminator is read
// through its LF so that the reply to the next command starts clean.
//
// A message is handed to the caller only when it was received whole and
// stored whole: the caller deletes it on the server next, so a
// file that is short (connection lost, time-out) or could not be written
// (full disk) is removed and null returned, and the message stays on the
// server. When the file cannot be made or written the rest of the message is
// still read and dropped, so the session stays in step and can go on with
// the next one; a transfer cut short leaves it out of step, and it is
// abandoned.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/linkedlist.h"

namespace {

// Where the byte-stuffing decoder stands between two bytes.
enum class at { line_start, mid_line, dot, terminator, done };

struct transfer {
  clog_info *log;
  cpop3 *pop3;
  cfile *file;
  at state = at::line_start;
  bool store_failed = false;
};

// Decodes `count` received bytes into `out` (never longer than the input)
// and returns the number of bytes to store.
int decode(transfer &t, const char *in, int count, char *out) {
  int n = 0;
  for (int i = 0; i < count && t.state != at::done; ++i) {
    char c = in[i];
    switch (t.state) {
      case at::line_start:
        if (c == '.') {
          t.state = at::dot;
          continue;
        }
        break;
      case at::mid_line:
        break;
      case at::dot:  // the leading "." is dropped whatever follows
        if (c == '\r') {
          t.state = at::terminator;
          continue;
        }
        break;
      case at::terminator:
        if (c == '\n') t.state = at::done;
        continue;
      case at::done:
        continue;
    }
    out[n++] = c;
    t.state = c == '\n' ? at::line_start : at::mid_line;
  }
  return n;
}

// Decodes and stores one chunk; after a failed write the rest is dropped.
void store(transfer &t, const char *in, int count, char *out) {
  int n = decode(t, in, count, out);
  if (n == 0 || t.store_failed) return;
  if (cfile_write(&t.file, out, static_cast<size_t>(n)) != n) {
    clog_perror(t.log, CLOG_ERROR, "cpop3_retr(): could not store the message");
    t.store_failed = true;
  }
}

// Reads the status line into `work`. Returns the bytes held, or -1 when the
// read failed; *complete tells whether an LF arrived.
int read_status(transfer &t, char *work, bool *complete) {
  memset(work, 0, CPOP3_RETR_BUFFER_SIZE);
  int held = 0;
  *complete = false;
  while (held < CPOP3_RETR_BUFFER_SIZE - 1) {
    int n = csocket_read(t.log, t.pop3->sock, work + held, CPOP3_RETR_BUFFER_SIZE - 1 - held);
    if (n < 0) return -1;
    if (n == 0) break;
    cpop3_retr_clean(work + held, n);
    held += n;
    if (memchr(work, '\n', static_cast<size_t>(held)) != nullptr) {
      *complete = true;
      break;
    }
  }
  return held;
}

// Streams the message data to its end. 0 when the terminator came, -1 when
// the connection ended or failed first.
int read_data(transfer &t, char *work, char *out) {
  while (t.state != at::done) {
    int n = csocket_read(t.log, t.pop3->sock, work, CPOP3_RETR_BUFFER_SIZE - 1);
    if (n <= 0) return -1;
    cpop3_retr_clean(work, n);
    store(t, work, n, out);
  }
  return 0;
}

// Closes the file; 0 when it holds the whole message, -1 otherwise. Forcing
// the data to storage is left to the caller, once for all the messages of a
// session, before its deletions are sent.
int close_file(transfer &t, bool complete) {
  if (t.file == nullptr) return -1;
  bool kept = complete && !t.store_failed;
  if (cfile_close(&t.file) != 0 && kept) {
    clog_perror(t.log, CLOG_ERROR, "cpop3_retr(): could not store the message");
    kept = false;
  }
  return kept ? 0 : -1;
}

// The reply after RETR was sent: status line, then the data into the given
// file or, without one, a new file made from name_template once the status
// line said +OK. 0 when the message arrived and was stored whole, else -1.
int receive(transfer &t, const char *name_template) {
  char work[CPOP3_RETR_BUFFER_SIZE];
  char out[CPOP3_RETR_BUFFER_SIZE];
  bool complete = false;
  int held = read_status(t, work, &complete);
  if (held < 0) {
    cpop3_abandon(t.log, t.pop3);
    return -1;
  }
  // A status line without its LF (cut off, or longer than the buffer) leaves
  // its rest unread, error reply or not.
  const int error = cpop3_iserror(t.log, work);
  if (!complete) cpop3_abandon(t.log, t.pop3);
  if (error != 0 || !complete) return -1;
  int size = 0;
  if (strncmp(work, "+OK", 3) == 0) cpop3_parse_number(work + 3, &size);
  clog(t.log, CLOG_DEBUG, "cpop3_retr(): %d bytes", size);
  if (t.file == nullptr) t.file = cfile_mkstemp(name_template);
  if (t.file == nullptr) {
    clog(t.log, CLOG_ERROR, "cpop3_retr(): could not open temp file for saving message");
    t.store_failed = true;  // read on to the end all the same, to stay in step
  }
  const char *data = cpop3_nextline(work);
  store(t, data, held - static_cast<int>(data - work), out);
  const bool whole = read_data(t, work, out) == 0;
  if (!whole) cpop3_abandon(t.log, t.pop3);
  return close_file(t, whole);
}

// Sends RETR for the message at the cursor and receives it (receive).
// *file is the given file, or the one made, or null. 0 when the message was
// stored whole, else -1.
int fetch(clog_info *log, cpop3 *pop3, const char *name_template, cfile **file) {
  if (pop3 == nullptr || pop3->list == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_retr(): pop3 (%p) or pop3->list was NULL",
         static_cast<void *>(pop3));
    return -1;
  }
  if (linkedlist_is_empty(pop3->list)) {
    clog(log, CLOG_DEBUG, "cpop3_retr(); no message to download");
    return -1;
  }
  auto *message = static_cast<cpop3_message *>(linkedlist_next(pop3->list));
  if (message == nullptr) {
    clog(log, CLOG_DEBUG, "cpop3_retr(): there was not a message number to RETR");
    return -1;
  }
  pop3->last = message->number;
  clog(log, CLOG_TRACE, "cpop3_retr(): getting message %d", pop3->last);
  char digits[16];
  snprintf(digits, sizeof digits, "%d", pop3->last);
  int length = 0;
  char *command = cpop3_command_new("RETR", digits, &length);
  if (command == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_retr(): malloc returned NULL, could not allocate memory");
    return -1;
  }
  int result = -1;
  if (cpop3_send(log, pop3, command, length) != 0) {
    clog(log, CLOG_ERROR, "cpop3_retr(): could not write all chars to server");
  } else {
    transfer t{log, pop3, *file};
    result = receive(t, name_template);
    *file = t.file;
    clog(log, CLOG_DEBUG, "cpop3_retr(): finished getting message %d", pop3->last);
  }
  cpop3_command_free(command, length);
  return result;
}

}  // namespace

char *cpop3_retr(clog_info *log, cpop3 *pop3, const char *name_template) {
  cfile *file = nullptr;
  const bool whole = fetch(log, pop3, name_template, &file) == 0;
  if (file == nullptr) return nullptr;
  char *path = whole ? strdup(file->path) : nullptr;
  if (path == nullptr) cfile_unlink(file->path);
  cfile_free(&file);
  return path;
}

int cpop3_retr_into(clog_info *log, cpop3 *pop3, cfile **file) {
  if (file == nullptr || *file == nullptr) return -1;
  if (fetch(log, pop3, nullptr, file) == 0) return 0;
  if ((*file)->fd >= 0) cfile_close(file);  // an error reply leaves it open and empty
  return -1;
}
