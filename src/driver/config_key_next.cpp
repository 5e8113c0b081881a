// config_key_next - the delivery entries of a configuration, without a cursor
//
// cxml_node_next keeps its place in the element itself, so two threads
// walking one configuration's `key` entries that way (the LMTP workers
// posting at once) move each other's place: an entry posted twice, another
// skipped. This walk keeps its place in the caller's hand instead. The
// children come in name order, the `key` ones together in the order added.
#include <cstring>

#include "driver/delivery.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {
bool is_key(const xml_node *node) {
  return node->name != nullptr && strcmp(node->name->buffer, "key") == 0;
}
}  // namespace

xml_node *config_key_next(xml_node *root, xml_node *after) {
  if (root == nullptr) return nullptr;
  xml_node *node = after == nullptr ? cxml_node_first_child(nullptr, root)
                                    : cxml_node_next_child(nullptr, after);
  if (after == nullptr)
    while (node != nullptr && !is_key(node)) node = cxml_node_next_child(nullptr, node);
  return node != nullptr && is_key(node) ? node : nullptr;
}
