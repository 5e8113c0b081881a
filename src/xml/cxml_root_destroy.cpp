// cxml_root_destroy - release a document record and its tree
//
// Works in every state of the record: after a failed read elements may still
// be on the stack, but the stack only refers to them; the tree under root
// owns them, so the stack is emptied without releasing anything.
#include <cstdlib>

#include "support/stack.h"
#include "xml/cxml.h"

void cxml_root_destroy(clog_info *log, xml_data **p) {
  if (p == nullptr || *p == nullptr) return;
  xml_data *doc = *p;
  *p = nullptr;
  clog(log, CLOG_TRACE, "XML: starting to free xml data");
  if (doc->stack != nullptr) {
    // Made without a release function: stack_destroy only drops the
    // references, even if a shrinking pop ran out of memory and left
    // entries behind.
    stack_destroy(&doc->stack);
  }
  cxml_node_destroy(log, &doc->root);
  free(doc);
  clog(log, CLOG_TRACE, "XML: done free'ing xml data");
}
