// document_complete - add the driver's own elements to a message document
//
// The parser script learns from `parser_version` which program built the
// document and from `torvmail` where the stored message is kept; the first
// subject is posted decoded, so the script sees its bytes rather than
// RFC 2047 encoded words. Decoding never lengthens the text, so it is done
// in place and only the length is set afterwards. With the utf8 setting the
// receiver gets a document a strict XML parser accepts: the subject's words
// are converted from their charsets (the result may be longer, so it is a
// new text) and every other text is made UTF-8 as well.

#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "mime/cmime.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

constexpr char kParserVersion[] = "2.x build ";

// New child `name` of `parent` with `text`; false when it could not be made
// whole (an element that could not be attached is released here).
bool add_text_element(clog_info *log, xml_node *parent, const char *name, const char *text,
                      int length) {
  xml_node *element = cxml_node_create(log, nullptr, name, static_cast<int>(strlen(name)));
  if (element == nullptr) return false;
  cstring *data = cxml_node_adddata(log, element, text, length);
  if (data == nullptr || data->length != length || cxml_node_addnode(log, parent, element) == 0) {
    cxml_node_destroy(log, &element);
    return false;
  }
  return true;
}

// Replaces the subject's text by its UTF-8 decoding; -1 when memory ran out.
int subject_to_utf8(xml_node *subject) {
  cstring *decoded = cmime_parse_subject_utf8(subject->data);
  if (decoded == nullptr) return -1;
  cstring_destroy(&subject->data);
  subject->data = decoded;
  return 0;
}

}  // namespace

int document_complete(clog_info *log, xml_node *email, const char *message_path, int utf8) {
  if (email == nullptr || message_path == nullptr) return -1;

  char version[sizeof kParserVersion + 16];
  int version_length = snprintf(version, sizeof version, "%s%s", kParserVersion, TORVANE_BUILD);
  if (!add_text_element(log, email, "parser_version", version, version_length) ||
      !add_text_element(log, email, "torvmail", message_path,
                        static_cast<int>(strlen(message_path))))
    return -1;

  xml_node *subject =
      cxml_node_get(log, email, "email", "headers", "subject", static_cast<const char *>(nullptr));
  if (subject != nullptr && subject->data != nullptr) {
    if (utf8 == 0)
      subject->data->length = cmime_parse_subject(subject->data->buffer);
    else if (subject_to_utf8(subject) != 0)
      return -1;
  }
  if (utf8 != 0 && cmime_document_utf8(email) != 0) return -1;
  return 0;
}
