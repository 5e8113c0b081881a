// cxml_node_free - release an element and everything below it
//
// The maps do not own their entries, so each map is walked and its entries
// released before its nodes and the map itself: an attribute's key and value
// share one heap block, a child's key is the child's own name. A child's
// entry mostly lives in the child's own block (cxml_node_entry), so each
// child is taken out of the map before it is released. Children are
// released depth first; message and configuration trees are shallow.
#include <cstdlib>

#include "support/dict.h"
#include "xml/cxml_internal.h"

// Releases every entry through `release`, then the map.
template <typename F>
static void free_map(dict *map, F release) {
  for (dnode *n = dict_first(map); n != nullptr; n = dict_next(map, n)) release(n);
  dict_free_nodes(map);
  dict_destroy(map);
}

void cxml_node_free(clog_info *log, xml_node *element) {
  if (element == nullptr) return;
  clog(log, CLOG_TRACE, "XML: xml_node_free(), free the attributes");
  if (element->attributes != nullptr) {
    // The value lives in the key's block (cxml_node_addattribute).
    free_map(element->attributes, [](dnode *n) { free(const_cast<void *>(n->dict_key)); });
    element->attributes = nullptr;
  }
  clog(log, CLOG_TRACE, "XML: xml_node_free(), free the name");
  if (element->name != nullptr && element->name != cxml_inline_name(element))
    cstring_free(element->name);
  element->name = nullptr;
  clog(log, CLOG_TRACE, "XML: xml_node_free(), free the data");
  if (element->data != nullptr) cstring_free(element->data);
  element->data = nullptr;
  clog(log, CLOG_TRACE, "XML: xml_node_free(), free the subs");
  if (element->subs != nullptr) {
    dict *subs = element->subs;
    while (dnode *n = dict_first(subs)) {
      auto *child = static_cast<xml_node *>(n->dict_value);
      if (n == cxml_node_entry(child))
        (void)dict_delete(subs, n);
      else
        dict_delete_free(subs, n);
      cxml_node_free(log, child);
    }
    dict_destroy(subs);
    element->subs = nullptr;
  }
  element->cursor = nullptr;
  free(element);
}
