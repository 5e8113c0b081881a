// cxml_node_addnode - attach a child element under its name
//
// The key is a copy of the child's name up to its first zero byte, owned by
// the parent's children map; the child itself becomes the parent's. Equal
// names go after the existing ones, so same-named children keep the order
// in which they were attached.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "xml/cxml.h"
#include "xml/cxml_internal.h"

int cxml_node_addnode(clog_info *log, xml_node *parent, xml_node *child) {
  assert(parent != nullptr && child != nullptr);
  if (parent->subs == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_node_addnode(), creating sub node");
    parent->subs = cxml_map_new();
    if (parent->subs == nullptr) return 0;
  }
  if (child->name == nullptr || child->name->buffer == nullptr) return 0;
  char *key = strdup(child->name->buffer);
  if (key == nullptr) return 0;
  clog(log, CLOG_TRACE, "XML: xml_node_adddata(), Saving sub node name=\"%.80s\"",
       child->name->buffer);
  if (!dict_alloc_insert(parent->subs, key, child)) {
    free(key);
    return 0;
  }
  return 1;
}
