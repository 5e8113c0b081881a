// cxml_node_child_count - number of children of an element
#include "xml/cxml_internal.h"

uint32_t cxml_node_child_count(clog_info * /*log*/, const xml_node *element) {
  return element != nullptr ? element->child_count : 0;
}
