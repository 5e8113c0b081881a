// cmime_b64_groups - decode whole groups of four base64 digits
//
// The portable decoder looks each digit up in a table that holds its value
// already shifted into place, so a group is four loads and three ORs; a
// byte outside the alphabet has every bit set in all four tables and makes
// the OR negative. On x86 CPUs with SSSE3 (tested once, at start) sixteen
// digits are decoded per step: the digits are checked and turned into their
// values with nibble-indexed byte shuffles, merged pairwise by two
// multiply-adds, and the twelve bytes gathered by one more shuffle. A step
// that meets a byte outside the alphabet still keeps the whole groups
// before it, and the next narrower decoder carries on from there.
//
// Decoding lines, each decoder steps over line ends, also those that cut a
// group. Lines of the layout met last (a body's equal-width lines) are
// decoded with steps at fixed places, thirty-two digits a step where the
// CPU has AVX2.

#include <bit>
#include <cstring>

#include "mime/cmime_internal.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define CMIME_B64_SSSE3 1
#include <immintrin.h>
#endif

namespace {

// The alphabet values shifted into their place in a group of four digits
// (digit k of the group at bits 18 - 6k), -1 outside the alphabet.
struct shifted_table {
  int32_t at[4][256];
};

constexpr shifted_table make_shifted() {
  shifted_table t{};
  for (int k = 0; k < 4; ++k)
    for (int ch = 0; ch < 256; ++ch)
      t.at[k][ch] = cmime_b64_values[ch] < 0
                        ? -1
                        : static_cast<int32_t>(cmime_b64_values[ch]) << (18 - 6 * k);
  return t;
}

constexpr shifted_table shifted = make_shifted();

int32_t group_bits(const unsigned char *in) {
  return shifted.at[0][in[0]] | shifted.at[1][in[1]] | shifted.at[2][in[2]] | shifted.at[3][in[3]];
}

void groups_of_four(const unsigned char **p, const unsigned char *end, unsigned char **o,
                    const unsigned char *o_end) {
  const unsigned char *in = *p;
  unsigned char *out = *o;
  // Two groups at a time, their six bytes stored with one eight-byte write
  // (the two bytes after them are overwritten later or lie past the fill).
  while (end - in >= 8 && o_end - out >= 8) {
    int32_t v = group_bits(in);
    int32_t w = group_bits(in + 4);
    if ((v | w) < 0) break;
    uint64_t bytes = (static_cast<uint64_t>(static_cast<uint32_t>(v)) << 40) |
                     (static_cast<uint64_t>(static_cast<uint32_t>(w)) << 16);
    if constexpr (std::endian::native == std::endian::little)
      bytes = __builtin_bswap64(bytes);  // most significant byte first in memory
    memcpy(out, &bytes, sizeof bytes);
    in += 8;
    out += 6;
  }
  while (end - in >= 4 && o_end - out >= 3) {
    int32_t v = group_bits(in);
    if (v < 0) break;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
    in += 4;
    out += 3;
  }
  *p = in;
  *o = out;
}

// A CR LF between two groups, with more input after it that does not start
// with `stop`: a line end the run decoder would skip.
bool skippable_line_end(const unsigned char *at, const unsigned char *end, int stop) {
  return end - at > 2 && at[0] == '\r' && at[1] == '\n' && at[2] != stop;
}

// A group cut by a skippable line end ("AB\r\nCD", lines whose length is no
// multiple of four): its four digits are gathered around the CR LF and
// decoded. False, nothing moved, for anything else.
bool cut_group(const unsigned char **p, const unsigned char *end, unsigned char **o,
               const unsigned char *o_end, int stop) {
  const unsigned char *in = *p;
  if (end - in < 6 || o_end - *o < 3) return false;
  unsigned char digits[4];
  int n = 0;
  while (n < 3 && cmime_b64_values[in[n]] >= 0) {
    digits[n] = in[n];
    ++n;
  }
  if (n == 0 || !skippable_line_end(in + n, end, stop)) return false;
  const unsigned char *next = in + n + 2;
  for (int k = n; k < 4; ++k) {
    if (cmime_b64_values[next[k - n]] < 0) return false;
    digits[k] = next[k - n];
  }
  int32_t v = group_bits(digits);
  unsigned char *out = *o;
  out[0] = static_cast<unsigned char>(v >> 16);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v);
  *o = out + 3;
  *p = next + (4 - n);
  return true;
}

