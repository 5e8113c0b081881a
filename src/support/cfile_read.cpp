// cfile_read - one read from a file's descriptor
//
// An interrupted read is repeated unless the run is being stopped
// (g_cfile_stop): then no read is started and an interrupted one is not
// repeated, so every copy and parse loop ends at its next read. A short read
// is not repeated, it is what the caller asked the system for.
//
// A record that follows a growing file (cfile_follow) first waits until the
// writer has written all `count` bytes from the record's offset on, or has
// ended: the line readers take a short fill for the end of the file, so a
// read of a follower is never short while more may come. So a parser on
// another thread reads the file as it is stored and sees the end of the
// message only when there is no more.
#include <cerrno>

#include "support/cfile_internal.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

std::atomic<int> g_cfile_stop{0};

namespace {

// Waits until the writer has placed [offset, offset + count) or has ended.
void wait_for_writer(cfile_growth *g, int64_t offset, size_t count) {
  std::unique_lock<std::mutex> hold(g->lock);
  g->changed.wait(hold,
                  [&] { return g->ended || g->written - offset >= static_cast<int64_t>(count); });
}

}  // namespace

ssize_t cfile_read(cfile **f, void *dest, size_t count) {
  if (f == nullptr || *f == nullptr) return -1;
  if (cfile_flush(f) < 0) return -1;
  if (cfile_state *s = (*f)->state; s != nullptr && s->follow != nullptr)
    wait_for_writer(s->follow, (*f)->offset, count);
  if (g_cfile_stop != 0) {
    errno = EINTR;
    return -1;
  }
  ssize_t got;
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
