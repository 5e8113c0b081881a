// cxml_fn_data - expat character-data handler: the trim-and-join rule
//
// expat hands character data over in chunks: each line break alone, each
// character or entity reference alone, and plain runs cut at markup or at the
// end of a parse buffer. Every chunk loses its trailing line feeds, carriage
// returns and tabs and its leading spaces; what is left is joined to the
// element's text with one space. So text written over indented lines reads
// back as the lines joined by single spaces, and indentation between
// elements adds nothing.
#include "support/stack.h"
#include "xml/cxml_internal.h"

static bool is_trailing_junk(char c) { return c == '\n' || c == '\r' || c == '\t'; }

void cxml_fn_data(void *user_data, const char *text, int length) {
  auto *doc = static_cast<xml_data *>(user_data);
  if (doc == nullptr || doc->stack == nullptr || doc->failed) return;
  auto *element = static_cast<xml_node *>(stack_peek(doc->stack));
  if (element == nullptr || text == nullptr) return;
  while (length > 0 && is_trailing_junk(text[length - 1])) --length;
  int start = 0;
  while (start < length && text[start] == ' ') ++start;
  if (start == length) return;
  if (element->data != nullptr && element->data->length > 0)
    cxml_node_adddata(doc->log, element, " ", 1);
  cxml_node_adddata(doc->log, element, text + start, length - start);
}
