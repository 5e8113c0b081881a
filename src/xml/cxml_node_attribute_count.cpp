// cxml_node_attribute_count - number of attributes of an element, counted
#include "xml/cxml_internal.h"

uint32_t cxml_node_attribute_count(clog_info * /*log*/, const xml_node *element) {
  if (element == nullptr) return 0;
  uint32_t count = 0;
  for (cxml_link *n = cxml_tree_first(element->entries); n != nullptr && cxml_link_is_attribute(n);
       n = cxml_tree_next(n))
    ++count;
  return count;
}
