// cmime_body_parse - parse the body of one part node: multipart, TNEF or leaf
//
// The kind its header block gave the part chooses the way. A
// multipart body is cut at its delimiter lines, each part getting a `sub`
// with its headers and a recursive call; a TNEF body is decoded into a
// scratch file and walked; everything else is a leaf stored through one of
// the transfer decoders. Every level reads the one shared record: a leaf
// stops before the parent's delimiter line and leaves it to the multipart
// loop, which reads it again.
//
// Recursion is bounded: a multipart at depth CMIME_MAX_DEPTH or deeper is
// stored as a leaf (see cmime.h), so hostile nesting costs neither stack
// nor more than one pass. A multipart without a boundary parameter cannot
// be split either and takes the same way: stored as a leaf, its body is
// kept instead of being left unread.
//
// A uuencode leaf inside a multipart leaves its lines to the multipart
// loop, which decodes the begin line into a uuencode `sub` beside it. The
// message's own body has no such loop after it, so there the plain copier
// reads it, diverting the uuencoded files as in any top-level text body.

#include "mime/cmime_internal.h"

namespace {

bool is_closing(const cfile_line &line, const cstring *boundary) {
  int32_t after = 2 + boundary->length;
  return (after < line.length && line.data[after] == '-') ||
         (after + 1 < line.length && line.data[after + 1] == '-');
}

// One part after its (non-closing) delimiter line. Without memory for its
// elements the part could only be left out of the document, so the parse
// fails instead (a `sub` already attached is freed with the document).
int part(cmime_parse_context *ctx, cfile **file, const cmime_part *multipart,
         const cstring *boundary) {
  if (!cmime_part_admit(ctx)) return CMIME_FAILED;  // past the part limit: stop at once
  cmime_headers headers = cmime_header_parse(ctx, file);
  if (headers.element == nullptr) return CMIME_FAILED;
  clog_info *log = ctx->log;
  xml_node *sub = cmime_node_add(log, multipart->node, "sub", 3);
  if (sub == nullptr || cxml_node_addnode(log, sub, headers.element) != 1) {
    cxml_node_destroy(log, &headers.element);
    return CMIME_FAILED;
  }
  xml_node *parent = cmime_node_add(log, sub, "parent-boundary", 15);
  if (parent == nullptr) return CMIME_FAILED;
  cxml_node_adddata(log, parent, boundary->buffer, boundary->length);
  const cmime_part inner{sub, headers, parent, multipart->depth + 1};
  return cmime_body_parse(ctx, file, &inner);
}

// The part's `boundary` element is `be` (a multipart without one is a leaf).
int multipart(cmime_parse_context *ctx, cfile **file, const cmime_part *p, xml_node *be) {
  const cstring *boundary = cmime_boundary_text(be);
  cfile_line line{};
  int result = CMIME_OK;
  while (result == CMIME_OK && cfile_line_get(file, &line, boundary->length + 4)) {
    if (line.length < 5) {
      cfile_line_next(file, &line);
      continue;
    }
    if (cmime_line_is_delimiter(&line, boundary)) {
      bool closing = is_closing(line, boundary);
      cfile_line_next(file, &line);
      if (closing) {
        result = CMIME_CLOSED;
        break;
      }
      int r = part(ctx, file, p, boundary);
      if (r == CMIME_FAILED) result = CMIME_FAILED;
      continue;
    }
    // A begin line: its file up to this multipart's next delimiter line.
    int r = cmime_read_uu(ctx, file, p->node, be, &line);
    if (r == CMIME_FAILED) result = CMIME_FAILED;
    if (r == CMIME_SKIPPED) cfile_line_next(file, &line);  // preamble, epilogue, foreign lines
  }
  cfile_line_release(&line);
  return result;
}

int tnef(cmime_parse_context *ctx, cfile **file, const cmime_part *p) {
  cfile *stream = spool_file_new(ctx->where, spool_kind::part);
  if (stream == nullptr) return CMIME_FAILED;
  (void)cfile_setbuffered(&stream, 1);
  int result = cmime_parse_b64(ctx, file, &stream, nullptr, nullptr, p->parent_boundary, 0);
  // The stream must be complete before it is walked: a short stream would
  // silently drop attachments. It is read back at once and removed, so it
  // is written out, not synced.
  if (result == CMIME_OK && (cfile_flush(&stream) != 0 || cfile_setbuffered(&stream, 0) != 0 ||
                             cfile_lseek(&stream, 0, SEEK_SET) != 0))
    result = CMIME_FAILED;
  if (result == CMIME_OK && cmime_parse_tnef(ctx, &stream, p->node) == CMIME_FAILED)
    result = CMIME_FAILED;
  cfile_close(&stream);
  cfile_unlink(stream->path);
  cfile_destroy(&stream);
  return result;
}

// The name a part's file is shown under: the disposition's file name, else
// the type's name parameter (the message's own body has none).
const char *file_name(const cmime_part *p) {
  if (p->parent_boundary == nullptr) return nullptr;
  xml_node *n = p->headers.filename;
  if (n == nullptr || n->data == nullptr) n = p->headers.type_name;
  return n != nullptr && n->data != nullptr ? n->data->buffer : nullptr;
}

int leaf(cmime_parse_context *ctx, cfile **file, const cmime_part *p) {
  cmime_part_file part = cmime_part_file_begin(ctx, p->node);
  if (part.file == nullptr) return CMIME_FAILED;
  if (const char *name = file_name(p)) cxml_node_addattribute(ctx->log, part.element, "name", name);
  xml_node *pb = p->parent_boundary;
  int result = CMIME_OK;
  switch (p->headers.encoding) {
    case cmime_encoding::base64:
      result = cmime_parse_b64(ctx, file, &part.file, p->node, part.element, pb, 1);
      break;
    case cmime_encoding::quoted_printable:
      result = cmime_parse_qptext(ctx, file, &part.file, p->node, part.element, pb);
      break;
    case cmime_encoding::uuencode:
      // Read here only at the top level: in a multipart the loop after
      // this part decodes the file (see above).
      if (pb == nullptr)
        result = cmime_parse_text(ctx, file, &part.file, p->node, part.element, pb);
      break;
    case cmime_encoding::none:
    case cmime_encoding::seven_bit:
    case cmime_encoding::eight_bit:
    case cmime_encoding::other:
      result = cmime_parse_text(ctx, file, &part.file, p->node, part.element, pb);
      break;
  }
  if (cmime_part_file_close(ctx, &part.file) != 0) result = CMIME_FAILED;
  return result;
}

}  // namespace

int cmime_body_parse(cmime_parse_context *ctx, cfile **file, const cmime_part *part) {
  if (file == nullptr || *file == nullptr || part == nullptr || part->node == nullptr)
    return CMIME_OK;
  cfile *f = *file;
  const cmime_headers &h = part->headers;
  if (h.kind == cmime_kind::multipart && part->depth < CMIME_MAX_DEPTH && h.boundary != nullptr)
    return multipart(ctx, &f, part, h.boundary);
  if (h.kind == cmime_kind::tnef) return tnef(ctx, &f, part);
  return leaf(ctx, &f, part);
}
