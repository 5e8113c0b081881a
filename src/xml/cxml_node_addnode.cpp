// cxml_node_addnode - attach a child element under its name
//
// The key is the child's own name (up to its first zero byte), which lives as
// long as the child and never changes once attached; the child becomes the
// parent's. Equal names go after the existing ones, so same-named children
// keep the order in which they were attached. The child's own links file it
// in the parent's tree, so attaching allocates nothing.
#include <cassert>

#include "xml/cxml_internal.h"

int cxml_node_addnode(clog_info *log, xml_node *parent, xml_node *child) {
  assert(parent != nullptr && child != nullptr);
  if (log != nullptr && cxml_tree_first_child(parent->entries) == nullptr)
    clog(log, CLOG_TRACE, "XML: xml_node_addnode(), creating sub node");
  if (child->name == nullptr || child->name->buffer == nullptr) return 0;
  clog(log, CLOG_TRACE, "XML: xml_node_adddata(), Saving sub node name=\"%.80s\"",
       child->name->buffer);
  cxml_tree_insert(&parent->entries, &child->link, false, child->name->buffer);
  return 1;
}
