// cxml_node_create - make a named element and attach it to a parent
//
// The element is returned even when attaching fails: the caller then still
// owns it and decides whether to free it. Only an element that cannot be
// allocated at all gives null.
#include "xml/cxml_internal.h"

xml_node *cxml_node_create(clog_info *log, xml_node *parent, const char *name, int length) {
  xml_node *node = cxml_node_new(log);
  if (node == nullptr) return nullptr;
  // A null name leaves the element nameless; cxml_node_addnode refuses it.
  if (name != nullptr) node->name = cxml_text_copy(name, length);
  if (parent != nullptr) (void)cxml_node_addnode(log, parent, node);
  return node;
}