// Moves past the line end at *p, whether it falls between two groups or
// inside one; false when there is none to move past.
inline bool past_line_end(const unsigned char **p, const unsigned char *end, unsigned char **o,
                          const unsigned char *o_end, int stop) {
  if (skippable_line_end(*p, end, stop)) {
    *p += 2;
    return true;
  }
  return cut_group(p, end, o, o_end, stop);
}

#ifdef CMIME_B64_SSSE3

// A byte is outside the alphabet when the class bits of its low nibble and
// of its high nibble share a bit. High nibbles 0, 1 and 8..15 hold no digit
// (bit 0, set for every low nibble); 2 holds "+" (low nibble 11) and "/"
// (15) only (bit 1); 3 holds "0".."9" (bit 2, low nibbles 10..15 out); 4 and
// 6 hold letters from low nibble 1 on (bit 3, low nibble 0 out); 5 and 7
// letters up to low nibble 10 (bit 4, 11..15 out).
constexpr unsigned char low_class(int lo) {
  return static_cast<unsigned char>(1 | (lo != 11 && lo != 15 ? 2 : 0) | (lo >= 10 ? 4 : 0) |
                                    (lo == 0 ? 8 : 0) | (lo >= 11 ? 16 : 0));
}

constexpr unsigned char high_class(int hi) {
  switch (hi) {
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
    case 6:
      return 8;
    case 5:
    case 7:
      return 16;
    default:
      return 1;
  }
}

// Every byte's class test agrees with the alphabet table.
constexpr bool classes_match() {
  for (int ch = 0; ch < 256; ++ch)
    if (((low_class(ch & 15) & high_class(ch >> 4)) == 0) != (cmime_b64_values[ch] >= 0))
      return false;
  return true;
}
static_assert(classes_match());

// What a digit adds to its byte to become its value, by high nibble; "/"
// (high nibble 2) is moved to entry 1 so that it is told from "+".
constexpr signed char shift_of(int index) {
  switch (index) {
    case 1:
      return 63 - '/';
    case 2:
      return 62 - '+';
    case 3:
      return 52 - '0';
    case 4:
    case 5:
      return -'A';
    case 6:
    case 7:
      return 26 - 'a';
    default:
      return 0;
  }
}

template <typename F>
__attribute__((target("ssse3"))) __m128i bytes_of(F f) {
  return _mm_setr_epi8(f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8), f(9), f(10), f(11),
                       f(12), f(13), f(14), f(15));
}

// The tables of one step, made once per call.
struct ssse3_tables {
  __m128i low, high, shift, nibble, slash, pair, quad, gather;
};

__attribute__((target("ssse3"))) ssse3_tables make_tables() {
  return {bytes_of([](int i) { return static_cast<char>(low_class(i)); }),
          bytes_of([](int i) { return static_cast<char>(high_class(i)); }),
          bytes_of([](int i) { return static_cast<char>(shift_of(i)); }),
          _mm_set1_epi8(0x0f),
          _mm_set1_epi8('/'),
          _mm_set1_epi32(0x01400140),  // v0 * 64 + v1 in each 16 bits
          _mm_set1_epi32(0x00011000),  // w0 * 4096 + w1 in each 32 bits
          _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)};
}

