// spool_pipe - store standard input with the writes on a thread of their own
//
// Storing a large message is two system copies of every byte, the read of
// standard input and the write of the stored copy, and done in turn they
// take the time of both. Here the calling thread reads and converts each
// chunk into one of a few slots while a writer thread writes the slots
// before it, in order, so the copy takes about the time of the longer of
// the two. What is stored, the state carried between calls, the result and
// the failure texts are those of cfile_pipe in mode 1. A write that fails
// stops the reading at the next chunk; a read that fails (or a stop signal)
// lets the writer finish the chunks already read, as cfile_pipe would have
// written them, and what was written stays in the copy either way.
//
// With the growth record the copy publishes to, each chunk is shown to the
// copy's followers while its slot holds it (spool_follow copies it from
// there), so the parse is fed from the same reads that store the copy
// instead of reading the stored file again.

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "spool/spool_internal.h"
#include "support/cdigest.h"
#include "support/cfile.h"
#include "support/quiet_thread.h"

namespace {

// Bytes one read takes at most, and the slots between reader and writer.
constexpr size_t kSlotBytes = 131072;
constexpr int kSlots = 3;
static_assert(kSlots <= static_cast<int>(sizeof(spool_growth::spans) / sizeof(spool_growth_span)));

struct slot {
  char *raw;         // kSlotBytes, as read
  char *converted;   // 2 * kSlotBytes, for a chunk with a bare LF
  const char *data;  // the bytes to store: raw or converted
  size_t length;
  bool full;  // read, not yet written
};

struct pipeline {
  std::mutex lock;
  std::condition_variable changed;
  slot slots[kSlots];
  cfile **dest;
  bool reading_done = false;
  int failure = 0;  // errno of the write that failed
  int64_t written = 0;
};

// The writer: the slots in order, until the reader is done and none is left.
void write_slots(pipeline *p) {
  std::unique_lock<std::mutex> hold(p->lock);
  for (int next = 0;; next = (next + 1) % kSlots) {
    slot &s = p->slots[next];
    p->changed.wait(hold, [&] { return s.full || p->reading_done; });
    if (!s.full) return;
    const bool failed_before = p->failure != 0;
    hold.unlock();
    errno = 0;
    const ssize_t put = failed_before ? 0 : cfile_write(p->dest, s.data, s.length);
    const int reason = errno != 0 ? errno : EIO;
    hold.lock();
    if (put < 0 && p->failure == 0) p->failure = reason;
    if (put > 0) p->written += put;
    s.full = false;
    p->changed.notify_all();
  }
}

// The stop signals stay with the reading thread.
bool start(std::thread *writer, pipeline *p) {
  return quiet_thread_start(writer, [p] { write_slots(p); });
}

void report(const char *text, int reason) {
  errno = reason;
  perror(text);
  errno = reason;
}

}  // namespace

namespace {

// Shows slot i's bytes at file offset `at` to the followers (length 0: none).
void show(spool_growth *g, int i, int64_t at, const char *bytes, size_t length) {
  if (g == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(g->lock);
    g->spans[i] = {at, bytes, length};
  }
  if (length > 0) g->changed.notify_all();
}

}  // namespace

int64_t spool_pipe(cfile **dest, cfile **src, cdigest *digest, cfile_pipe_state *state,
                   spool_growth *shown) {
  if (dest == nullptr || *dest == nullptr || src == nullptr || *src == nullptr) return -1;
  auto *block = static_cast<char *>(malloc(kSlots * 3 * kSlotBytes));
  if (block == nullptr) return cfile_pipe(dest, src, 1, digest, state);
  pipeline p;
  p.dest = dest;
  for (int i = 0; i < kSlots; ++i) {
    p.slots[i].raw = block + i * 3 * kSlotBytes;
    p.slots[i].converted = p.slots[i].raw + kSlotBytes;
    p.slots[i].full = false;
  }
  std::thread writer;
  if (!start(&writer, &p)) {
    free(block);
    return cfile_pipe(dest, src, 1, digest, state);
  }
  cfile_pipe_state whole{};
  cfile_pipe_state *at = state != nullptr ? state : &whole;
  int64_t taken = 0;                    // bytes read from src by this call
  int64_t stored_at = (*dest)->offset;  // where the next chunk goes in the copy
  int read_failure = 0;
  for (int fill = 0; at->stop_after <= 0 || taken < at->stop_after; fill = (fill + 1) % kSlots) {
    slot &s = p.slots[fill];
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.changed.wait(hold, [&] { return !s.full || p.failure != 0; });
      if (p.failure != 0) break;
    }
    show(shown, fill, 0, nullptr, 0);  // written: followers read it from the file now
    const ssize_t got = cfile_read(src, s.raw, kSlotBytes);
    if (got == 0) {
      at->ended = true;
      break;
    }
    if (got < 0) {
      read_failure = errno != 0 ? errno : EIO;
      break;
    }
    taken += got;
    size_t length = 0;
    const char *chunk =
        cfile_crlf(s.raw, static_cast<size_t>(got), s.converted, &length, &at->last_was_cr);
    if (digest != nullptr) cdigest_update(digest, chunk, length);
    show(shown, fill, stored_at, chunk, length);
    stored_at += static_cast<int64_t>(length);
    {
      std::lock_guard<std::mutex> hold(p.lock);
      s.data = chunk;
      s.length = length;
      s.full = true;
    }
    p.changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> hold(p.lock);
    p.reading_done = true;
  }
  p.changed.notify_all();
  writer.join();
  for (int i = 0; i < kSlots; ++i) show(shown, i, 0, nullptr, 0);
  free(block);
  if (p.failure != 0) {
    report("cfile_pipe()::write()", p.failure);
    return -1;
  }
  if (read_failure != 0) {
    report("cfile_pipe()::read()", read_failure);
    return -1;
  }
  return p.written;
}
