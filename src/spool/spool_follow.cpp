// spool_follow - make a record's reads wait for the writer of its file
//
// Each read waits until the writer has written all `count` bytes from the
// record's offset on, or has ended, so a parser on another thread reads the
// file as it is stored and sees the end of the message only when there is
// no more. Bytes the writer still shows in memory (spool_pipe's chunks, from
// the reads of standard input that store them) are copied from there, which
// costs the follower a copy instead of a system read of the stored file, and
// may come before they are written.
#include <cstring>

#include "spool/spool_internal.h"
#include "support/cfile.h"

namespace {

// Copies [offset, offset + count) from the spans when they hold all of it.
bool copy_shown(const spool_growth *g, int64_t offset, char *dest, size_t count) {
  const int64_t end = offset + static_cast<int64_t>(count);
  for (int64_t at = offset; at < end;) {
    const spool_growth_span *hit = nullptr;
    for (const spool_growth_span &s : g->spans)
      if (s.length > 0 && s.at <= at && at < s.at + static_cast<int64_t>(s.length)) hit = &s;
    if (hit == nullptr) return false;
    const int64_t n = std::min(end, hit->at + static_cast<int64_t>(hit->length)) - at;
    memcpy(dest + (at - offset), hit->bytes + (at - hit->at), static_cast<size_t>(n));
    at += n;
  }
  return true;
}

// The bytes from memory once they are shown, else the system read once the
// writer has placed them in the file or has ended.
ssize_t supply(void *growth, int64_t offset, void *dest, size_t count) {
  auto *g = static_cast<spool_growth *>(growth);
  std::unique_lock<std::mutex> hold(g->lock);
  for (;;) {
    if (count > 0 && copy_shown(g, offset, static_cast<char *>(dest), count))
      return static_cast<ssize_t>(count);
    if (g->ended || g->written - offset >= static_cast<int64_t>(count)) return -1;
    g->changed.wait(hold);
  }
}

const cfile_hooks follow_hooks = {nullptr, nullptr, nullptr, nullptr, supply};

}  // namespace
int spool_follow(cfile **reader, spool_growth *g) {
  if (reader == nullptr || *reader == nullptr || g == nullptr) return -1;
  return cfile_sethooks(reader, &follow_hooks, g);
}
