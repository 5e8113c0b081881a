// cfile_internal.h - the buffers behind a cfile record (private to src/support).
//
// Only the cfile operations touch these fields. The line readers
// (cfile_getline_buffer and cfile_line_*) keep their position here, so that
// nested parsers sharing one record share one reading position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/cfile.h"

struct cfile_state {
  int64_t line_start;        // file offset of the line last handed out
  int consumed;              // 1 once that line was taken
  char *read_buffer;         // CFILE_BUFFER_SIZE bytes, owned; null until the first fill
  char *read_pos;            // next byte not yet handed out
  char *read_end;            // one past the last valid byte of the current fill
  int64_t read_base;         // file offset of read_buffer[0] in the current fill; -1 after a write
  char *write_buffer;        // CFILE_WRITE_BUFFER_SIZE bytes, owned; non-null while buffering is on
  size_t write_len;          // bytes waiting in write_buffer
  const cfile_hooks *hooks;  // null: none (cfile_sethooks)
  void *hooks_context;       // handed to every hook
  bool fd_behind;            // a `supply` hook moved offset; the descriptor is still short of it
};

// The calls of the record's hooks at their points (nothing where it has none).
inline void cfile_hook_written(const cfile *c) {
  const cfile_state *s = c->state;
  if (s != nullptr && s->hooks != nullptr && s->hooks->written != nullptr)
    s->hooks->written(s->hooks_context, c->offset);
}
inline void cfile_hook_reading(const cfile *c, size_t count) {
  const cfile_state *s = c->state;
  if (s != nullptr && s->hooks != nullptr && s->hooks->reading != nullptr)
    s->hooks->reading(s->hooks_context, c->offset, count);
}
// The `supply` hook's bytes for a read of `count` at the record's offset, or
// -1 when there is none or it leaves the read to the system.
inline ssize_t cfile_hook_supply(cfile *c, void *dest, size_t count) {
  cfile_state *s = c->state;
  if (s == nullptr || s->hooks == nullptr || s->hooks->supply == nullptr) return -1;
  const ssize_t got = s->hooks->supply(s->hooks_context, c->offset, dest, count);
  if (got >= 0) {
    c->offset += got;
    s->fd_behind = true;
  }
  return got;
}
inline void cfile_hook_writing(const cfile *c) {
  const cfile_state *s = c->state;
  if (s != nullptr && s->hooks != nullptr && s->hooks->writing != nullptr)
    s->hooks->writing(s->hooks_context);
}
// Whether the record's buffer and close go to a `hand` hook.
inline bool cfile_hook_hands(const cfile *c) {
  const cfile_state *s = c->state;
  return s != nullptr && s->hooks != nullptr && s->hooks->hand != nullptr;
}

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

// Hands the record's write buffer to its `hand` hook (which must be set);
// with `close`, its descriptor too (the record's fd becomes -1 and it keeps
// no buffer and no hooks), else the record goes on in the buffer the hook
// gives back. 0; -1 when the hook gave none back.
int cfile_hand_over(cfile **f, bool close);

// Syncs the directory that holds `path` (the current one when it has no
// '/'): what makes a name made or renamed there durable. 0 on Windows, which
// cannot sync a directory; else 0, or -1 with errno set.
int cfile_sync_folder(const char *path);
