// spool_behind_destroy - finish a writer's jobs and release it
#include <cerrno>
#include <cstdlib>

#include "spool/spool_internal.h"

int spool_behind_destroy(spool_behind **writer) {
  if (writer == nullptr || *writer == nullptr) return 0;
  spool_behind *w = *writer;
  *writer = nullptr;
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
