// cfile_setbuffered - switch the optional write buffer on or off
#include <cerrno>
#include <cstdlib>

#include "support/cfile.h"

int cfile_setbuffered(cfile **f, int on) {
  if (f == nullptr || *f == nullptr) return -1;
  cfile *c = *f;
  if (on) {
    if (c->write_buffer == nullptr) {
      c->write_buffer = static_cast<char *>(malloc(CFILE_WRITE_BUFFER_SIZE));
      if (c->write_buffer == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      c->write_len = 0;
    }
    return 0;
  }
  int flushed = cfile_flush(f);
  free(c->write_buffer);
  c->write_buffer = nullptr;
  c->write_len = 0;
  return flushed;
}
