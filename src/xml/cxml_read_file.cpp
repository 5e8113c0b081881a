// cxml_read_file - parse an XML file into a document record
//
// The file is read in 8192-byte steps straight into expat's own buffer, so
// it is never held in memory as a whole. The parser and the file are always
// released before returning; a failed read leaves the elements built so far
// in the record for cxml_root_destroy.
#include <expat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xml/cxml_internal.h"

#ifdef _WIN32
static constexpr int read_step = 512;
#else
static constexpr int read_step = 8192;
#endif

// Feeds the whole file to the parser; 1 when expat accepted all of it.
static int parse_stream(clog_info *log, xml_data *doc, XML_Parser parser, FILE *file) {
  for (;;) {
    void *buffer = XML_GetBuffer(parser, read_step);
    if (buffer == nullptr) {
      clog(log, CLOG_ERROR, "XML: xml_read_file(), buf=NULL!");
      return 0;
    }
    size_t got = fread(buffer, 1, read_step, file);
    if (got == 0 && ferror(file)) {
      doc->error_text = strerror(errno);
      clog(log, CLOG_ERROR, "XML: xml_read_file(), fread error!");
      return 0;
    }
    const int at_end = feof(file) ? 1 : 0;
    if (XML_ParseBuffer(parser, static_cast<int>(got), at_end) == XML_STATUS_ERROR) {
      doc->error_text = XML_ErrorString(XML_GetErrorCode(parser));
      doc->error_line = static_cast<uint32_t>(XML_GetCurrentLineNumber(parser));
      clog(log, CLOG_FATAL, "XML: xml_read_file(), %.80s: line %u", doc->error_text,
           static_cast<unsigned>(doc->error_line));
      return 0;
    }
    if (at_end) return 1;
  }
}

int cxml_read_file(clog_info *log, xml_data *doc, const char *path) {
  if (path == nullptr) {
    clog(log, CLOG_ERROR, "XML: xml_read_file() no filename was given!");
    return 0;
  }
  FILE *file = fopen(path, "r");
  if (file == nullptr) {
    const int error = errno;
    clog_perror(log, CLOG_FATAL, "XML: xml_read_file(): ");
    if (doc != nullptr) doc->error_text = strerror(error);
    return 0;
  }
  if (doc == nullptr) {
    clog(log, CLOG_ERROR, "XML: xml_read_file(), Did the file contain valid XML?");
    fclose(file);
    return 0;
  }
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) {
    clog(log, CLOG_ERROR, "XML: xml_read_file(), Could not create XML Parser!");
    fclose(file);
    return 0;
  }
  clog(log, CLOG_TRACE, "XML: xml_read_file(), starting to parse %.80s", path);
  XML_SetElementHandler(parser, cxml_fn_start, cxml_fn_end);
  XML_SetCharacterDataHandler(parser, cxml_fn_data);
  XML_SetUserData(parser, doc);
  doc->parser = parser;
  int ok = parse_stream(log, doc, parser, file);
  doc->parser = nullptr;
  // The handlers refuse a document they cannot hold (logged there).
  if (doc->failed) ok = 0;
  clog(log, CLOG_TRACE, "XML: xml_read_file(), done reading in file");
  XML_ParserFree(parser);
  fclose(file);
  return ok;
}
