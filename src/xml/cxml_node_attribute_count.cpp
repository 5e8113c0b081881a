// cxml_node_attribute_count - number of attributes of an element
#include "xml/cxml_internal.h"

uint32_t cxml_node_attribute_count(clog_info * /*log*/, const xml_node *element) {
  return element != nullptr ? element->attribute_count : 0;
}
