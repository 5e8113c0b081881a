// spool_grow - publish every write of a record to a growth record
#include "spool/spool_internal.h"
#include "support/cfile.h"

namespace {

// The writer's offset after a write reached the descriptor; wakes followers.
void publish(void *growth, int64_t written) {
  auto *g = static_cast<spool_growth *>(growth);
  {
    std::lock_guard<std::mutex> hold(g->lock);
    if (written <= g->written) return;
    g->written = written;
  }
  g->changed.notify_all();
}

const cfile_hooks grow_hooks = {publish, nullptr, nullptr, nullptr, nullptr};

}  // namespace

int spool_grow(cfile **writer, spool_growth *g) {
  if (writer == nullptr || *writer == nullptr || g == nullptr) return -1;
  return cfile_sethooks(writer, &grow_hooks, g);
}
