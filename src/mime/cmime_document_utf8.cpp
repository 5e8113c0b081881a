// cmime_document_utf8 - make every text of a document clean UTF-8
//
// Texts that already are clean (nearly all of them: ASCII header values,
// paths) are left as they are; only the others are rebuilt. The walk
// recurses once per element level, which the parser bounds (CMIME_MAX_DEPTH
// multipart levels and a few more for parts, files and header fields).
#include "mime/cmime_internal.h"

namespace {

int clean_text(xml_node *element) {
  cstring *data = element->data;
  if (data == nullptr || data->length <= 0 || cmime_utf8_clean(data->buffer, data->length))
    return 0;
  cstring *utf8 = cstring_new(data->length + data->length / 2);
  if (utf8 == nullptr) return -1;
  if (cmime_utf8_text(data->buffer, data->length, utf8) != 0) {
    cstring_destroy(&utf8);
    return -1;
  }
  cstring_destroy(&data);
  element->data = utf8;
  return 0;
}

}  // namespace

int cmime_document_utf8(xml_node *tree) {
  if (tree == nullptr) return 0;
  int result = clean_text(tree);
  for (xml_node *child = cxml_node_first_child(nullptr, tree); child != nullptr;
       child = cxml_node_next_child(nullptr, child))
    if (cmime_document_utf8(child) != 0) result = -1;
  return result;
}
