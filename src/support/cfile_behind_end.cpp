// cfile_behind_end - finish a writer's jobs and release it
#include <cerrno>
#include <cstdlib>

#include "support/cfile_internal.h"

int cfile_behind_end(cfile_behind *w) {
  if (w == nullptr) return 0;
  {
    std::lock_guard<std::mutex> hold(w->lock);
    w->ending = true;
  }
  w->changed.notify_all();
  w->worker.join();  // the thread does a job still given before it returns
  int reason = w->failure;
  free(w->spare);
  delete w;
  if (reason == 0) return 0;
  errno = reason;
  return -1;
}
