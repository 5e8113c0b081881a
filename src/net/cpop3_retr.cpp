// cpop3_retr - fetch the next listed message into a new file
//
// The multi-line reply is taken from the session buffer chunk by chunk
// through a small state machine that finds line starts across chunk
// boundaries, undoes the byte-stuffing (one leading "." removed per line)
// and stops at the terminator line ".", CR, LF, which is not stored. Bytes
// after the terminator stay in the buffer: they belong to no reply, and the
// next command finds them there (cpop3_send).
//
// A message is handed to the caller only when it was received whole and
// stored whole: the caller deletes it on the server next, so a
// file that is short (connection lost, time-out) or could not be written
// (full disk) is removed and null returned, and the message stays on the
// server. When the file cannot be made or written, or the message grows past
// max_size (whatever LIST said of its size), the rest of the message is
// still read and dropped, so the session stays in step and can go on with
// the next one; a transfer cut short leaves it out of step, and it is
// abandoned. No byte of the message is logged.
//
// On a pipelining session the RETRs of the next messages may have been sent
// already (cpop3_retr_ask): the reply read is then that of the first one
// asked, which must be the message at the cursor, and no RETR is sent.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/linkedlist.h"

namespace {

// Most bytes of a message past max_size read and dropped to stay in step;
// a message going on beyond that loses the session instead.
constexpr int64_t longest_drop = 64 * 1024 * 1024;

// Where the byte-stuffing decoder stands between two bytes.
enum class at { line_start, mid_line, dot, terminator, done };

struct transfer {
  clog_info *log;
  cpop3 *pop3;
  cfile *file;
  at state = at::line_start;
  bool store_failed = false;
  bool too_large = false;
  int64_t stored = 0;   // bytes of the message written (or to be written)
  int64_t dropped = 0;  // bytes of the message past max_size
  char head[8] = {};    // the message's first bytes, until they are judged
  int head_length = 0;
  bool head_judged = false;
  bool reply_inside = false;  // the message begins with a status line
  bool drop = false;          // read to its end and dropped: no file is made
};

// A message whose first line is a POP3 status line is no message: the
// status line read before it was a line the server sent when no reply was
// due, and this one is the real reply to RETR. Judged once five bytes (or
// the whole message) are there.
void judge_head(transfer &t, const char *bytes, int n, bool at_end) {
  if (t.head_judged) return;
  const int take = std::min(n, 5 - t.head_length);
  memcpy(t.head + t.head_length, bytes, static_cast<size_t>(take));
  t.head_length += take;
  if (t.head_length < 5 && !at_end) return;
  t.head_judged = true;
  t.head[t.head_length] = '\0';
  if (cpop3_status_of(t.head) == CPOP3_BAD) return;
  t.reply_inside = true;
  clog(t.log, CLOG_ERROR,
       "cpop3_retr(): protocol error: message %d begins with a status line, the reply came late",
       t.pop3->last);
  cpop3_fail(t.pop3, "protocol error: message %d begins with a status line", t.pop3->last);
}

// Decodes up to `count` received bytes into `out` (never longer than the
// input), stopping after the terminator; *used gets the bytes taken.
// Returns the number of bytes to store.
int decode(transfer &t, const char *in, int count, char *out, int *used) {
  int n = 0;
  int i = 0;
  for (; i < count && t.state != at::done; ++i) {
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
  *used = i;
  return n;
}

// Stores `n` decoded bytes; past max_size, or after a failed write, they
// are dropped.
void store(transfer &t, char *out, int n) {
  if (n == 0) return;
  judge_head(t, out, n, false);
  const int64_t limit = t.pop3->max_size;
  if (!t.too_large && limit > 0 && t.stored + n > limit) {
    t.too_large = true;
    clog(t.log, CLOG_DEBUG, "cpop3_retr(): message %d is larger than max_size %lld, dropping it",
         t.pop3->last, static_cast<long long>(limit));
    cpop3_fail(t.pop3, "message %d is larger than max_size %lld", t.pop3->last,
               static_cast<long long>(limit));
  }
  if (t.too_large) {
    t.dropped += n;
    return;
  }
  t.stored += n;
  if (t.store_failed) return;
  cpop3_retr_clean(out, n);
  if (cfile_write(&t.file, out, static_cast<size_t>(n)) != n) {
    clog_perror(t.log, CLOG_ERROR, "cpop3_retr(): could not store the message");
    t.store_failed = true;
  }
}

// Takes the message data from the session to its terminator. 0 when the
// terminator came, -1 when the connection ended or failed first, or the
// rest past max_size went on too long.
int read_data(transfer &t) {
  char out[CPOP3_INPUT_SIZE];
  cpop3 *pop3 = t.pop3;
  while (t.state != at::done) {
    if (pop3->in_end == pop3->in_start && cpop3_fill(t.log, pop3) < 0) return -1;
    int used = 0;
    const int n =
        decode(t, pop3->input + pop3->in_start, pop3->in_end - pop3->in_start, out, &used);
    pop3->in_start += used;
    store(t, out, n);
    if (t.dropped > longest_drop) {
      clog(t.log, CLOG_ERROR, "cpop3_retr(): message %d goes on past %lld bytes more than max_size",
           pop3->last, static_cast<long long>(longest_drop));
      cpop3_fail(pop3, "message %d goes on past %lld bytes more than max_size", pop3->last,
                 static_cast<long long>(longest_drop));
      return -1;
    }
  }
  return 0;
}

// Closes the file; 0 when it holds the whole message, -1 otherwise. Forcing
// the data to storage is left to the caller, once for all the messages of a
// session, before its deletions are sent.
int close_file(transfer &t, bool complete) {
  if (t.file == nullptr) return -1;
  bool kept = complete && !t.store_failed && !t.too_large;
  if (cfile_close(&t.file) != 0 && kept) {
    clog_perror(t.log, CLOG_ERROR, "cpop3_retr(): could not store the message");
    kept = false;
  }
  return kept ? 0 : -1;
}

// The reply after RETR was sent: status line, then the data into the given
// file or, without one, a new stored copy in `where` once the status
// line said +OK. A cpop3_retr_result.
int receive(transfer &t, const spool *where) {
  char status[CPOP3_REPLY_SIZE];
  if (cpop3_status_read(t.log, t.pop3, status, "RETR") != CPOP3_OK) return CPOP3_RETR_FAILED;
  int size = 0;
  cpop3_parse_number(status + 3, &size);
  clog(t.log, CLOG_DEBUG, "cpop3_retr(): %d bytes", size);
  if (t.file == nullptr && !t.drop) t.file = spool_file_new(where, spool_kind::copy);
  if (t.drop) {
    t.store_failed = true;
  } else if (t.file == nullptr) {
    clog(t.log, CLOG_ERROR, "cpop3_retr(): could not open temp file for saving message");
    cpop3_fail(t.pop3, "could not make a file for message %d", t.pop3->last);
    t.store_failed = true;  // read on to the end all the same, to stay in step
  }
  bool whole = read_data(t) == 0;
  if (whole) judge_head(t, "", 0, true);
  if (t.reply_inside) whole = false;  // nothing of it is kept, the session is over
  if (!whole) cpop3_abandon(t.log, t.pop3);
  if (t.store_failed && !t.drop) cpop3_fail(t.pop3, "message %d could not be stored", t.pop3->last);
  const int kept = close_file(t, whole);
  if (whole && t.too_large) return CPOP3_RETR_TOO_LARGE;
  return kept == 0 ? CPOP3_RETR_STORED : CPOP3_RETR_FAILED;
}

// Sends RETR for the message at the cursor and receives it (receive).
// *file is the given file, or the one made, or null. A cpop3_retr_result.
int fetch(clog_info *log, cpop3 *pop3, const spool *where, cfile **file) {
  if (pop3 == nullptr || pop3->list == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_retr(): pop3 (%p) or pop3->list was NULL",
         static_cast<void *>(pop3));
    return CPOP3_RETR_FAILED;
  }
  if (linkedlist_is_empty(pop3->list)) {
    clog(log, CLOG_DEBUG, "cpop3_retr(); no message to download");
    return CPOP3_RETR_FAILED;
  }
  auto *message = static_cast<cpop3_message *>(linkedlist_next(pop3->list));
  if (message == nullptr) {
    clog(log, CLOG_DEBUG, "cpop3_retr(): there was not a message number to RETR");
    return CPOP3_RETR_FAILED;
  }
  pop3->last = message->number;
  clog(log, CLOG_TRACE, "cpop3_retr(): getting message %d", pop3->last);
  char digits[16];
  snprintf(digits, sizeof digits, "%d", pop3->last);
  int length = 0;
  char *command = cpop3_command_new("RETR", digits, &length);
  if (command == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_retr(): malloc returned NULL, could not allocate memory");
    return CPOP3_RETR_FAILED;
  }
  int result = CPOP3_RETR_FAILED;
  if (pop3->asked_count > 0) {
    // Asked ahead: its reply is the next one due, unless the caller broke
    // the order, which no reply can be matched to any more.
    const int32_t asked = pop3->asked[pop3->asked_first];
    pop3->asked_first = (pop3->asked_first + 1) % CPOP3_MOST_AHEAD;
    --pop3->asked_count;
    --pop3->ahead;
    if (asked != pop3->last) {
      clog(log, CLOG_ERROR, "cpop3_retr(): message %d was asked for ahead of message %d", asked,
           pop3->last);
      cpop3_fail(pop3, "message %d was asked for ahead of message %d", asked, pop3->last);
      cpop3_abandon(log, pop3);
    } else {
      transfer t{log, pop3, *file};
      result = receive(t, where);
      *file = t.file;
      clog(log, CLOG_DEBUG, "cpop3_retr(): finished getting message %d", pop3->last);
    }
  } else if (cpop3_send(log, pop3, command, length) != 0) {
    clog(log, CLOG_ERROR, "cpop3_retr(): could not write all chars to server");
  } else {
    transfer t{log, pop3, *file};
    result = receive(t, where);
    *file = t.file;
    clog(log, CLOG_DEBUG, "cpop3_retr(): finished getting message %d", pop3->last);
  }
  cpop3_command_destroy(&command);
  return result;
}

}  // namespace

