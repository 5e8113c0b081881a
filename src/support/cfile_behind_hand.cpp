// cfile_behind_hand - give a record's write buffer to its writer
//
// At most one full buffer is under way: the giver of the next one waits
// until the writer has written it, so no more than two buffers exist, the
// one being written and the one being filled. A close with few bytes left
// copies them into its job and goes behind the full buffer at once. The
// written buffer comes back as the spare.
#include <cstdlib>
#include <cstring>

#include "support/cfile_internal.h"

void cfile_behind_idle(cfile_behind *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  w->changed.wait(hold, [w] { return w->given == 0 && !w->busy; });
}

int cfile_behind_hand(cfile **f, bool close) {
  cfile *c = *f;
  cfile_state *s = c->state;
  cfile_behind *w = s->behind;
  const bool few = close && s->write_len <= sizeof(cfile_behind_job::few);
  char *next = nullptr;
  {
    std::unique_lock<std::mutex> hold(w->lock);
    w->changed.wait(hold, [w, few] { return w->given < 2 && (few || !w->full_under_way); });
    cfile_behind_job &job = w->jobs[w->given++];
    job.fd = c->fd;
    job.length = s->write_len;
    job.close = close;
    job.bytes = nullptr;
    if (few) {
      if (s->write_len > 0) memcpy(job.few, s->write_buffer, s->write_len);
      next = s->write_buffer;  // not given: kept as the spare or freed below
    } else {
      job.bytes = s->write_buffer;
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
  s->write_buffer = nullptr;
  s->write_len = 0;
  if (close) {
    c->fd = -1;
    s->behind = nullptr;
    free(next);
    return 0;
  }
  if (next == nullptr) next = static_cast<char *>(malloc(CFILE_WRITE_BUFFER_SIZE));
  if (next == nullptr) {
    // No memory for a second buffer: the one just given comes back once it
    // is written.
    cfile_behind_idle(w);
    std::lock_guard<std::mutex> hold(w->lock);
    next = w->spare;
    w->spare = nullptr;
  }
  s->write_buffer = next;
  return next != nullptr ? 0 : -1;
}
