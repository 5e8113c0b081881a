// cmime_parse_b64 - decode a base64 body into part files
//
// Digits are assembled into bytes as they come, across line ends: the
// group state (digits seen modulo 4, and the bits of the byte under
// construction) runs on from line to line, so a body wrapped at any width
// decodes the same. A byte is complete as soon as its last bits are in,
// and the complete bytes of each line are written at its end (or whenever
// 8192 of them are waiting), each write with the continuation test. Those
// writes are what decide the split points between part files; cfile's write
// buffer turns them into few system writes without moving them.
//
// "=" ends the decoding of its line (the rest is ignored, padding or not);
// every other byte outside the alphabet is skipped. Inside a run of four
// digits at a group start the four are decoded at once.

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mime/cmime_internal.h"

namespace {

// RFC 2045 alphabet to values; every other byte, "=" included, is -1.
constexpr std::array<signed char, 256> b64d = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int v = 0; v < 64; ++v)
    t[static_cast<unsigned char>(alphabet[v])] = static_cast<signed char>(v);
  return t;
}();

constexpr size_t decode_size = 8192;

// The alphabet values shifted into their place in a group of four digits
// (digit k of the group at bits 18 - 6k), -1 (every bit set) outside the
// alphabet, so that the OR of a group's four entries is its 24 bits, or
// negative when any of the four is not a digit.
struct shifted_table {
  int32_t at[4][256];
};

constexpr shifted_table make_shifted() {
  shifted_table t{};
  for (int k = 0; k < 4; ++k)
    for (int ch = 0; ch < 256; ++ch)
      t.at[k][ch] = b64d[ch] < 0 ? -1 : static_cast<int32_t>(b64d[ch]) << (18 - 6 * k);
  return t;
}

constexpr shifted_table shifted = make_shifted();

// Decodes whole groups of four digits from *p into *o while both the input
// (up to end) and the room (up to o_end) last; stops before the first group
// holding a byte outside the alphabet.
void decode_groups(const unsigned char **p, const unsigned char *end, unsigned char **o,
                   const unsigned char *o_end) {
  const unsigned char *in = *p;
  unsigned char *out = *o;
  // Two groups at a time, their six bytes stored with one eight-byte write
  // (the two bytes after them are overwritten later or lie past the fill).
  while (end - in >= 8 && o_end - out >= 8) {
    int32_t v =
        shifted.at[0][in[0]] | shifted.at[1][in[1]] | shifted.at[2][in[2]] | shifted.at[3][in[3]];
    int32_t w =
        shifted.at[0][in[4]] | shifted.at[1][in[5]] | shifted.at[2][in[6]] | shifted.at[3][in[7]];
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
    int32_t v =
        shifted.at[0][in[0]] | shifted.at[1][in[1]] | shifted.at[2][in[2]] | shifted.at[3][in[3]];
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

// Digit assembly shared by the body decoder and the string decoder.
struct group {
  uint32_t bits = 0;  // the digits of the unfinished group
  int digits = 0;     // digits in it, 0..3

  // Adds one digit; returns the number of bytes it completed (0 or 1) and
  // stores the byte in *byte.
  int add(int value, unsigned char *byte) {
    bits = (bits << 6) | static_cast<uint32_t>(value);
    int at = digits++;
    if (digits == 4) digits = 0;
    switch (at) {
      case 1:
        *byte = static_cast<unsigned char>(bits >> 4);
        return 1;
      case 2:
        *byte = static_cast<unsigned char>(bits >> 2);
        return 1;
      case 3:
        *byte = static_cast<unsigned char>(bits);
        bits = 0;
        return 1;
      default:
        return 0;
    }
  }
};

struct b64_state {
  clog_info *log;
  const cstring *tmpl;
  cfile **out;
  xml_node *file_element;
  int may_continue;
  unsigned char *buffer;  // decode_size complete bytes at most
  size_t fill;
  group g;
};

int flush(b64_state *s) {
  if (s->fill == 0) return CMIME_OK;
  if (s->may_continue != 0 && cmime_part_file_reserve(s->log, s->tmpl, s->out, s->file_element,
                                                      static_cast<int64_t>(s->fill)) != 0)
    return CMIME_FAILED;
  if (cmime_part_file_write(s->log, s->out, s->buffer, s->fill) != 0) return CMIME_FAILED;
  s->fill = 0;
  return CMIME_OK;
}

enum class piece_end { go_on, stop_line, failed };

piece_end decode(b64_state *s, const unsigned char *p, const unsigned char *end) {
  while (p < end) {
    if (s->g.digits == 0) {
      // Fast path: whole groups of four digits, as long as the buffer has room.
      unsigned char *o = s->buffer + s->fill;
      decode_groups(&p, end, &o, s->buffer + decode_size);
      s->fill = static_cast<size_t>(o - s->buffer);
      if (s->fill == decode_size && flush(s) != CMIME_OK) return piece_end::failed;
      if (p >= end) break;
    }
    unsigned char ch = *p++;
    if (ch == '=') return piece_end::stop_line;
    int value = b64d[ch];
    if (value < 0) continue;
    if (s->g.add(value, s->buffer + s->fill) != 0 && ++s->fill == decode_size &&
        flush(s) != CMIME_OK)
      return piece_end::failed;
  }
  return piece_end::go_on;
}

int decode_line(void *state, cfile **file, cfile_line *line) {
  auto *s = static_cast<b64_state *>(state);
  do {
    auto *p = reinterpret_cast<const unsigned char *>(line->data);
    piece_end e = decode(s, p, p + line->length);
    if (e == piece_end::failed) return CMIME_FAILED;
    if (e == piece_end::stop_line) break;  // the reader skips the rest when taking it
  } while (!line->last && cfile_line_more(file, line));
  return flush(s);
}

}  // namespace

int cmime_parse_b64(clog_info *log, cfile **file, const cstring *tmpl, cfile **out, xml_node *node,
                    xml_node *file_element, xml_node *boundary, int may_continue) {
  if (file == nullptr || *file == nullptr || out == nullptr || *out == nullptr) return CMIME_FAILED;
  auto *buffer = static_cast<unsigned char *>(malloc(decode_size));
  if (buffer == nullptr) {
    // The body cannot be decoded: fail the parse rather than deliver it empty.
    perror("cmime_parse_b64()::malloc");
    return CMIME_FAILED;
  }
  b64_state state{log, tmpl, out, file_element, may_continue, buffer, 0, {}};
  int result = cmime_read_body(log, file, tmpl, node, boundary, decode_line, &state);
  // The bits of an unfinished group are dropped; complete bytes were written.
  free(buffer);
  return result;
}

int cmime_parse_b64_string(char *text, int length) {
  if (text == nullptr || length <= 0) return 0;
  group g;
  int n = 0;
  for (int i = 0; i < length && text[i] != 0; ++i) {
    int value = b64d[static_cast<unsigned char>(text[i])];
    if (value >= 0) n += g.add(value, reinterpret_cast<unsigned char *>(text) + n);
  }
  return n;
}