// Decodes the sixteen digits at in into out[0, 12) (storing sixteen bytes);
// returns the mask of the bytes outside the alphabet (0 when all are
// digits; the groups before the first such byte are decoded all the same).
__attribute__((target("ssse3"), always_inline)) inline unsigned step(const ssse3_tables &t,
                                                                     const unsigned char *in,
                                                                     unsigned char *out) {
  __m128i digits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
  __m128i hi = _mm_and_si128(_mm_srli_epi32(digits, 4), t.nibble);
  __m128i lo = _mm_and_si128(digits, t.nibble);
  __m128i bad = _mm_and_si128(_mm_shuffle_epi8(t.low, lo), _mm_shuffle_epi8(t.high, hi));
  __m128i index = _mm_add_epi8(hi, _mm_cmpeq_epi8(digits, t.slash));
  __m128i values = _mm_add_epi8(digits, _mm_shuffle_epi8(t.shift, index));
  __m128i merged = _mm_madd_epi16(_mm_maddubs_epi16(values, t.pair), t.quad);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(merged, t.gather));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128()))) ^
         0xffffu;
}

// The line layout met last, from one group start after a line end to the
// next: `digits` whole-group digits, then a line end after `cut` more
// digits (0: between two groups; else inside the group they start).
struct segment {
  ptrdiff_t digits = 0;
  int cut = 0;
};

// Where lines have the same layout as the last (the usual body of
// equal-width lines), the next segment is decoded at once: its steps start
// at fixed places (the last one moved back to end with it, overlapping the
// one before), so no step waits for the one before it to find the line end.
// True when it was, with both pointers moved past it; false, nothing moved,
// when the layout or a digit does not fit.
__attribute__((target("ssse3"))) bool same_segment(const ssse3_tables &t, segment last,
                                                   const unsigned char **p,
                                                   const unsigned char *end, unsigned char **o,
                                                   const unsigned char *o_end, int stop) {
  const unsigned char *in = *p;
  unsigned char *out = *o;
  ptrdiff_t n = last.digits;
  if (n < 16 || end - in <= n + last.cut + 6 || o_end - out < n / 4 * 3 + 16) return false;
  const unsigned char *cr = in + n + last.cut;
  if (cr[0] != '\r' || cr[1] != '\n' || cr[2] == stop) return false;
  unsigned outside = 0;
  for (ptrdiff_t at = 0; at < n - 16; at += 16) outside |= step(t, in + at, out + at / 4 * 3);
  outside |= step(t, in + n - 16, out + (n - 16) / 4 * 3);
  if (outside != 0) return false;
  in += n;
  out += n / 4 * 3;
  if (!past_line_end(&in, end, &out, o_end, stop)) return false;
  *p = in;
  *o = out;
  return true;
}

// The same with thirty-two digits a step (AVX2), a segment after another
// while they last: the shuffles work within each 16-byte half, so the
// tables are repeated in both halves, and the twelve bytes of each half
// are joined by a permutation of 32-bit words.
template <typename F>
__attribute__((target("avx2"))) __m256i bytes_of_twice(F f) {
  __m128i half = bytes_of(f);
  return _mm256_setr_m128i(half, half);
}

__attribute__((target("avx2"))) void same_segments_avx2(segment last, const unsigned char **p,
                                                        const unsigned char *end, unsigned char **o,
                                                        const unsigned char *o_end, int stop) {
  const __m256i low = bytes_of_twice([](int i) { return static_cast<char>(low_class(i)); });
  const __m256i high = bytes_of_twice([](int i) { return static_cast<char>(high_class(i)); });
  const __m256i shift = bytes_of_twice([](int i) { return static_cast<char>(shift_of(i)); });
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pair = _mm256_set1_epi32(0x01400140);
  const __m256i quad = _mm256_set1_epi32(0x00011000);
  const __m256i gather = bytes_of_twice(
      [](int i) { return static_cast<char>(i < 12 ? (i / 3) * 4 + 2 - i % 3 : -1); });
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  auto step = [&](const unsigned char *in, unsigned char *out) __attribute__((target("avx2"))) {
    __m256i digits = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    __m256i hi = _mm256_and_si256(_mm256_srli_epi32(digits, 4), nibble);
    __m256i lo = _mm256_and_si256(digits, nibble);
    __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
    __m256i index = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(digits, slash));
    __m256i values = _mm256_add_epi8(digits, _mm256_shuffle_epi8(shift, index));
    __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pair), quad);
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, gather), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
    return ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, _mm256_setzero_si256())));
  };
  const ptrdiff_t n = last.digits;
  if (n < 32) return;
  for (;;) {
    const unsigned char *in = *p;
    unsigned char *out = *o;
    if (end - in <= n + last.cut + 6 || o_end - out < n / 4 * 3 + 32) return;
    const unsigned char *cr = in + n + last.cut;
    if (cr[0] != '\r' || cr[1] != '\n' || cr[2] == stop) return;
    uint32_t outside = 0;
    for (ptrdiff_t at = 0; at < n - 32; at += 32) outside |= step(in + at, out + at / 4 * 3);
    outside |= step(in + n - 32, out + (n - 32) / 4 * 3);
    if (outside != 0) return;
    in += n;
    out += n / 4 * 3;
    if (!past_line_end(&in, end, &out, o_end, stop)) return;
    *p = in;
    *o = out;
  }
}

