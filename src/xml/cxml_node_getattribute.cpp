// cxml_node_getattribute - value of an element's first attribute of a name
//
// Attributes added under an existing name stay behind the first one, so the
// lookup always answers with the value added earliest.
#include "xml/cxml_internal.h"

const char *cxml_node_getattribute(clog_info *log, xml_node *element, const char *name) {
  clog(log, CLOG_TRACE, "XML: xml_get_value(), checking arguments");
  if (element == nullptr || name == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_get_value(), bad argument (%p, %p) returning NULL",
         static_cast<void *>(element), static_cast<const void *>(name));
    return nullptr;
  }
  clog(log, CLOG_TRACE, "XML: xml_get_value(), start search for parameter");
  if (const cxml_observer *observer = cxml_current_observer())
    observer->attribute(element, name, observer->context);
  cxml_link *entry = cxml_tree_find(element->entries, true, name);
  if (entry == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_get_value(), attribute not found, returning NULL");
    return nullptr;
  }
  clog(log, CLOG_TRACE, "XML: xml_get_value(), match found, returning value");
  return cxml_attribute_value(log, cxml_link_attribute(entry));
}
