// cxml_node_iterate - restart the same-named child iteration of an element
//
// cxml_node_next leaves its cursor on the first entry with another name, so
// every loop over the children of one name starts here.
#include "xml/cxml.h"

void cxml_node_iterate(clog_info * /*log*/, xml_node *element) {
  if (element != nullptr) element->cursor = nullptr;
}
