// cxml_node_addnode - attach a child element under its name
//
// The key is the child's own name (up to its first zero byte), which lives as
// long as the child and never changes once attached; the child becomes the
// parent's. Equal names go after the existing ones, so same-named children
// keep the order in which they were attached. The map entry is the one
// behind the child (cxml_node_entry) unless the map was given an allocator
// of its own.
#include <cassert>

#include "xml/cxml_internal.h"

int cxml_node_addnode(clog_info *log, xml_node *parent, xml_node *child) {
  assert(parent != nullptr && child != nullptr);
  if (parent->subs == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_node_addnode(), creating sub node");
    parent->subs = cxml_map_new();
    if (parent->subs == nullptr) return 0;
  }
  if (child->name == nullptr || child->name->buffer == nullptr) return 0;
  const char *key = child->name->buffer;
  clog(log, CLOG_TRACE, "XML: xml_node_adddata(), Saving sub node name=\"%.80s\"",
       child->name->buffer);
  if (!cxml_map_is_own(parent->subs)) return dict_alloc_insert(parent->subs, key, child) ? 1 : 0;
  dnode *entry = cxml_node_entry(child);
  entry->dict_value = child;
  dict_insert(parent->subs, entry, key);
  return 1;
}
