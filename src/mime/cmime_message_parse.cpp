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
// The part limit is kept in a budget that lives as long as this call; the
// makers of `sub` elements ask it (cmime_part_admit) and fail the parse
// like a part file that could not be made once it is spent.

#include "mime/cmime_internal.h"
#include "support/raii.h"

namespace {

bool is_multipart(clog_info *log, xml_node *email) {
  xml_node *ct = cxml_node_get(log, email, "email", "headers", "content-type", nullptr);
  const char *code = ct != nullptr ? cxml_node_getattribute(log, ct, "case") : nullptr;
  return code != nullptr && code[0] == 'a' &&
         cxml_node_get(log, ct, "content-type", "boundary", nullptr) != nullptr;
}

}  // namespace

xml_node *cmime_message_parse(clog_info *log, cfile **file, const cstring *tmpl, int32_t max_parts,
                              cmime_outcome *outcome) {
  cmime_outcome found{};
  auto report = torvane::scope_exit([&] {
    if (outcome != nullptr) *outcome = found;
  });
  if (file == nullptr || *file == nullptr) return nullptr;
  cmime_part_budget budget{max_parts, 0, false};
  cmime_part_budget_set(&budget);
  auto unset = torvane::scope_exit([] { cmime_part_budget_set(nullptr); });
  cfile *f = *file;
  xml_node *headers = cmime_header_parse(log, &f, tmpl);
  if (headers == nullptr) return nullptr;
  xml_node *email = cxml_node_create(log, nullptr, "email", 5);
  if (email == nullptr || cxml_node_addnode(log, email, headers) != 1) {
    cxml_node_free(log, headers);
    cxml_node_free(log, email);
    return nullptr;
  }
  int result = cmime_body_parse(log, &f, tmpl, email, "email", 0);
  if (result == CMIME_FAILED) {
    cmime_part_file_remove_all(log, email);
    cxml_node_free(log, email);
    found.too_many_parts = budget.exceeded ? 1 : 0;
    found.part_file_error = budget.part_file_error;
    return nullptr;
  }
  if (result == CMIME_OK && is_multipart(log, email)) found.cut = 1;
  return email;
}
