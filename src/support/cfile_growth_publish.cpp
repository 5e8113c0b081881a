// cfile_growth_publish - tell the followers how far the file is written
#include "support/cfile_internal.h"

void cfile_growth_publish(cfile_growth *g, int64_t written) {
  {
    std::lock_guard<std::mutex> hold(g->lock);
    if (written <= g->written) return;
    g->written = written;
  }
  g->changed.notify_all();
}
