// cxml_node_addattribute - add a name/value pair to an element
//
// Name and value are copied into one block behind the attribute's links;
// an existing name is not replaced but gets a further entry after it, and
// lookups keep finding the first one.
//
// The TRACE line shows the value, except for credentials: the configuration
// keeps passwords in the attribute "password" of a delivery entry and in the
// attribute "value" of a "password" element, and the signing key of a
// delivery entry in its attribute "secret"; those never reach the log.
#include <cassert>
#include <cstring>

#include "xml/cxml.h"
#include "xml/cxml_internal.h"

static bool is_secret(const xml_node *element, const char *name) {
  if (strcmp(name, "password") == 0 || strcmp(name, "secret") == 0) return true;
  return element->name != nullptr && element->name->buffer != nullptr &&
         strcmp(element->name->buffer, "password") == 0;
}

int cxml_node_addattribute(clog_info *log, xml_node *element, const char *name, const char *value) {
  assert(element != nullptr);
  if (log != nullptr && cxml_node_first_attribute(log, element) == nullptr)
    clog(log, CLOG_TRACE, "XML: xml_node_addattribute(), creating attributes node");
  if (name == nullptr || value == nullptr) return 0;
  clog(log, CLOG_TRACE,
       "XML: xml_node_addattribute(), Saving attribute name=\"%.80s\" "
       "value=\"%.80s\"",
       name, is_secret(element, name) ? "(hidden)" : value);
  size_t name_size = strlen(name) + 1;
  size_t value_size = strlen(value) + 1;
  auto *attribute = static_cast<xml_attribute *>(
      cxml_block_alloc(name, name_size - 1, sizeof(xml_attribute) + name_size + value_size));
  if (attribute == nullptr) return 0;
  char *copy = reinterpret_cast<char *>(attribute + 1);
  memcpy(copy, name, name_size);
  memcpy(copy + name_size, value, value_size);
  cxml_tree_insert(&element->entries, &attribute->link, true, copy);
  return 1;
}
