// cfile_crlf - one chunk of a copy with every bare LF turned into CR LF
//
// The output is at most twice the input: every byte could be an LF. A chunk
// whose every LF follows a CR (mail that already ends its lines in CR LF) is
// handed back as it is, without a copy; in one that has a bare LF the
// conversion finds the LFs from there on with memchr and copies the runs
// between them whole.
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "support/cfile.h"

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

}  // namespace

const char *cfile_crlf(const char *in, size_t n, char *out, size_t *length, bool *last_was_cr) {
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
