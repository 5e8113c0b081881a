// cfile_pipe - copy one file into another, converting line ends
//
// Mode 1 turns bare LF into CR LF (pipe intake stores standard input this
// way). Whether the last byte of a chunk was a CR is carried into the next
// chunk, so a CR LF pair split between two reads stays one pair. The output
// chunk is at most twice the input chunk: every byte could be an LF. A
// chunk whose every LF follows a CR (mail that already ends its lines in
// CR LF) is stored as it was read, without a copy; in one that has a bare
// LF the conversion finds the LFs from there on with memchr and copies the
// runs between them whole.
//
// A failed read is reported like a failed write (-1), not taken for the end
// of the input: a copy cut short by an I/O error must not pass for a whole
// message.
//
// A copy may be taken in stretches (cfile_pipe_state): whether the last
// byte stored was a CR is then carried from one call to the next, so the
// stretches store what one call would.
//
// The copy is not synced here. A stored message needs to survive a crash
// only once it may be the only copy (its delivery failed and the run ends
// with it kept); a message that is delivered and removed a moment later
// would pay for a sync, and for deleting a file already pushed to disk, for
// nothing. The caller syncs when it keeps the copy (cfile_sync_path).
#include <cerrno>
#include <cstdio>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "support/cdigest.h"
#include "support/cfile_internal.h"

namespace {

// Index of the first LF in in[0, n) that no CR comes before (the byte
// before in[0] being a CR when prev_cr), or n when there is none. On x86
// sixteen bytes are looked at a step, each LF against the byte before it.
size_t first_bare_lf(const char *in, size_t n, bool prev_cr) {
  if (n == 0) return 0;
  if (in[0] == '\n' && !prev_cr) return 0;
  size_t i = 1;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i - 1));
    auto bare = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(before, cr), _mm_cmpeq_epi8(at, lf))));
    if (bare != 0) return i + static_cast<size_t>(__builtin_ctz(bare));
  }
#endif
  while (i < n) {
    auto *next = static_cast<const char *>(memchr(in + i, '\n', n - i));
    if (next == nullptr) return n;
    if (next[-1] != '\r') return static_cast<size_t>(next - in);
    i = static_cast<size_t>(next - in) + 1;
  }
  return n;
}

// Converts one chunk into out (room for 2 * n bytes) from its first bare LF
// on; returns the chunk to store: in itself when it has none, else out.
const char *to_crlf(const char *in, size_t n, char *out, size_t *length, bool *last_was_cr) {
  size_t i = first_bare_lf(in, n, *last_was_cr);
  *length = n;
  if (i == n) {
    if (n > 0) *last_was_cr = in[n - 1] == '\r';
    return in;
  }
  memcpy(out, in, i);
  size_t len = i;
  while (i < n) {
    auto *lf = static_cast<const char *>(memchr(in + i, '\n', n - i));
    size_t run = (lf != nullptr ? static_cast<size_t>(lf - in) : n) - i;
    memcpy(out + len, in + i, run);
    len += run;
    if (lf == nullptr) break;
    size_t at = i + run;
    bool after_cr = at > 0 ? in[at - 1] == '\r' : *last_was_cr;
    if (!after_cr) out[len++] = '\r';
    out[len++] = '\n';
    i = at + 1;
  }
  *last_was_cr = in[n - 1] == '\r';
  *length = len;
  return out;
}

// perror that leaves errno as it found it, for the caller to read.
void report(const char *text) {
  const int reason = errno;
  perror(text);
  errno = reason;
}

}  // namespace

int64_t cfile_pipe(cfile **dest, cfile **src, int mode, cdigest *digest, cfile_pipe_state *state) {
  if (dest == nullptr || *dest == nullptr || src == nullptr || *src == nullptr) return -1;
  char in[CFILE_PIPE_CHUNK];
  char out[2 * CFILE_PIPE_CHUNK];
  cfile_pipe_state whole{};
  cfile_pipe_state *at = state != nullptr ? state : &whole;
  bool &last_was_cr = at->last_was_cr;
  int64_t total = 0;
  int64_t taken = 0;  // bytes read from src by this call
  while (at->stop_after <= 0 || taken < at->stop_after) {
    ssize_t got = cfile_read(src, in, sizeof in);
    if (got == 0) {
      at->ended = true;
      break;
    }
    if (got < 0) {
      report("cfile_pipe()::read()");
      return -1;
    }
    taken += got;
    const char *chunk = in;
    size_t len = static_cast<size_t>(got);
    if (mode == 1) chunk = to_crlf(in, static_cast<size_t>(got), out, &len, &last_was_cr);
    ssize_t put = cfile_write(dest, chunk, len);
    if (put > 0 && digest != nullptr) cdigest_update(digest, chunk, static_cast<size_t>(put));
    if (put < 0) {
      report("cfile_pipe()::write()");
      return -1;
    }
    total += put;
  }
  return total;
}