template <bool Lines>
__attribute__((target("ssse3"))) void groups_ssse3(const unsigned char **p,
                                                   const unsigned char *end, unsigned char **o,
                                                   const unsigned char *o_end, int stop) {
  const ssse3_tables t = make_tables();
  const unsigned char *in = *p;
  unsigned char *out = *o;
  const unsigned char *started = in;  // group start after the last line end
  segment last;
  for (;;) {
    if (Lines && last.digits >= 16) {
      if (cmime_b64_vectors >= 2) same_segments_avx2(last, &in, end, &out, o_end, stop);
      while (same_segment(t, last, &in, end, &out, o_end, stop)) {
      }
      started = in;
    }
    if (end - in < 16 || o_end - out < 16) break;
    unsigned outside = step(t, in, out);
    if (outside == 0) {
      in += 16;
      out += 12;
      continue;
    }
    // Keep the whole groups before the first byte outside the alphabet;
    // the bytes stored past them are overwritten later or lie past the fill.
    int whole = std::countr_zero(outside) / 4;
    in += 4 * whole;
    out += 3 * whole;
    if (!Lines) break;
    const unsigned char *at = in;
    if (!past_line_end(&in, end, &out, o_end, stop)) break;
    last.digits = at - started;
    last.cut = at[0] == '\r' ? 0 : (at[1] == '\r' ? 1 : (at[2] == '\r' ? 2 : 3));
    started = in;
  }
  *p = in;
  *o = out;
}

int vectors_of_cpu() {
  if (__builtin_cpu_supports("ssse3") == 0) return 0;
  return __builtin_cpu_supports("avx2") != 0 ? 2 : 1;
}

#else

int vectors_of_cpu() { return 0; }

#endif

template <bool Lines>
void groups_portable(const unsigned char **p, const unsigned char *end, unsigned char **o,
                     const unsigned char *o_end, int stop) {
  const unsigned char *in = *p;
  unsigned char *out = *o;
  for (;;) {
    groups_of_four(&in, end, &out, o_end);
    if (!Lines || !past_line_end(&in, end, &out, o_end, stop)) break;
  }
  *p = in;
  *o = out;
}

template <bool Lines>
void decode(const unsigned char **in, const unsigned char *end, unsigned char **out,
            const unsigned char *out_end, int stop) {
#ifdef CMIME_B64_SSSE3
  if (cmime_b64_vectors >= 1) groups_ssse3<Lines>(in, end, out, out_end, stop);
#endif
  groups_portable<Lines>(in, end, out, out_end, stop);
}

}  // namespace

const int cmime_b64_vectors_of_cpu = vectors_of_cpu();
int cmime_b64_vectors = cmime_b64_vectors_of_cpu;

void cmime_b64_groups(const unsigned char **in, const unsigned char *end, unsigned char **out,
                      const unsigned char *out_end) {
  decode<false>(in, end, out, out_end, -1);
}

void cmime_b64_lines(const unsigned char **in, const unsigned char *end, unsigned char **out,
                     const unsigned char *out_end, int stop) {
  decode<true>(in, end, out, out_end, stop);
}
