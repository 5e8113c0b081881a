// spool_behind_hand - give a record's write buffer to its writer
//
// At most one full buffer is under way: the giver of the next one waits
// until the writer has written it, so no more than two buffers exist, the
// one being written and the one being filled. A close with few bytes left
// copies them into its job and goes behind the full buffer at once, unless
// the writer holds nothing of that file: then the giver writes and closes
// it itself, which for a small file costs less than waking the writer (a
// failure is kept for spool_behind_destroy all the same). The written
// buffer comes back as the spare.
#include <cstdlib>
#include <cstring>

#include "spool/spool_internal.h"
#include "support/cfile.h"

void spool_behind_idle(spool_behind *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  w->changed.wait(hold, [w] { return w->given == 0 && !w->busy; });
}

namespace {

// Whether a job the writer was given, or the one it is doing, is for fd.
bool holds(const spool_behind *w, int fd) {
  if (w->busy && w->busy_fd == fd) return true;
  for (int i = 0; i < w->given; ++i)
    if (w->jobs[i].fd == fd) return true;
  return false;
}

}  // namespace

char *spool_behind_hand(void *writer, int fd, char *buffer, size_t length, bool close) {
  auto *w = static_cast<spool_behind *>(writer);
  const bool few = close && length <= sizeof(spool_behind_job::few);
  char *next = nullptr;
  {
    std::unique_lock<std::mutex> hold(w->lock);
    if (few && !holds(w, fd)) {
      hold.unlock();
      const int reason = spool_behind_run(fd, buffer, length, true);
      hold.lock();
      if (reason != 0 && w->failure == 0) w->failure = reason;
      if (w->spare == nullptr) {
        w->spare = buffer;
        buffer = nullptr;
      }
      hold.unlock();
      free(buffer);
      return nullptr;
    }
    w->changed.wait(hold, [w, few] { return w->given < 2 && (few || !w->full_under_way); });
    spool_behind_job &job = w->jobs[w->given++];
    job.fd = fd;
    job.length = length;
    job.close = close;
    job.bytes = nullptr;
    if (few) {
      if (length > 0) memcpy(job.few, buffer, length);
      next = buffer;  // not given: kept as the spare or freed below
    } else {
      job.bytes = buffer;
      w->full_under_way = true;
    }
    if (close && w->spare == nullptr) {
      w->spare = next;
      next = nullptr;
    } else if (!close) {
      next = w->spare;
      w->spare = nullptr;
    }
  }
  w->changed.notify_all();
  if (close) {
    free(next);
    return nullptr;
  }
  if (next == nullptr) next = static_cast<char *>(malloc(CFILE_WRITE_BUFFER_SIZE));
  if (next == nullptr) {
    // No memory for a second buffer: the one just given comes back once it
    // is written.
    spool_behind_idle(w);
    std::lock_guard<std::mutex> hold(w->lock);
    next = w->spare;
    w->spare = nullptr;
  }
  return next;
}
