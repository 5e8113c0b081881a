// cfile_setbuffered - switch the optional write buffer on or off
#include <cerrno>
#include <cstdlib>

#include "support/cfile_internal.h"

// Allocates the write buffer that cfile_write collects into, keeping one already there, or flushes
// and frees it.
int cfile_setbuffered(cfile **f, int on) {
  if (f == nullptr || *f == nullptr) return -1;
  cfile *c = *f;
  if (on) {
    cfile_state *s = cfile_state_of(c);
    if (s != nullptr && s->write_buffer == nullptr) {
      s->write_buffer = static_cast<char *>(malloc(CFILE_WRITE_BUFFER_SIZE));
      s->write_len = 0;
    }
    if (s == nullptr || s->write_buffer == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    return 0;
  }
  if (c->state == nullptr) return 0;
  // Held bytes must go out before the buffer is freed; a failed flush is returned, yet buffering
  // still ends.
  int flushed = cfile_flush(f);
  free(c->state->write_buffer);
  c->state->write_buffer = nullptr;
  c->state->write_len = 0;
  return flushed;
}
