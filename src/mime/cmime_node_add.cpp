// cmime_node_add - make an element under a parent, or nothing at all
//
// cxml_node_create hands back an element it could not attach (the caller
// then owns it), and nothing tells the two cases apart afterwards. Made
// detached and attached here, a failed attach is seen and the element freed,
// so the parser never keeps an element that is missing from its document.

#include "mime/cmime_internal.h"

xml_node *cmime_node_add(clog_info *log, xml_node *parent, const char *name, int length) {
  if (parent == nullptr) return nullptr;
  xml_node *element = cxml_node_create(log, nullptr, name, length);
  if (element == nullptr) return nullptr;
  if (cxml_node_addnode(log, parent, element) != 1) {
    cxml_node_destroy(log, &element);
    return nullptr;
  }
  return element;
}
