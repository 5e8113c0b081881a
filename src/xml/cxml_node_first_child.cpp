// cxml_node_first_child - first child of an element in name order
#include "xml/cxml_internal.h"

xml_node *cxml_node_first_child(clog_info * /*log*/, const xml_node *element) {
  if (element == nullptr) return nullptr;
  cxml_link *entry = cxml_tree_first_child(element->entries);
  return entry != nullptr ? cxml_link_element(entry) : nullptr;
}
