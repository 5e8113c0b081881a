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
