// cfile_growth_end - the writer is done; followers read on to the end of file
//
// Called once the copy has ended, whether it stored everything or failed:
// a follower must never wait for bytes that will not come.
#include "support/cfile_internal.h"

void cfile_growth_end(cfile_growth *g) {
  if (g == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g->lock);
    g->ended = true;
  }
  g->changed.notify_all();
}
