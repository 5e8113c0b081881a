// cxml_node_alloc - allocate an element, with room behind it
#include <cstring>

#include "xml/cxml_internal.h"

// Takes element and extra bytes as one block, so a single free() releases both; a failed
// allocation is only logged and returned as null.
xml_node *cxml_node_alloc(clog_info *log, const char *name, size_t length, size_t extra) {
  clog(log, CLOG_TRACE, "XML: xml_new_node(), creating new node");
  auto *node = static_cast<xml_node *>(cxml_block_alloc(name, length, sizeof(xml_node) + extra));
  if (node != nullptr) {
    // Must clear the extra bytes too: cxml_node_create copies a name without its terminator and
    // relies on this zero.
    memset(node, 0, sizeof(xml_node) + extra);
    clog(log, CLOG_TRACE, "XML: xml_new_node(), malloc returned non null");
  } else {
    clog(log, CLOG_TRACE, "XML: xml_new_node(), malloc returned NULL!");
  }
  clog(log, CLOG_TRACE, "XML: xml_new_node(), returning new xml_node");
  return node;
}
