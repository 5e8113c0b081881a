// cmime_file_parse - parse one stored message into its document and part files
//
// The top-level header block, then the body. When a part file could not be
// created or written the message is given up as a whole: a document that
// describes an incomplete attachment must never reach the server, so every
// part file the document lists is removed and the result is null, which
// the driver counts as a failed message.

#include "mime/cmime_internal.h"

xml_node *cmime_file_parse(clog_info *log, cfile **file, const cstring *tmpl) {
  if (file == nullptr || *file == nullptr) return nullptr;
  cfile *f = *file;
  xml_node *headers = cmime_header_parse(log, &f, tmpl);
  if (headers == nullptr) return nullptr;
  xml_node *email = cxml_node_create(log, nullptr, "email", 5);
  if (email == nullptr || cxml_node_addnode(log, email, headers) != 1) {
    cxml_node_free(log, headers);
    cxml_node_free(log, email);
    return nullptr;
  }
  if (cmime_body_parse(log, &f, tmpl, email, "email", 0) == CMIME_FAILED) {
    cmime_part_file_remove_all(log, email);
    cxml_node_free(log, email);
    return nullptr;
  }
  return email;
}
