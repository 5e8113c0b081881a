// cxml_read_buf - parse a zero-terminated XML text into a document record
//
// The text is handed to expat in one final call, up to its first zero byte.
// A failed read leaves the elements built so far in the record for
// cxml_root_free.
#include <expat.h>

#include <cstring>

#include "xml/cxml_internal.h"

int cxml_read_buf(clog_info *log, xml_data *doc, const char *text) {
  if (doc == nullptr || text == nullptr) {
    clog(log, CLOG_ERROR, "XML: xml_read_buf(), NULL Pointer error! doc=%p, buf=%p",
         static_cast<void *>(doc), static_cast<const void *>(text));
    return 0;
  }
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) {
    clog(log, CLOG_ERROR, "XML: xml_read_buf(), Could not create XML Parser!");
    return 0;
  }
  clog(log, CLOG_TRACE, "XML: xml_read_buf(), starting to parse buffer");
  XML_SetElementHandler(parser, cxml_fn_start, cxml_fn_end);
  XML_SetCharacterDataHandler(parser, cxml_fn_data);
  XML_SetUserData(parser, doc);
  int ok = 1;
  if (XML_Parse(parser, text, static_cast<int>(strlen(text)), 1) == XML_STATUS_ERROR) {
    clog(log, CLOG_FATAL, "XML: xml_read_buf(), %.80s: line %u",
         XML_ErrorString(XML_GetErrorCode(parser)),
         static_cast<unsigned>(XML_GetCurrentLineNumber(parser)));
    ok = 0;
  }
  // The handlers refuse a document they cannot hold (logged there).
  if (doc->failed) ok = 0;
  clog(log, CLOG_TRACE, "XML: xml_read_buf(), done reading in file");
  XML_ParserFree(parser);
  return ok;
}
