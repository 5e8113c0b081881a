// config_load - read the configuration file, noting the line of each element
//
// The reading is the one every run does, with its DEBUG lines; the lines of
// the elements go into the audit, so that whatever is later found wrong in
// the file can be shown where it stands. A file that cannot be read is named
// with the line expat stopped at.

#include "driver/config_check.h"
#include "support/clog.h"
#include "xml/cxml.h"

namespace {

void note_line(const xml_node *element, uint32_t line, void *context) {
  static_cast<config_audit *>(context)->lines.emplace(element, line);
}

}  // namespace

xml_data *config_load(clog_info *log, const char *path, config_audit *audit) {
  clog(log, CLOG_DEBUG, "XML: Starting XML config file parsing");
  clog(log, CLOG_DEBUG, "XML: Creating XML DOM Variable");
  xml_data *doc = cxml_root_new(log);
  if (doc == nullptr) return nullptr;
  clog(log, CLOG_DEBUG, "XML: XML DOM Variable Created");
  clog(log, CLOG_DEBUG, "XML: Loading the XML Config file %.80s", path);
  audit->file = path;
  doc->on_element = note_line;
  doc->on_element_context = audit;
  const int read = cxml_read_file(log, doc, path);
  doc->on_element = nullptr;
  doc->on_element_context = nullptr;
  if (read == 0) {
    const char *why = doc->error_text != nullptr ? doc->error_text : "not a usable XML document";
    audit->failure = why;
    audit->failure_line = doc->error_line;
    if (doc->error_line != 0)
      clog(log, CLOG_ERROR, "XML: %s:%u: %s", path, static_cast<unsigned>(doc->error_line), why);
    else
      clog(log, CLOG_ERROR, "XML: %s: %s", path, why);
    cxml_root_destroy(log, &doc);
    return nullptr;
  }
  return doc;
}
