// cmime_parse_uu - extract one uuencoded file into part files
//
// Encoded lines are decoded one at a time into the working buffer and
// written at once. The first character outside the uuencode range (space
// to backquote) ends the whole file, also when it is the CR of a line that
// is shorter than its length byte claims: what was decoded before it, the
// earlier groups of that line included, is kept. Unlike the body decoders,
// the continuation test looks at what the current part file already holds,
// so a part file may pass the limit by one line's bytes (63 at most).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mime/cmime_internal.h"

namespace {

constexpr size_t work_size = 8192;

bool valid(unsigned char c) { return c >= 32 && c <= 96; }

int value(unsigned char c) { return (c - 32) & 63; }

// Decodes the groups of one encoded line (first byte: the length). Returns
// the bytes decoded into out; *bad is set when a bad character ended it.
size_t decode_line(const unsigned char *p, size_t length, unsigned char *out, bool *bad) {
  int n = value(p[0]);
  size_t w = 0;
  size_t at = 1;
  while (n > 0) {
    int need = n >= 3 ? 4 : n + 1;  // characters this group uses
    for (int i = 0; i < need; ++i) {
      if (at + static_cast<size_t>(i) >= length || !valid(p[at + static_cast<size_t>(i)])) {
        *bad = true;
        return w;
      }
    }
    int a = value(p[at]), b = value(p[at + 1]);
    out[w++] = static_cast<unsigned char>(a << 2 | b >> 4);
    if (n >= 2) out[w++] = static_cast<unsigned char>(b << 4 | value(p[at + 2]) >> 2);
    if (n >= 3) out[w++] = static_cast<unsigned char>(value(p[at + 2]) << 6 | value(p[at + 3]));
    at += 4;
    n -= 3;
  }
  return w;
}

bool ends_data(const cfile_line &line, const cstring *boundary, bool *take) {
  if (line.length < 3) return false;
  if (boundary != nullptr && cmime_line_is_delimiter(&line, boundary)) {
    *take = false;
    return true;
  }
  if (memcmp(line.data, "end", 3) == 0) {
    *take = true;
    return true;
  }
  return false;
}

struct uu_state {
  cmime_parse_context *ctx;
  cfile *part;
  xml_node *file_element;
  unsigned char *work;
};

int store(uu_state *s, size_t n, bool test) {
  if (n == 0) return CMIME_OK;
  // The test looks at what the part file already holds (count 0).
  if (test && cmime_part_file_reserve(s->ctx, &s->part, s->file_element, 0) != 0)
    return CMIME_FAILED;
  return cmime_part_file_write(s->ctx, &s->part, s->work, n) == 0 ? CMIME_OK : CMIME_FAILED;
}

int decode_file(uu_state *s, cfile **file, xml_node *boundary) {
  const cstring *btext = cmime_boundary_text(boundary);
  cfile_line line{};
  int result = CMIME_OK;
  while (cfile_line_get(file, &line, btext != nullptr ? btext->length + 2 : 0)) {
    bool take = false;
    if (ends_data(line, btext, &take)) {
      if (take) cfile_line_next(file, &line);
      break;
    }
    auto *p = reinterpret_cast<const unsigned char *>(line.data);
    if (value(p[0]) == 0) {
      cfile_line_next(file, &line);
      continue;
    }
    bool bad = false;
    size_t n = decode_line(p, static_cast<size_t>(line.length), s->work, &bad);
    cfile_line_next(file, &line);
    if (bad) {
      // The bytes before the bad group are still written, without the test.
      result = store(s, n, false);
      break;
    }
    result = store(s, n, true);
    if (result != CMIME_OK) break;
  }
  cfile_line_release(&line);
  return result;
}

// The mode as strtol with base 10 reads it (leading white space, a sign,
// digits up to the first other byte; no digit gives 0), over [p, end) only:
// the line need not be zero-terminated. Large values saturate, which keeps
// them out of range.
long read_mode(const char *p, const char *end) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p)
    if (value < 100000) value = value * 10 + (*p - '0');
  return negative ? -value : value;
}

}  // namespace

cstring *cmime_parse_uu_begin(const cstring *line) {
  if (line == nullptr || line->buffer == nullptr || line->length < 5) return nullptr;
  const char *b = line->buffer;
  const char *end = b + line->length;
  if (memcmp(b, "begin", 5) != 0) return nullptr;
  auto *space = static_cast<const char *>(memchr(b, ' ', static_cast<size_t>(line->length)));
  if (space == nullptr) return nullptr;
  const char *mode_start = space + 1;
  auto *second =
      static_cast<const char *>(memchr(mode_start, ' ', static_cast<size_t>(end - mode_start)));
  if (second == nullptr) return nullptr;
  long mode = read_mode(mode_start, second);
  if (mode < 1 || mode > 777) return nullptr;
  const char *name = second + 1;
  auto *cr = static_cast<const char *>(memchr(name, '\r', static_cast<size_t>(end - name)));
  const char *name_end = cr != nullptr ? cr : end;
  if (name_end == name) return nullptr;
  return cstring_import(name, static_cast<int>(name_end - name));
}

int cmime_parse_uu(cmime_parse_context *ctx, cfile **file, const cstring *name, xml_node *node,
                   xml_node *boundary) {
  if (file == nullptr || *file == nullptr || node == nullptr || name == nullptr)
    return CMIME_SKIPPED;
  cfile *f = *file;
  auto *work = static_cast<unsigned char *>(malloc(work_size));
  if (work == nullptr) {
    perror("cmime_parse_uu()::malloc");
    return CMIME_SKIPPED;
  }
  // Elements that cannot be made fail the parse like a part file that
  // cannot: the document would otherwise lack them.
  clog_info *log = ctx->log;
  xml_node *sub = cmime_part_admit(ctx) ? cmime_node_add(log, node, "sub", 3) : nullptr;
  cmime_part_file part = sub != nullptr ? cmime_part_file_begin(ctx, sub) : cmime_part_file{};
  if (part.file == nullptr) {
    free(work);
    return CMIME_FAILED;
  }
  // A begin line fits one line piece, so the name is short, but thousands
  // of them are not: past the message's header text they are cut.
  const int32_t kept =
      cmime_text_allowance(ctx, "uuencode file name", name->buffer, name->length, 3);
  cstring *shown = kept < name->length ? cstring_import(name->buffer, kept) : nullptr;
  cxml_node_addattribute(log, part.element, "name",
                         shown != nullptr ? shown->buffer : name->buffer);
  cstring_destroy(&shown);
  xml_node *disposition = cmime_node_add(log, sub, "content-disposition", 19);
  xml_node *filename = cmime_node_add(log, disposition, "filename", 8);
  int result = CMIME_FAILED;
  uu_state s{ctx, part.file, part.element, work};
  if (filename != nullptr) {
    cxml_node_adddata(log, filename, name->buffer, kept);
    result = decode_file(&s, &f, boundary);
  }
  if (cmime_part_file_close(ctx, &s.part) != 0) result = CMIME_FAILED;
  free(work);
  return result;
}
