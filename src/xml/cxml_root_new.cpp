// cxml_root_new - make an empty document record for the reader
//
// A record without its open element stack could not be read into, so when
// the stack cannot be made the record is released again and the result is
// null, as for an exhausted heap.
#include <cstdlib>

#include "support/stack.h"
#include "xml/cxml.h"

// Deepest nesting of elements the reader accepts.
static constexpr uint32_t open_element_limit = 128;

xml_data *cxml_root_new(clog_info *log) {
  clog(log, CLOG_TRACE, "XML: xml_new_data() creating new struct");
  auto *doc = static_cast<xml_data *>(calloc(1, sizeof(xml_data)));
  if (doc == nullptr) {
    clog(log, CLOG_TRACE, "XML: xml_new_data(), malloc returned NULL!");
  } else {
    clog(log, CLOG_TRACE, "XML: xml_new_data(), malloc returned non null");
    clog(log, CLOG_TRACE, "XML: xml_new_data(), creating stack for new struct");
    doc->stack = stack_new(open_element_limit, nullptr);
    doc->log = log;
    if (doc->stack == nullptr) {
      clog(log, CLOG_TRACE, "XML: xml_new_data(), malloc returned NULL!");
      free(doc);
      doc = nullptr;
    }
  }
  clog(log, CLOG_TRACE, "XML: xml_new_data(), returning new xml_data");
  return doc;
}
