// cxml_attribute_name - name of an attribute, right behind its links
#include "xml/cxml_internal.h"

const char *cxml_attribute_name(clog_info * /*log*/, const xml_attribute *attribute) {
  return attribute != nullptr ? cxml_attribute_name_of(attribute) : nullptr;
}
