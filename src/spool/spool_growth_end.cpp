// spool_growth_end - the writer is done; followers read on to the end of file
//
// Called once the copy has ended, whether it stored everything or failed:
// a follower must never wait for bytes that will not come.
#include "spool/spool_internal.h"

void spool_growth_end(spool_growth *g) {
  if (g == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g->lock);
    g->ended = true;
  }
  g->changed.notify_all();
}
