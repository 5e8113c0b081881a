// cxml_node_addattribute - add a name/value pair to an element
//
// Name and value are copied into one block behind the attribute's links;
// an existing name is not replaced but gets a further entry after it, and
// lookups keep finding the first one.
//
// The TRACE line shows the value, except for credentials: the configuration
// keeps passwords in the attribute "password" of a delivery entry and in the
// attribute "value" of a "password" element (and of a mailbox's
// "client_secret" element, its token endpoint's secret), and the signing key of a
// delivery entry in its attribute "secret"; those never reach the log. A
// URL ("url", or a name ending in "_url") may hold a user name and password
// in its authority part, which the line leaves out.
#include <cassert>
#include <cstring>

#include "xml/cxml.h"
#include "xml/cxml_internal.h"

static bool is_secret(const xml_node *element, const char *name) {
  if (strcmp(name, "password") == 0 || strcmp(name, "secret") == 0) return true;
  return element->name != nullptr && element->name->buffer != nullptr &&
         (strcmp(element->name->buffer, "password") == 0 ||
          strcmp(element->name->buffer, "client_secret") == 0);
}

static bool is_url(const char *name) {
  size_t length = strlen(name);
  return strcmp(name, "url") == 0 || (length > 4 && strcmp(name + length - 4, "_url") == 0);
}

int cxml_node_addattribute(clog_info *log, xml_node *element, const char *name, const char *value) {
  assert(element != nullptr);
  if (log != nullptr && cxml_node_first_attribute(log, element) == nullptr)
    clog(log, CLOG_TRACE, "XML: xml_node_addattribute(), creating attributes node");
  if (name == nullptr || value == nullptr) return 0;
  if (log != nullptr) {
    clog_url_shown shown = is_url(name) ? clog_url_parts(value) : clog_url_shown{0, value};
    if (is_secret(element, name)) shown = {0, "(hidden)"};
    clog(log, CLOG_TRACE,
         "XML: xml_node_addattribute(), Saving attribute name=\"%.80s\" "
         "value=\"%.*s%.80s\"",
         name, shown.prefix < 80 ? shown.prefix : 80, value, shown.rest);
  }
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
