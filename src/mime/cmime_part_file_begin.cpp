// cmime_part_file_begin - create the first part file of a body with its `file`
//
// The `file` element is attached only once it lists the new part file, so
// that a failure leaves no half-made element in the document.

#include "mime/cmime_internal.h"

cmime_part_file cmime_part_file_begin(cmime_parse_context *ctx, xml_node *parent) {
  if (parent == nullptr) return {};
  clog_info *log = ctx->log;
  xml_node *element = cxml_node_create(log, nullptr, "file", 4);
  if (element == nullptr) return {};
  cfile *f = cmime_part_file_continue(ctx, element);
  if (f == nullptr) {
    cxml_node_destroy(log, &element);
    return {};
  }
  if (cxml_node_addnode(log, parent, element) != 1) {
    cmime_part_file_discard(ctx, &f);
    cxml_node_destroy(log, &element);
    return {};
  }
  return {f, element};
}
