// cxml_node_addattribute - add a name/value pair to an element
//
// Name and value are copied into one block; an existing name is not
// replaced but gets a further entry after it, and lookups keep finding the
// first one. The map is made before the arguments are looked at, as the
// first attribute call on an element always does.
//
// The TRACE line shows the value, except for credentials: the configuration
// keeps passwords in the attribute "password" of a delivery entry and in the
// attribute "value" of a "password" element, and the signing key of a
// delivery entry in its attribute "secret"; those never reach the log.
#include <cassert>
#include <cstdlib>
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
  if (element->attributes == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_node_addattribute(), creating attributes node");
    element->attributes = cxml_map_new();
    if (element->attributes == nullptr) return 0;
  }
  if (name == nullptr || value == nullptr) return 0;
  clog(log, CLOG_TRACE,
       "XML: xml_node_addattribute(), Saving attribute name=\"%.80s\" "
       "value=\"%.80s\"",
       name, is_secret(element, name) ? "(hidden)" : value);
  // Name and value share one block, the value right behind the name's
  // terminator; the block is released through the key.
  size_t name_size = strlen(name) + 1;
  size_t value_size = strlen(value) + 1;
  auto *key = static_cast<char *>(malloc(name_size + value_size));
  if (key == nullptr) return 0;
  char *copy = key + name_size;
  memcpy(key, name, name_size);
  memcpy(copy, value, value_size);
  if (!dict_alloc_insert(element->attributes, key, copy)) {
    free(key);
    return 0;
  }
  return 1;
}
