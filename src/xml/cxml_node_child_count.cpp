// cxml_node_child_count - number of children of an element, counted
#include "xml/cxml_internal.h"

uint32_t cxml_node_child_count(clog_info * /*log*/, const xml_node *element) {
  if (element == nullptr) return 0;
  uint32_t count = 0;
  for (cxml_link *n = cxml_tree_first_child(element->entries); n != nullptr; n = cxml_tree_next(n))
    ++count;
  return count;
}
