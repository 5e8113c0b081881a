// cxml_node_first_attribute - first attribute of an element in name order
//
// Attributes sort before every child, so the first entry of the element's
// tree is its first attribute when it has any.
#include "xml/cxml_internal.h"

const xml_attribute *cxml_node_first_attribute(clog_info * /*log*/, const xml_node *element) {
  if (element == nullptr) return nullptr;
  cxml_link *first = cxml_tree_first(element->entries);
  return first != nullptr && cxml_link_is_attribute(first) ? cxml_link_attribute(first) : nullptr;
}
