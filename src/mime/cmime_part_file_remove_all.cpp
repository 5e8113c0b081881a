// cmime_part_file_remove_all - remove every part file a document lists
//
// Used when a parse is given up. Part files are listed under `file`
// elements of the document element and of every `sub` below it; the walk
// is as deep as the multipart nesting, which the body parser bounds.

#include "mime/cmime_internal.h"

namespace {

void remove_files(xml_node *file_element) {
  cxml_node_iterate(nullptr, file_element);
  while (xml_node *tempname = cxml_node_next(nullptr, file_element, "tempname")) {
    if (tempname->data != nullptr) cfile_unlink(tempname->data->buffer);
  }
}

}  // namespace

void cmime_part_file_remove_all(xml_node *tree) {
  if (tree == nullptr) return;
  cxml_node_iterate(nullptr, tree);
  while (xml_node *file = cxml_node_next(nullptr, tree, "file")) remove_files(file);
  cxml_node_iterate(nullptr, tree);
  while (xml_node *sub = cxml_node_next(nullptr, tree, "sub")) cmime_part_file_remove_all(sub);
}
