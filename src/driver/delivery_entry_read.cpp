// delivery_entry_read - the parser element of one delivery entry
//
// Both the delivery (for every message) and the configuration check read an
// entry through here.

#include "driver/delivery.h"
#include "xml/cxml.h"

delivery_entry delivery_entry_read(clog_info *log, xml_node *key) {
  delivery_entry entry{};
  entry.parser = cxml_node_get(log, key, "key", "parser", static_cast<const char *>(nullptr));
  if (entry.parser == nullptr) return entry;
  entry.url = cxml_node_getattribute(log, entry.parser, "url");
  entry.user = cxml_node_getattribute(log, entry.parser, "user");
  entry.password = cxml_node_getattribute(log, entry.parser, "password");
  entry.secret = cxml_node_getattribute(log, entry.parser, "secret");
  return entry;
}