int cpop3_retr_ask(clog_info *log, cpop3 *pop3, int32_t number) {
  if (pop3 == nullptr || pop3->pipelining == 0 || pop3->lost != 0 ||
      pop3->ahead >= CPOP3_MOST_AHEAD)
    return -1;
  char digits[16];
  snprintf(digits, sizeof digits, "%d", number);
  int length = 0;
  char *command = cpop3_command_new("RETR", digits, &length);
  if (command == nullptr) return -1;
  const int sent = cpop3_send(log, pop3, command, length);
  cpop3_command_destroy(&command);
  if (sent != 0) return -1;
  clog(log, CLOG_TRACE, "cpop3_retr_ask(): asked for message %d", number);
  pop3->asked[(pop3->asked_first + pop3->asked_count) % CPOP3_MOST_AHEAD] = number;
  ++pop3->asked_count;
  ++pop3->ahead;
  return 0;
}

void cpop3_retr_drop_next(clog_info *log, cpop3 *pop3) {
  if (pop3->asked_count == 0) return;
  pop3->last = pop3->asked[pop3->asked_first];
  pop3->asked_first = (pop3->asked_first + 1) % CPOP3_MOST_AHEAD;
  --pop3->asked_count;
  --pop3->ahead;
  if (pop3->lost != 0) return;
  transfer t{log, pop3, nullptr};
  t.drop = true;
  (void)receive(t, nullptr);
  clog(log, CLOG_DEBUG, "cpop3_retr_drop(): dropped message %d, asked for ahead", pop3->last);
}

int cpop3_retr_drop(clog_info *log, cpop3 *pop3) {
  if (pop3 == nullptr) return -1;
  while (pop3->asked_count > 0) cpop3_retr_drop_next(log, pop3);
  return pop3->lost == 0 ? 0 : -1;
}

char *cpop3_retr(clog_info *log, cpop3 *pop3, const spool *where, int *result) {
  cfile *file = nullptr;
  const int got = fetch(log, pop3, where, &file);
  if (result != nullptr) *result = got;
  if (file == nullptr) return nullptr;
  char *path = got == CPOP3_RETR_STORED ? strdup(file->path) : nullptr;
  if (path == nullptr) cfile_unlink(file->path);
  cfile_destroy(&file);
  if (path == nullptr && got == CPOP3_RETR_STORED && result != nullptr) *result = CPOP3_RETR_FAILED;
  return path;
}

int cpop3_retr_into(clog_info *log, cpop3 *pop3, cfile **file) {
  if (file == nullptr || *file == nullptr) return CPOP3_RETR_FAILED;
  const int got = fetch(log, pop3, nullptr, file);
  if (got == CPOP3_RETR_STORED) return got;
  if ((*file)->fd >= 0) cfile_close(file);  // an error reply leaves it open and empty
  return got;
}
