// cxml_node_alloc - allocate an element with its map entry, with room behind it
#include <cstdlib>

#include "xml/cxml_internal.h"

xml_node *cxml_node_alloc(clog_info *log, size_t extra) {
  clog(log, CLOG_TRACE, "XML: xml_new_node(), creating new node");
  auto *node = static_cast<xml_node *>(calloc(1, sizeof(xml_node) + sizeof(dnode) + extra));
  if (node != nullptr)
    clog(log, CLOG_TRACE, "XML: xml_new_node(), malloc returned non null");
  else
    clog(log, CLOG_TRACE, "XML: xml_new_node(), malloc returned NULL!");
  clog(log, CLOG_TRACE, "XML: xml_new_node(), returning new xml_node");
  return node;
}
