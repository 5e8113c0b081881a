// cxml_node_new - allocate an empty element
//
// calloc clears every field, so a new element has no name, text, maps or
// cursor; the maps are made lazily by the operations that first need them.
#include <cstdlib>

#include "xml/cxml.h"

xml_node *cxml_node_new(clog_info *log) {
  clog(log, CLOG_TRACE, "XML: xml_new_node(), creating new node");
  auto *node = static_cast<xml_node *>(calloc(1, sizeof(xml_node)));
  if (node != nullptr)
    clog(log, CLOG_TRACE, "XML: xml_new_node(), malloc returned non null");
  else
    clog(log, CLOG_TRACE, "XML: xml_new_node(), malloc returned NULL!");
  clog(log, CLOG_TRACE, "XML: xml_new_node(), returning new xml_node");
  return node;
}
