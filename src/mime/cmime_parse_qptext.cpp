// cmime_parse_qptext - decode a quoted-printable body into part files
//
// A line is decoded in one go and its decoded bytes are one write for the
// continuation test. A line longer
// than one reader piece is decoded piece by piece: an "=" in the last two
// bytes of a piece may start an escape or a soft break that the next piece
// completes, so those bytes are carried over and decoded with the next
// piece. Its decoded length, which the continuation test needs before the
// first byte is written, is found by a first decoding pass that goes no
// further than the room left in the current part file.
//
// The whole lines in the read buffer are decoded in one go while their raw
// bytes fit in the current part file, up to the first line that may end the
// body or start a uuencoded file: no escape or soft break reaches past its
// line's CR LF, so the run decodes to the bytes of its lines one by one, and
// a line's decoded bytes are never more than its raw ones, so no line of the
// run would have started a new part file.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mime/cmime_internal.h"

namespace {

// Hexadecimal digits to values; every other byte is -1.
constexpr std::array<signed char, 256> hc = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int v = 0; v < 16; ++v) {
    t[static_cast<unsigned char>("0123456789ABCDEF"[v])] = static_cast<signed char>(v);
    t[static_cast<unsigned char>("0123456789abcdef"[v])] = static_cast<signed char>(v);
  }
  return t;
}();

int hex(char c) { return hc[static_cast<unsigned char>(c)]; }

// Decodes src[0..n) to dst, which may be src itself: the write position
// never passes the read position. An "=" is a soft break before CR LF, an
// escape before two hexadecimal digits, and text otherwise (also when the
// end of src comes first).
size_t qp_decode(const char *src, size_t n, char *dst) {
  size_t w = 0;
  size_t r = 0;
  while (r < n) {
    auto *eq = static_cast<const char *>(memchr(src + r, '=', n - r));
    size_t plain = eq != nullptr ? static_cast<size_t>(eq - src) - r : n - r;
    if (dst + w != src + r) memmove(dst + w, src + r, plain);
    w += plain;
    r += plain;
    if (r >= n) break;
    if (r + 2 < n && src[r + 1] == '\r' && src[r + 2] == '\n') {
      r += 3;
    } else if (r + 2 < n && hex(src[r + 1]) >= 0 && hex(src[r + 2]) >= 0) {
      dst[w++] = static_cast<char>(hex(src[r + 1]) * 16 + hex(src[r + 2]));
      r += 3;
    } else {
      dst[w++] = '=';
      r += 1;
    }
  }
  return w;
}

// Bytes at the end of an unfinished piece that must wait for the next one.
size_t held_back(const char *p, size_t n) {
  if (n >= 1 && p[n - 1] == '=') return 1;
  if (n >= 2 && p[n - 2] == '=') return 2;
  return 0;
}

struct qp_state {
  cmime_parse_context *ctx;
  cfile **out;
  xml_node *file_element;
  char *work;   // carried bytes + one piece
  size_t size;  // bytes at work
  char *run;    // CFILE_BUFFER_SIZE bytes for a run's decoded bytes, made on first use
};

// Walks the current line from its first piece on, decoding into `work`;
// hands every decoded stretch to `sink` (null: just count). Returns the
// decoded length, counted no further than past `stop_after`, or -1 when the
// sink failed.
template <typename Sink>
int64_t walk(qp_state *s, cfile **file, cfile_line *line, int64_t stop_after, Sink sink) {
  int64_t total = 0;
  size_t carry = 0;
  for (;;) {
    assert(carry + static_cast<size_t>(line->length) <= s->size);
    memcpy(s->work + carry, line->data, static_cast<size_t>(line->length));
    size_t n = carry + static_cast<size_t>(line->length);
    carry = line->last ? 0 : held_back(s->work, n);
    size_t m = qp_decode(s->work, n - carry, s->work);
    if (!sink(s->work, m)) return -1;
    total += static_cast<int64_t>(m);
    if (carry > 0) memmove(s->work, s->work + n - carry, carry);
    if (line->last || total > stop_after || !cfile_line_more(file, line)) break;
  }
  return total;
}

int decode_line(void *state, cfile **file, cfile_line *line) {
  auto *s = static_cast<qp_state *>(state);
  if (!line->last) {
    // A long line: its decoded length first (counted only as far as the
    // continuation test needs), then the line again.
    int64_t room = CMIME_PART_LIMIT - (*s->out)->offset;
    int64_t length = walk(s, file, line, room, [](const char *, size_t) { return true; });
    cfile_line_rewind(line, line->start);
    cfile_line_more(file, line);
    if (cmime_part_file_reserve(s->ctx, s->out, s->file_element, length) != 0) return CMIME_FAILED;
    int64_t written = walk(s, file, line, INT64_MAX, [s](const char *p, size_t m) {
      return cmime_part_file_write(s->ctx, s->out, p, m) == 0;
    });
    return written < 0 ? CMIME_FAILED : CMIME_OK;
  }
  assert(static_cast<size_t>(line->length) <= s->size);
  size_t m = qp_decode(line->data, static_cast<size_t>(line->length), s->work);
  if (cmime_part_file_reserve(s->ctx, s->out, s->file_element, static_cast<int64_t>(m)) != 0)
    return CMIME_FAILED;
  return cmime_part_file_write(s->ctx, s->out, s->work, m) == 0 ? CMIME_OK : CMIME_FAILED;
}

int64_t decode_run(void *state, const char *data, int64_t length, int stop) {
  auto *s = static_cast<qp_state *>(state);
  length = cmime_run_cut(data, length, stop, CMIME_PART_LIMIT - (*s->out)->offset);
  if (length <= 0 || length > CFILE_BUFFER_SIZE) return 0;
  if (s->run == nullptr) s->run = static_cast<char *>(malloc(CFILE_BUFFER_SIZE));
  if (s->run == nullptr) return 0;  // line by line then
  const size_t m = qp_decode(data, static_cast<size_t>(length), s->run);
  if (cmime_part_file_write(s->ctx, s->out, s->run, m) != 0) return -1;
  return length;
}

}  // namespace

int cmime_parse_qptext(cmime_parse_context *ctx, cfile **file, cfile **out, xml_node *node,
                       xml_node *file_element, xml_node *boundary) {
  if (file == nullptr || *file == nullptr || out == nullptr || *out == nullptr) return CMIME_FAILED;
  // One piece (the first may be as long as the boundary + 4) plus the carry.
  int32_t blen = boundary != nullptr && boundary->data != nullptr ? boundary->data->length : 0;
  size_t size = static_cast<size_t>(std::max(CFILE_LINE_PIECE, blen + 2)) + 8;
  auto *work = static_cast<char *>(malloc(size));
  if (work == nullptr) {
    perror("cmime_parse_qptext()::malloc");
    return CMIME_FAILED;
  }
  qp_state state{ctx, out, file_element, work, size, nullptr};
  int result = cmime_read_body(ctx, file, node, boundary, decode_line, &state, decode_run);
  free(state.run);
  free(work);
  return result;
}
