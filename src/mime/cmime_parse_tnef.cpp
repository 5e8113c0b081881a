// cmime_parse_tnef - extract the attachments of a TNEF stream into part files
//
// The stream is walked record by record. Only three attachment attributes
// matter: attAttachRendData opens a new attachment (a part file and a `file`
// element), attAttachTitle names it, attAttachData is its content. Every
// other record is skipped, checksums are not verified.
//
// The record lengths come from the sender and may claim up to 4 GiB. The
// size of the stream is measured once, and a record whose length goes past
// what remains of the stream ends the walk before anything is allocated or
// read for it; only attachment data is copied as far as the stream goes,
// since those bytes are the attachment as far as it was sent. So the walk
// never reads or allocates beyond the stream.
//
// A part file that cannot be created or written fails the walk, and the
// caller then gives up the message (see cmime.h): an attachment that lost
// bytes must not reach the server as if it were whole.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mime/cmime_internal.h"

namespace {

constexpr uint32_t tnef_signature = 0x223E9F78;
constexpr int level_message = 1;
constexpr int level_attachment = 2;
constexpr uint16_t att_attach_rend_data = 0x9002;
constexpr uint16_t att_attach_title = 0x8010;
constexpr uint16_t att_attach_data = 0x800F;
constexpr int64_t copy_size = 8192;

// State of one walk.
struct tnef_walk {
  cmime_parse_context *ctx;
  clog_info *log;  // ctx->log
  cfile **stream;
  xml_node *sub;   // the TNEF sub
  xml_node *file;  // current attachment, none before the first one
  cfile *part;     // its current part file
  int64_t end;     // size of the stream
  char buffer[copy_size];
};

enum class walk { go_on, stop, failed };

int64_t remaining(const tnef_walk &w) { return w.end - (*w.stream)->offset; }

// Reads exactly n bytes (n <= what remains) into dest; false when the stream
// ends first or a read fails.
bool read_exact(tnef_walk &w, void *dest, size_t n) {
  auto *p = static_cast<char *>(dest);
  while (n > 0) {
    ssize_t got = cfile_read(w.stream, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool read_u32(tnef_walk &w, uint32_t &value) {
  unsigned char b[4];
  if (remaining(w) < 4 || !read_exact(w, b, 4)) return false;
  value = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  return true;
}

// Moves forward by n bytes; a skip past the end leaves the stream at its end,
// where the next read finds nothing.
void skip(tnef_walk &w, int64_t n) {
  if (n > remaining(w)) n = remaining(w);
  if (n > 0) cfile_lseek(w.stream, n, SEEK_CUR);
}

// attAttachRendData: a new attachment with its first part file.
walk start_attachment(tnef_walk &w) {
  w.file = nullptr;
  // Each attachment counts against the part limit like a part: a set of
  // thousands of them would otherwise cost memory without bound.
  if (!cmime_part_admit(w.ctx)) return walk::failed;
  if (cmime_part_file_close(w.ctx, &w.part) != 0) return walk::failed;
  cmime_part_file part = cmime_part_file_begin(w.ctx, w.sub);
  if (part.file == nullptr) return walk::failed;
  w.file = part.element;
  w.part = part.file;
  return walk::go_on;
}

// attAttachTitle of `length` bytes (length <= what remains).
walk title(tnef_walk &w, uint32_t length) {
  if (length >= INT32_MAX) return walk::stop;  // beyond what an element text holds
  // A title is held up to the longest header field value (its terminating
  // NUL included); the rest of a longer one is skipped unread.
  const uint32_t held = std::min<uint32_t>(length, uint32_t{CMIME_MAX_FIELD_LENGTH} + 1);
  size_t size = size_t{held} + 1;  // cannot wrap: held fits the stream
  char *text = static_cast<char *>(calloc(size, 1));
  if (text == nullptr) {
    skip(w, int64_t{length} + 2);
    return walk::go_on;
  }
  bool complete = read_exact(w, text, held);
  if (complete && held < length) {
    cmime_header_field_cut(w.ctx, "TNEF title", 10, false);
    if (int64_t{length} - held > remaining(w)) complete = false;
    skip(w, int64_t{length} - held);
    text[held - 1] = '\0';
  }
  // The title without its terminating NUL; past the message's header text
  // only its start is kept.
  int32_t title_length = held > 0 ? static_cast<int32_t>(held - 1) : 0;
  title_length = cmime_text_allowance(w.ctx, "TNEF title", text, title_length, 3);
  text[title_length] = '\0';
  // A second title of the same attachment does not name its file twice.
  if (w.file != nullptr && cxml_node_getattribute(w.log, w.file, "name") == nullptr)
    cxml_node_addattribute(w.log, w.file, "name", text);
  // Without memory for its elements the title would be missing from the
  // document: the walk fails, as for a part file that cannot be made.
  xml_node *disposition = cmime_node_add(w.log, w.sub, "content-disposition", 19);
  xml_node *filename = cmime_node_add(w.log, disposition, "filename", 8);
  if (filename != nullptr) cxml_node_adddata(w.log, filename, text, title_length);
  free(text);
  if (filename == nullptr) return walk::failed;
  if (!complete) return walk::stop;
  skip(w, 2);
  return walk::go_on;
}

// attAttachData: copied to the current attachment's part files as far as
// the stream holds it.
walk data(tnef_walk &w, uint32_t length) {
  if (w.part == nullptr) {
    skip(w, int64_t{length} + 2);
    return walk::go_on;
  }
  int64_t left = length;
  while (left > 0) {
    ssize_t got = cfile_read(w.stream, w.buffer, static_cast<size_t>(std::min(left, copy_size)));
    if (got <= 0) return walk::stop;
    // The test looks at what the part file already holds (count 0).
    if (cmime_part_file_reserve(w.ctx, &w.part, w.file, 0) != 0) return walk::failed;
    if (cmime_part_file_write(w.ctx, &w.part, w.buffer, static_cast<size_t>(got)) != 0)
      return walk::failed;
    left -= got;
  }
  skip(w, 2);
  return walk::go_on;
}

// One level-2 record, after its level byte.
walk attachment_record(tnef_walk &w) {
  uint32_t attribute = 0;
  uint32_t length = 0;
  if (!read_u32(w, attribute) || !read_u32(w, length)) return walk::stop;
  uint16_t id = static_cast<uint16_t>(attribute & 0xFFFF);
  if (id == att_attach_data) return data(w, length);
  if (int64_t{length} > remaining(w)) return walk::stop;
  switch (id) {
    case att_attach_rend_data: {
      walk result = start_attachment(w);
      if (result != walk::go_on) return result;
      skip(w, int64_t{length} + 2);
      return walk::go_on;
    }
    case att_attach_title:
      return title(w, length);
    default:
      skip(w, int64_t{length} + 2);
      return walk::go_on;
  }
}

// One level-1 record, after its level byte: skipped whole.
walk message_record(tnef_walk &w) {
  uint32_t attribute = 0;
  uint32_t length = 0;
  if (!read_u32(w, attribute) || !read_u32(w, length)) return walk::stop;
  if (int64_t{length} > remaining(w)) return walk::stop;
  skip(w, int64_t{length} + 2);
  return walk::go_on;
}

walk records(tnef_walk &w) {
  for (;;) {
    unsigned char level = 0;
    if (remaining(w) < 1 || !read_exact(w, &level, 1)) return walk::stop;
    walk result = walk::stop;
    if (level == level_message)
      result = message_record(w);
    else if (level == level_attachment)
      result = attachment_record(w);
    if (result != walk::go_on) return result;
  }
}

bool has_signature(tnef_walk &w) {
  uint32_t signature = 0;
  return read_u32(w, signature) && signature == tnef_signature;
}

}  // namespace

int cmime_parse_tnef(cmime_parse_context *ctx, cfile **stream, xml_node *node) {
  if (stream == nullptr || *stream == nullptr) return CMIME_OK;
  // Without the sub the attachments could not be described: the parse fails.
  xml_node *sub = cmime_part_admit(ctx) ? cmime_node_add(ctx->log, node, "sub", 3) : nullptr;
  if (sub == nullptr) return CMIME_FAILED;
  // Like the other decoders' work buffers: without memory the part stays
  // empty, which is not a failed part file.
  auto *w = static_cast<tnef_walk *>(malloc(sizeof(tnef_walk)));
  if (w == nullptr) {
    perror("cmime_parse_tnef()::malloc");
    return CMIME_OK;
  }
  *w = tnef_walk{ctx, ctx->log, stream, sub, nullptr, nullptr, 0, {}};
  int64_t start = (*stream)->offset;
  w->end = cfile_lseek(stream, 0, SEEK_END);
  walk result = walk::stop;
  if (w->end >= 0 && cfile_lseek(stream, start, SEEK_SET) == start && has_signature(*w)) {
    skip(*w, 2);  // legacy key
    result = records(*w);
  }
  int closed = cmime_part_file_close(ctx, &w->part);
  free(w);
  return (result == walk::failed || closed != 0) ? CMIME_FAILED : CMIME_OK;
}
