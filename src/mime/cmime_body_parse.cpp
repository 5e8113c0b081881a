// cmime_body_parse - parse the body of one part node: multipart, TNEF or leaf
//
// The content-type case of the node's own headers chooses the way. A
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

#include <cstring>

#include "mime/cmime_internal.h"

namespace {

const char *content_type_case(clog_info *log, xml_node *node, const char *name) {
  xml_node *ct = cxml_node_get(log, node, name, "headers", "content-type", nullptr);
  return ct != nullptr ? cxml_node_getattribute(log, ct, "case") : nullptr;
}

bool is_closing(const cfile_line &line, const cstring *boundary) {
  int32_t after = 2 + boundary->length;
  return (after < line.length && line.data[after] == '-') ||
         (after + 1 < line.length && line.data[after + 1] == '-');
}

// One part after its (non-closing) delimiter line. Without memory for its
// elements the part could only be left out of the document, so the parse
// fails instead (a `sub` already attached is freed with the document).
int part(clog_info *log, cfile **file, const cstring *tmpl, xml_node *node, const cstring *boundary,
         int depth) {
  if (!cmime_part_admit()) return CMIME_FAILED;  // past the part limit: stop at once
  xml_node *headers = cmime_header_parse(log, file, tmpl);
  if (headers == nullptr) return CMIME_FAILED;
  xml_node *sub = cmime_node_add(log, node, "sub", 3);
  if (sub == nullptr || cxml_node_addnode(log, sub, headers) != 1) {
    cxml_node_free(log, headers);
    return CMIME_FAILED;
  }
  xml_node *parent = cmime_node_add(log, sub, "parent-boundary", 15);
  if (parent == nullptr) return CMIME_FAILED;
  cxml_node_adddata(log, parent, boundary->buffer, boundary->length);
  return cmime_body_parse(log, file, tmpl, sub, "sub", depth + 1);
}

// `be` is the node's `boundary` element (a multipart without one is a leaf).
int multipart(clog_info *log, cfile **file, const cstring *tmpl, xml_node *node, xml_node *be,
              int depth) {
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
      int r = part(log, file, tmpl, node, boundary, depth);
      if (r == CMIME_FAILED) result = CMIME_FAILED;
      continue;
    }
    // A begin line: its file up to this multipart's next delimiter line.
    int r = cmime_read_uu(log, file, tmpl, node, be, &line);
    if (r == CMIME_FAILED) result = CMIME_FAILED;
    if (r == CMIME_SKIPPED) cfile_line_next(file, &line);  // preamble, epilogue, foreign lines
  }
  cfile_line_release(&line);
  return result;
}

int tnef(clog_info *log, cfile **file, const cstring *tmpl, xml_node *node) {
  cfile *stream = tmpl != nullptr ? cfile_mkstemp(tmpl->buffer) : nullptr;
  if (stream == nullptr) return CMIME_FAILED;
  (void)cfile_setbuffered(&stream, 1);
  xml_node *pb = cxml_node_get(log, node, "sub", "parent-boundary", nullptr);
  int result = cmime_parse_b64(log, file, tmpl, &stream, nullptr, nullptr, pb, 0);
  // The stream must be complete before it is walked: a short stream would
  // silently drop attachments. It is read back at once and removed, so it
  // is written out, not synced.
  if (result == CMIME_OK && (cfile_flush(&stream) != 0 || cfile_setbuffered(&stream, 0) != 0 ||
                             cfile_lseek(&stream, 0, SEEK_SET) != 0))
    result = CMIME_FAILED;
  if (result == CMIME_OK && cmime_parse_tnef(log, &stream, tmpl, node) == CMIME_FAILED)
    result = CMIME_FAILED;
  cfile_close(&stream);
  cfile_unlink(stream->path);
  cfile_free(&stream);
  return result;
}

int leaf(clog_info *log, cfile **file, const cstring *tmpl, xml_node *node, const char *name) {
  cmime_part_file part = cmime_part_file_begin(log, tmpl, node);
  if (part.file == nullptr) return CMIME_FAILED;
  bool is_sub = strcmp(name, "sub") == 0;
  if (is_sub) {
    xml_node *n =
        cxml_node_get(log, node, "sub", "headers", "content-disposition", "filename", nullptr);
    if (n == nullptr || n->data == nullptr)
      n = cxml_node_get(log, node, "sub", "headers", "content-type", "name", nullptr);
    if (n != nullptr && n->data != nullptr)
      cxml_node_addattribute(log, part.element, "name", n->data->buffer);
  }
  xml_node *cte = cxml_node_get(log, node, name, "headers", "content-transfer-encoding", nullptr);
  const char *code = cte != nullptr ? cxml_node_getattribute(log, cte, "case") : nullptr;
  char c = code != nullptr ? code[0] : 'z';
  xml_node *pb = cxml_node_get(log, node, "sub", "parent-boundary", nullptr);
  int result = CMIME_OK;
  if (c == 'a')
    result = cmime_parse_b64(log, file, tmpl, &part.file, node, part.element, pb, 1);
  else if (c == 'd')
    result = cmime_parse_qptext(log, file, tmpl, &part.file, node, part.element, pb);
  else if (c != 'e' || pb == nullptr)  // uuencode: read here only at the top level
    result = cmime_parse_text(log, file, tmpl, &part.file, node, part.element, pb);
  if (cmime_part_file_close(&part.file) != 0) result = CMIME_FAILED;
  return result;
}

}  // namespace

int cmime_body_parse(clog_info *log, cfile **file, const cstring *tmpl, xml_node *node,
                     const char *node_name, int depth) {
  if (file == nullptr || *file == nullptr || node == nullptr || node_name == nullptr)
    return CMIME_OK;
  cfile *f = *file;
  const char *code = content_type_case(log, node, node_name);
  char c = code != nullptr ? code[0] : 'z';
  if (c == 'a' && depth < CMIME_MAX_DEPTH) {
    xml_node *be =
        cxml_node_get(log, node, node_name, "headers", "content-type", "boundary", nullptr);
    if (be != nullptr) return multipart(log, &f, tmpl, node, be, depth);
  }
  if (c == 'g') return tnef(log, &f, tmpl, node);
  return leaf(log, &f, tmpl, node, node_name);
}
