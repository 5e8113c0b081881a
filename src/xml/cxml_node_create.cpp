// cxml_node_create - make a named element and attach it to a parent
//
// The element is returned even when it cannot be attached (it has no name):
// the caller then still owns it and decides whether to free it. Only an
// element that cannot be allocated at all gives null.
//
// The name is never changed once made, so it lives in the element's own
// allocation (record and bytes, exactly as long as the name): a message of
// many parts has tens of thousands of elements, and two allocations saved
// on each of them are a good part of its memory.
#include <cstring>

#include "xml/cxml_internal.h"

xml_node *cxml_node_create(clog_info *log, xml_node *parent, const char *name, int length) {
  if (length < 0) length = 0;
  size_t bytes = static_cast<size_t>(length);
  xml_node *node =
      cxml_node_alloc(log, name, bytes, name != nullptr ? sizeof(cstring) + bytes + 1 : 0);
  if (node == nullptr) return nullptr;
  // A null name leaves the element nameless; cxml_node_addnode refuses it.
  if (name != nullptr) {
    cstring *own = cxml_inline_name(node);
    own->buffer = reinterpret_cast<char *>(own + 1);
    if (bytes > 0) memcpy(own->buffer, name, bytes);  // the terminator came zeroed
    own->length = length;
    own->capacity = length + 1;
    own->allocated = 1;
    node->name = own;
  }
  if (parent != nullptr) (void)cxml_node_addnode(log, parent, node);
  return node;
}
