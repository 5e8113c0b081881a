// cxml_fn_end - expat end-element handler: close the innermost element
//
// expat itself rejects end tags that do not match, so the name is not
// compared. Once the record has refused the document (cxml_fn_start) the
// stack no longer mirrors the nesting and is left alone.
#include <cassert>

#include "support/stack.h"
#include "xml/cxml_internal.h"

void cxml_fn_end(void *user_data, const char * /*name*/) {
  auto *doc = static_cast<xml_data *>(user_data);
  assert(doc != nullptr);
  if (doc->failed) return;
  clog(doc->log, CLOG_TRACE, "XML: end_fn(), going up a level in xml dom");
  (void)stack_pop(doc->stack);
}
