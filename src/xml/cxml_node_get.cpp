// cxml_node_get - find an element by a path of element names
//
// The first name must be the element's own name, so a path reads like the
// document: cxml_node_get(log, root, "configuration", "key", nullptr). Each
// further name picks the first child of that name; any miss ends the walk.
#include <cstdarg>
#include <cstring>

#include "xml/cxml_internal.h"

// Compares the first name of the path with the element's own name.
static bool top_matches(clog_info *log, const xml_node *element, const char *name) {
  if (name == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_get_node(), first argument was NULL");
    return false;
  }
  if (element->name != nullptr && element->name->buffer != nullptr &&
      strcmp(name, element->name->buffer) == 0) {
    clog(log, CLOG_TRACE, "XML: xml_get_node(), top level node matched");
    return true;
  }
  clog(log, CLOG_TRACE, "XML: xml_get_node(), top level node did not match");
  return false;
}

// Follows the remaining names of the path; null when one of them misses.
// Each name asked is reported to the observer, if there is one.
static xml_node *walk(clog_info *log, xml_node *current, va_list names) {
  const cxml_observer *observer = cxml_current_observer();
  for (;;) {
    clog(log, CLOG_TRACE, "XML: xml_get_node(), check that parameter is not NULL");
    const char *name = va_arg(names, const char *);
    if (name == nullptr) {
      clog(log, CLOG_TRACE, "XML: xml_get_node(), parameter was NULL (must have matched)");
      return current;
    }
    clog(log, CLOG_TRACE, "XML: xml_get_node(), find the correct child of this node");
    if (cxml_tree_first_child(current->entries) == nullptr) {
      clog(log, CLOG_TRACE, "XML: xml_get_node(), no more children to check");
      if (observer != nullptr) observer->child(current, name, nullptr, observer->context);
      return nullptr;
    }
    cxml_link *entry = cxml_tree_find(current->entries, false, name);
    if (observer != nullptr)
      observer->child(current, name, entry != nullptr ? cxml_link_element(entry) : nullptr,
                      observer->context);
    if (entry == nullptr) {
      clog(log, CLOG_TRACE, "XML: xml_get_node(), child not found");
      return nullptr;
    }
    clog(log, CLOG_TRACE, "XML: xml_get_node(), child found");
    current = cxml_link_element(entry);
  }
}

xml_node *cxml_node_get(clog_info *log, xml_node *element, ...) {
  clog(log, CLOG_TRACE, "XML: xml_get_node(), checking the parameters");
  if (element == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_get_node(), a parameter was bogus (%p)",
         static_cast<void *>(nullptr));
    return nullptr;
  }
  clog(log, CLOG_TRACE, "XML: xml_get_node(), start to find the node");
  clog(log, CLOG_TRACE, "XML: xml_get_node(), verify the top level node");
  va_list names;
  va_start(names, element);
  xml_node *found = nullptr;
  bool matched = top_matches(log, element, va_arg(names, const char *));
  clog(log, CLOG_TRACE, "XML: xml_get_node(), traverse the nodes");
  if (matched) found = walk(log, element, names);
  va_end(names);
  clog(log, CLOG_TRACE, "XML: xml_get_node(), done traversing the nodes");
  if (found != nullptr)
    clog(log, CLOG_TRACE, "XML: xml_get_node(), parameters matched, returning the correct node");
  return found;
}
