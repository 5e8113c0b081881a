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

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mime/cmime_internal.h"

namespace {

constexpr const std::array<signed char, 256> &b64d = cmime_b64_values;

// Complete bytes a line may collect before they are written.
constexpr size_t decode_size = 8192;
// Complete bytes a run of lines collects before they are written, and the
// buffer's size: room for the largest store of a vector step past it.
constexpr size_t run_size = 65536;
constexpr size_t buffer_size = run_size + 16;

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
  cmime_parse_context *ctx;
  cfile **out;
  xml_node *file_element;
  int may_continue;
  unsigned char *buffer;  // decode_size complete bytes at most
  size_t fill;
  group g;
};

int flush(b64_state *s) {
  if (s->fill == 0) return CMIME_OK;
  if (s->may_continue != 0 &&
      cmime_part_file_reserve(s->ctx, s->out, s->file_element, static_cast<int64_t>(s->fill)) != 0)
    return CMIME_FAILED;
  if (cmime_part_file_write(s->ctx, s->out, s->buffer, s->fill) != 0) return CMIME_FAILED;
  s->fill = 0;
  return CMIME_OK;
}

enum class piece_end { go_on, stop_line, failed };

piece_end decode(b64_state *s, const unsigned char *p, const unsigned char *end) {
  while (p < end) {
    if (s->g.digits == 0) {
      // Fast path: whole groups of four digits, as long as the buffer has room.
      unsigned char *o = s->buffer + s->fill;
      cmime_b64_groups(&p, end, &o, s->buffer + decode_size);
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

// One past the CR LF that ends the line p is in (the run ends in one).
const unsigned char *after_line(const unsigned char *p, const unsigned char *end) {
  for (;;) {
    auto *lf = static_cast<const unsigned char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) return end;
    p = lf + 1;
    if (lf[-1] == '\r') return p;
  }
}

// The whole lines [p, end) at once, with decode_line's rules: complete bytes
// are collected across lines and written when run_size of them are waiting
// and at the end. That writes the bytes decode_line would as long as no
// write could start a new part file, so the run is first cut to the lines
// whose bytes fit in the current one (n bytes of base64 text complete at
// most 3n/4 + 1 bytes); the lines past the cut, and lines starting with
// `stop`, are left to decode_line.
int64_t decode_run(void *state, const char *data, int64_t length, int stop) {
  auto *s = static_cast<b64_state *>(state);
  auto *begin = reinterpret_cast<const unsigned char *>(data);
  const unsigned char *end = begin + length;
  if (s->may_continue != 0) {
    int64_t room = CMIME_PART_LIMIT - (*s->out)->offset - static_cast<int64_t>(s->fill) - 2;
    int64_t most = room > 0 ? room / 3 * 4 : 0;
    if (most < length) {
      const char *cut = cfile_last_line_end(data, data + most);
      end = cut != nullptr ? reinterpret_cast<const unsigned char *>(cut) : begin;
    }
  }
  const unsigned char *p = begin;
  if (p == end || *p == stop) return 0;
  while (p < end) {
    if (s->g.digits == 0) {
      unsigned char *o = s->buffer + s->fill;
      cmime_b64_lines(&p, end, &o, s->buffer + buffer_size, stop);
      s->fill = static_cast<size_t>(o - s->buffer);
      if (s->fill >= run_size && flush(s) != CMIME_OK) return -1;
      if (p >= end) break;
    }
    unsigned char ch = *p++;
    int value = b64d[ch];
    if (value >= 0) {
      if (s->g.add(value, s->buffer + s->fill) != 0 && ++s->fill >= run_size &&
          flush(s) != CMIME_OK)
        return -1;
      continue;
    }
    if (ch == '=') {
      p = after_line(p, end);
    } else if (ch != '\r' || *p != '\n') {
      continue;  // skipped, like every byte outside the alphabet
    } else {
      ++p;
    }
    if (p < end && *p == stop) break;  // a line start decode_line must see
  }
  if (flush(s) != CMIME_OK) return -1;
  return p - begin;
}

}  // namespace

int cmime_parse_b64(cmime_parse_context *ctx, cfile **file, cfile **out, xml_node *node,
                    xml_node *file_element, xml_node *boundary, int may_continue) {
  if (file == nullptr || *file == nullptr || out == nullptr || *out == nullptr) return CMIME_FAILED;
  auto *buffer = static_cast<unsigned char *>(malloc(buffer_size));
  if (buffer == nullptr) {
    // The body cannot be decoded: fail the parse rather than deliver it empty.
    perror("cmime_parse_b64()::malloc");
    return CMIME_FAILED;
  }
  b64_state state{ctx, out, file_element, may_continue, buffer, 0, {}};
  int result = cmime_read_body(ctx, file, node, boundary, decode_line, &state, decode_run);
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
