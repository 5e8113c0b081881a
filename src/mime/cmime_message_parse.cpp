// cmime_message_parse - parse one stored message, saying whether it was cut
//
// The top-level header block, then the body. When a part file could not be
// created or written the message is given up as a whole: a document that
// describes an incomplete attachment must never reach the server, so every
// part file the document lists is removed and the result is null, which
// the driver counts as a failed message.
//
// A message whose writer died mid-message ends like any other at the end of
// the file; only its shape tells: a multipart body whose closing delimiter
// never came. The body parser returns CMIME_CLOSED for a multipart that
// was closed, CMIME_OK for one that ran into the end of the input.
//
// Everything the parse keeps while it goes on (the part limit and its count,
// the header text left, the fields cut, the first part file failure, the
// writer of the part files) is in one context that lives as long as this
// call and is passed down to every level.

#include <cstring>

#include "mime/cmime_internal.h"
#include "support/raii.h"

xml_node *cmime_message_parse(clog_info *log, cfile **file, const spool *where, int32_t max_parts,
                              spool_behind *writer, cmime_outcome *outcome, spool_parts *made) {
  cmime_outcome found{};
  auto report = torvane::scope_exit([&] {
    if (outcome != nullptr) *outcome = found;
  });
  if (file == nullptr || *file == nullptr) return nullptr;
  spool_parts own;  // when the caller does not ask for the list
  cmime_parse_context ctx{log, where, writer, made != nullptr ? made : &own, max_parts};
  cfile *f = *file;
  cmime_headers headers = cmime_header_parse(&ctx, &f);
  if (headers.element == nullptr) return nullptr;
  xml_node *email = cxml_node_create(log, nullptr, "email", 5);
  if (email == nullptr || cxml_node_addnode(log, email, headers.element) != 1) {
    cxml_node_destroy(log, &headers.element);
    cxml_node_destroy(log, &email);
    return nullptr;
  }
  const cmime_part message{email, headers, nullptr, 0};
  int result = cmime_body_parse(&ctx, &f, &message);
  if (result == CMIME_FAILED) {
    spool_behind_wait(writer);  // every part file closed before it is removed
    spool_parts_remove(nullptr, ctx.made);
    cxml_node_destroy(log, &email);
    found.too_many_parts = ctx.outcome.too_many_parts;
    found.part_file_error = ctx.outcome.part_file_error;
    return nullptr;
  }
  if (result == CMIME_OK && headers.kind == cmime_kind::multipart && headers.boundary != nullptr)
    found.cut = 1;
  found.fields_cut = ctx.outcome.fields_cut;
  found.fields_dropped = ctx.outcome.fields_dropped;
  memcpy(found.cut_field, ctx.outcome.cut_field, sizeof found.cut_field);
  return email;
}
