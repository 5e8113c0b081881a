// cfile_write - write bytes to a file, all of them or fail
//
// A write(2) may take fewer bytes than offered (a signal, a pipe, a nearly
// full disk); the rest is offered again until everything is written or a
// write fails, so no byte is ever dropped without -1. offset follows the
// descriptor: after a failure it counts exactly the bytes that were written.
// With the write buffer on, small writes are collected there instead (and
// a full buffer may go to the record's `hand` hook). The `written` hook
// hears of bytes once they have reached the descriptor.
#include <cerrno>
#include <cstring>

#include "support/cfile_internal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// One write(2); EINTR is retried.
static ssize_t write_once(int fd, const char *bytes, size_t count) {
#ifdef _WIN32
  if (count > 0x40000000) count = 0x40000000;
  return _write(fd, bytes, static_cast<unsigned>(count));
#else
  ssize_t put;
  do put = write(fd, bytes, count);
  while (put < 0 && errno == EINTR);
  return put;
#endif
}

// Collects bytes in the write buffer; false when they do not fit even after
// writing out what it held (or writing out failed: *failed then set).
static bool buffer_bytes(cfile **f, const void *bytes, size_t count, bool *failed) {
  cfile *c = *f;
  cfile_state *s = c->state;
  if (s->write_len + count > CFILE_WRITE_BUFFER_SIZE &&
      (cfile_hook_hands(c) ? cfile_hand_over(f, false) : cfile_flush(f)) < 0) {
    *failed = true;
    return false;
  }
  if (count >= CFILE_WRITE_BUFFER_SIZE) return false;
  memcpy(s->write_buffer + s->write_len, bytes, count);
  s->write_len += count;
  c->offset += static_cast<int64_t>(count);
  return true;
}

ssize_t cfile_write(cfile **f, const void *bytes, size_t count) {
  if (f == nullptr || *f == nullptr || (bytes == nullptr && count > 0)) return -1;
  cfile_state *s = (*f)->state;
  if (s != nullptr) s->read_base = -1;  // a read fill may no longer match the file
  if (s != nullptr && s->write_buffer != nullptr) {
    bool failed = false;
    if (buffer_bytes(f, bytes, count, &failed)) return static_cast<ssize_t>(count);
    if (failed) return -1;
  }
  cfile_hook_writing(*f);  // bytes handed over go first
  const char *p = static_cast<const char *>(bytes);
  size_t left = count;
  while (left > 0) {
    ssize_t put = write_once((*f)->fd, p, left);
    if (put < 0) return -1;
    if (put == 0) {  // no progress and no error: treat as a full device
      errno = ENOSPC;
      return -1;
    }
    (*f)->offset += put;
    p += put;
    left -= static_cast<size_t>(put);
  }
  cfile_hook_written(*f);
  return static_cast<ssize_t>(count);
}
