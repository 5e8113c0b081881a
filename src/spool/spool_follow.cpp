// spool_follow - make a record's reads wait for the writer of its file
//
// Each read waits until the writer has written all `count` bytes from the
// record's offset on, or has ended, so a parser on another thread reads the
// file as it is stored and sees the end of the message only when there is
// no more.
#include "spool/spool_internal.h"
#include "support/cfile.h"

namespace {

// Waits until the writer has placed [offset, offset + count) or has ended.
void wait_for_writer(void *growth, int64_t offset, size_t count) {
  auto *g = static_cast<spool_growth *>(growth);
  std::unique_lock<std::mutex> hold(g->lock);
  g->changed.wait(hold,
                  [&] { return g->ended || g->written - offset >= static_cast<int64_t>(count); });
}

const cfile_hooks follow_hooks = {nullptr, wait_for_writer, nullptr, nullptr};

}  // namespace

int spool_follow(cfile **reader, spool_growth *g) {
  if (reader == nullptr || *reader == nullptr || g == nullptr) return -1;
  return cfile_sethooks(reader, &follow_hooks, g);
}
