// cfile_flush - write out the optional write buffer
//
// The buffered bytes were already counted in offset; they are handed to
// cfile_write's unbuffered path, which counts them again as they go out.
// After a failure the buffer is emptied (the bytes cannot be placed any
// more) and offset is left at what really reached the file.
#include "support/cfile_internal.h"

int cfile_flush(cfile **f) {
  if (f == nullptr || *f == nullptr) return -1;
  cfile *c = *f;
  cfile_state *s = c->state;
  cfile_hook_writing(c);  // bytes handed over go first
  if (s == nullptr || s->write_buffer == nullptr || s->write_len == 0) return 0;
  char *pending = s->write_buffer;
  size_t len = s->write_len;
  s->write_buffer = nullptr;  // makes cfile_write write straight through
  s->write_len = 0;
  c->offset -= static_cast<int64_t>(len);
  ssize_t put = cfile_write(f, pending, len);
  s->write_buffer = pending;
  return put < 0 ? -1 : 0;
}
