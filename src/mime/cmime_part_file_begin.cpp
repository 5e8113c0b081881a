// cmime_part_file_begin - create the first part file of a body with its `file`
//
// The `file` element is attached only once it lists the new part file, so
// that a failure leaves no half-made element in the document.

#include <cerrno>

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
  if (spool_parts_add(ctx->made, f->path, element, false) != 0) {
    cmime_part_file_failed(ctx, ENOMEM);
    cmime_part_file_discard(ctx, &f);
    cxml_node_destroy(log, &element);
    return {};
  }
  if (cxml_node_addnode(log, parent, element) != 1) {
    ctx->made->files.pop_back();  // the one just listed
    cmime_part_file_discard(ctx, &f);
    cxml_node_destroy(log, &element);
    return {};
  }
  return {f, element};
}
