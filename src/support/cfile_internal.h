// cfile_internal.h - the buffers behind a cfile record (private to src/support).
//
// Only the cfile operations touch these fields. The line readers
// (cfile_getline_buffer and cfile_line_*) keep their position here, so that
// nested parsers sharing one record share one reading position.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "support/cfile.h"

struct cfile_state {
  int64_t line_start;    // file offset of the line last handed out
  int consumed;          // 1 once that line was taken
  char *read_buffer;     // CFILE_BUFFER_SIZE bytes, owned; null until the first fill
  char *read_pos;        // next byte not yet handed out
  char *read_end;        // one past the last valid byte of the current fill
  int64_t read_base;     // file offset of read_buffer[0] in the current fill; -1 after a write
  char *write_buffer;    // CFILE_WRITE_BUFFER_SIZE bytes, owned; non-null while buffering is on
  size_t write_len;      // bytes waiting in write_buffer
  cfile_growth *grow;    // writer: each write is published here (cfile_grow)
  cfile_growth *follow;  // reader: each read waits here (cfile_follow)
  cfile_behind *behind;  // full write buffers and the close go to this writer (cfile_setbehind)
};

// How far the writer of a growing file has come. `written` only grows; a
// follower may read the bytes below it, which write(2) has placed.
struct cfile_growth {
  std::mutex lock;
  std::condition_variable changed;
  int64_t written = 0;
  bool ended = false;
};

// The writer's offset after a write reached the descriptor; wakes followers.
void cfile_growth_publish(cfile_growth *g, int64_t written);

// The record's state, made (zeroed, no fill) on first use. Null when memory
// is exhausted.
cfile_state *cfile_state_of(cfile *f);

// Whether the read buffer holds the bytes at file offsets [read_base,
// offset): it was filled by cfile_buffer, the descriptor stands at the end
// of that fill and nothing was written through the record since. Only then
// may a buffer position p be turned into a file offset: offset - (read_end - p).
[[nodiscard]] bool cfile_buffer_current(const cfile *f);

// File offset where the current line starts, as cfile_getline_buffer would
// start it: line_start while the last line handed out was not taken (it
// comes back again), else right after the taken one (or where the
// descriptor stands, when the record was moved since its fill).
inline int64_t cfile_line_start_of(const cfile *c) {
  const cfile_state *s = c->state;
  if (s->consumed == 0 || s->read_buffer == nullptr) return s->line_start;
  return cfile_buffer_current(c) ? c->offset - (s->read_end - s->read_pos) : c->offset;
}

// Refills the read buffer at file offset `at`. Returns the bytes placed; 0 at
// end of file or when the seek or the read failed, leaving an empty fill
// where the descriptor stands, so that the offset identity holds and the
// next look there ends without another read.
int64_t cfile_buffer_at(cfile **f, int64_t at);

// Reads the piece of the current line that starts at file offset `pos`: up
// to `cap` bytes (one more when they end in CR and the LF follows), through
// the line's CR LF, or to end of file; sets line->last when it ends the
// line. Leaves read_pos just past the piece.
void cfile_line_piece(cfile **f, cfile_line *line, int64_t pos, int32_t cap);

// A writer thread (cfile_behind_new) and the jobs it is given: a full write
// buffer, or a record's last bytes and its close. The thread writes a job
// while its giver fills the next buffer. At most one full buffer is under
// way at a time; a close with few bytes left carries a copy of them, so
// that it can wait behind a full buffer without holding one. A written
// buffer is kept as the spare for the next hand-over, so two buffers go
// back and forth.
struct cfile_behind_job {
  int fd = -1;
  char *bytes = nullptr;  // CFILE_WRITE_BUFFER_SIZE bytes, owned by the job; null: in `few`
  size_t length = 0;
  bool close = false;
  char few[4096];
};

struct cfile_behind {
  std::mutex lock;
  std::condition_variable changed;
  std::thread worker;
  cfile_behind_job jobs[2];     // given, first one first
  int given = 0;                // jobs not yet taken
  bool busy = false;            // the thread is doing the job it took
  bool full_under_way = false;  // a job with a full buffer is given or being done
  bool ending = false;          // cfile_behind_end: no more jobs come
  int failure = 0;              // errno of the first write or close that failed
  char *spare = nullptr;        // a written buffer for the next hand-over
};

// Hands the record's write buffer to its writer, after the writer's earlier
// job is done; with `close`, its descriptor too (the record's fd becomes
// -1 and it keeps no buffer), else the record goes on in the spare buffer
// (or a new one; without memory for it, in the given one once written).
// 0; -1 only when a job came back without a buffer.
int cfile_behind_hand(cfile **f, bool close);

// Waits until the writer has done every job it was given.
void cfile_behind_idle(cfile_behind *w);
