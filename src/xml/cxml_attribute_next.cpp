// cxml_attribute_next - the attribute after an attribute in name order
//
// The entry after the last attribute is the element's first child, if any.
#include "xml/cxml_internal.h"

const xml_attribute *cxml_attribute_next(clog_info * /*log*/, const xml_attribute *attribute) {
  if (attribute == nullptr) return nullptr;
  cxml_link *entry = cxml_tree_next(&attribute->link);
  return entry != nullptr && cxml_link_is_attribute(entry) ? cxml_link_attribute(entry) : nullptr;
}
