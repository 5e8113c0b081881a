// cfile_lseek - reposition a file and remember where it is
//
// Buffered writes go out before the descriptor moves, so they land where
// they were written.
#include <cstdio>

#include "support/cfile_internal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

static int64_t seek_descriptor(int fd, int64_t offset, int whence) {
#ifdef _WIN32
  return _lseeki64(fd, offset, whence);  // mingw's io.h already maps lseek
#else
  return lseek(fd, offset, whence);
#endif
}

int64_t cfile_lseek(cfile **f, int64_t offset, int whence) {
  if (f == nullptr || *f == nullptr) return -1;
  if (cfile_flush(f) < 0) return -1;
  cfile_state *s = (*f)->state;
  if (s != nullptr && s->fd_behind && whence == SEEK_CUR) {
    offset += (*f)->offset;  // the descriptor is short of the record's offset
    whence = SEEK_SET;
  }
  int64_t at = seek_descriptor((*f)->fd, offset, whence);
  if (at < 0) return -1;
  (*f)->offset = at;
  if (s != nullptr) s->fd_behind = false;
  return at;
}
