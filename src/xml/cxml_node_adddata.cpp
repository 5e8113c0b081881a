// cxml_node_adddata - append bytes to an element's text
//
// The text is made on the first call and grows by plain appending: callers
// (the XML reader, the MIME parser) decide on separators themselves. Most
// texts of a document are written once, so the first piece is kept exactly,
// in the string record's own block (cstring_new_packed). When memory runs out
// the text keeps what it had.
#include "xml/cxml_internal.h"

cstring *cxml_node_adddata(clog_info * /*log*/, xml_node *element, const char *text, int length) {
  if (element == nullptr) return nullptr;
  if (text == nullptr) return element->data;
  if (element->data == nullptr) {
    element->data = cstring_new_packed(text, length);
    return element->data;
  }
  return cstring_strcat_imp(element->data, text, length);
}
