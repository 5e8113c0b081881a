// cxml_node_next_child - the child after a child in its parent's name order
//
// Children sort after every attribute, so the entry after a child is a child
// or nothing.
#include "xml/cxml_internal.h"

xml_node *cxml_node_next_child(clog_info * /*log*/, const xml_node *child) {
  if (child == nullptr) return nullptr;
  cxml_link *entry = cxml_tree_next(&child->link);
  return entry != nullptr ? cxml_link_element(entry) : nullptr;
}
