// cxml_root_free - release a document record and its tree
//
// Works in every state of the record: after a failed read elements may still
// be on the stack, but the stack only refers to them; the tree under root
// owns them, so the stack is emptied without releasing anything.
#include <cstdlib>

#include "support/stack.h"
#include "xml/cxml.h"

void cxml_root_free(clog_info *log, xml_data *doc) {
  if (doc == nullptr) return;
  clog(log, CLOG_TRACE, "XML: starting to free xml data");
  if (doc->stack != nullptr) {
    // Made without a release function: stack_destroy only drops the
    // references, even if a shrinking pop ran out of memory and left
    // entries behind.
    stack_destroy(&doc->stack);
  }
  if (doc->root != nullptr) {
    cxml_node_free(log, doc->root);
    doc->root = nullptr;
  }
  free(doc);
  clog(log, CLOG_TRACE, "XML: done free'ing xml data");
}
