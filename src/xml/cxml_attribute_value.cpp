// cxml_attribute_value - value of an attribute, right behind its name
#include <cstring>

#include "xml/cxml_internal.h"

const char *cxml_attribute_value(clog_info * /*log*/, const xml_attribute *attribute) {
  if (attribute == nullptr) return nullptr;
  const char *name = cxml_attribute_name_of(attribute);
  return name + strlen(name) + 1;
}
