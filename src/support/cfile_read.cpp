// cfile_read - one read from a file's descriptor
//
// An interrupted read is repeated unless the run is being stopped
// (g_cfile_stop): then no read is started and an interrupted one is not
// repeated, so every copy and parse loop ends at its next read. A short read
// is not repeated, it is what the caller asked the system for.
//
// The record's `reading` hook is called before the read: a follower of a
// growing file waits there until the bytes it asks for are written. Its
// `supply` hook may then place the bytes itself (from the writer's memory);
// a read that goes to the system after such reads first moves the
// descriptor to the record's offset.
#include <cerrno>
#include <cstdio>

#include "support/cfile_internal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

std::atomic<int> g_cfile_stop{0};

ssize_t cfile_read(cfile **f, void *dest, size_t count) {
  if (f == nullptr || *f == nullptr) return -1;
  if (cfile_flush(f) < 0) return -1;
  cfile_hook_reading(*f, count);
  if (g_cfile_stop != 0) {
    errno = EINTR;
    return -1;
  }
  ssize_t got = cfile_hook_supply(*f, dest, count);
  if (got >= 0) return got;
  if ((*f)->state != nullptr && (*f)->state->fd_behind) {
    if (cfile_lseek(f, (*f)->offset, SEEK_SET) < 0) return -1;
  }
#ifdef _WIN32
  if (count > 0x7fffffff) count = 0x7fffffff;
  got = _read((*f)->fd, dest, static_cast<unsigned>(count));
#else
  do got = read((*f)->fd, dest, count);
  while (got < 0 && errno == EINTR && g_cfile_stop == 0);
#endif
  if (got > 0) (*f)->offset += got;
  return got;
}
