// upload_labels_of - the file name and content type each part file is
// uploaded with under the upload_names setting
//
// Every element of the document that holds a `file` (the message itself, a
// `sub` part, a uuencoded file or a TNEF attachment) lists its part files
// in the `tempname` children of that `file`; its own header fields stand
// in its `headers` child (a MIME part) or directly below it (uuencoded and
// TNEF files). The name is the part's own (cmime_upload_name), `part-N`
// when it has none (N counting the elements with files from 1); the type is
// the part's Content-Type without parameters; a MIME part without one, or
// with one that is no type/subtype of tokens (the parser writes "unknown"
// for a missing one), is text/plain, as MIME has it, and a file without
// header fields of its own (uuencoded, TNEF) application/octet-stream.
#include <cctype>
#include <cstring>

#include "driver/delivery.h"
#include "mime/cmime.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

bool named(const xml_node *node, const char *name) {
  return node != nullptr && node->name != nullptr && strcmp(node->name->buffer, name) == 0;
}

xml_node *child(const xml_node *parent, const char *name) {
  if (parent == nullptr) return nullptr;
  for (xml_node *node = cxml_node_first_child(nullptr, parent); node != nullptr;
       node = cxml_node_next_child(nullptr, node))
    if (named(node, name)) return node;
  return nullptr;
}

// An element's text without the blanks and line ends around it.
std::string text_of(const xml_node *node) {
  if (node == nullptr || node->data == nullptr) return "";
  std::string text(node->data->buffer, static_cast<size_t>(node->data->length));
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

bool token_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

std::string type_of(const std::string &value) {
  std::string type = value.substr(0, value.find(';'));
  while (!type.empty() && strchr(" \t\r\n", type.back()) != nullptr) type.pop_back();
  const size_t slash = type.find('/');
  bool valid = slash != std::string::npos && slash > 0 && slash + 1 < type.size();
  for (size_t i = 0; valid && i < type.size(); ++i)
    valid = i == slash || token_char(static_cast<unsigned char>(type[i]));
  if (!valid) return "";
  for (char &c : type) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return type;
}

// A name element's text as the one parameter of a field value, for the
// files whose name the parser wrote out as a text of its own.
std::string as_parameter(const char *parameter, const std::string &name) {
  std::string value = std::string("x; ") + parameter + "=\"";
  for (char c : name) {
    if (c == '"' || c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value + "\"";
}

void label_element(const xml_node *element, int *count, upload_labels *labels) {
  const xml_node *file = child(element, "file");
  if (file != nullptr && child(file, "tempname") != nullptr) {
    ++*count;
    const xml_node *headers = child(element, "headers");
    const xml_node *fields = headers != nullptr ? headers : element;
    const xml_node *disposition = child(fields, "content-disposition");
    const xml_node *type = child(fields, "content-type");
    std::string disposition_value = text_of(disposition);
    std::string type_value = text_of(type);
    if (disposition_value.empty() && child(disposition, "filename") != nullptr)
      disposition_value = as_parameter("filename", text_of(child(disposition, "filename")));
    if (type_value.empty() && child(type, "name") != nullptr)
      type_value = as_parameter("name", text_of(child(type, "name")));
    upload_label label;
    label.name = cmime_upload_name(disposition_value.data(), disposition_value.size(),
                                   type_value.data(), type_value.size());
    if (label.name.empty()) label.name = "part-" + std::to_string(*count);
    label.type = type != nullptr ? type_of(text_of(type)) : "";
    if (label.type.empty())
      label.type = headers != nullptr ? "text/plain" : "application/octet-stream";
    for (const xml_node *node = cxml_node_first_child(nullptr, file); node != nullptr;
         node = cxml_node_next_child(nullptr, node))
      if (named(node, "tempname")) labels->emplace(text_of(node), label);
  }
  for (const xml_node *node = cxml_node_first_child(nullptr, element); node != nullptr;
       node = cxml_node_next_child(nullptr, node))
    if (!named(node, "file") && !named(node, "headers")) label_element(node, count, labels);
}

}  // namespace

upload_labels upload_labels_of(const xml_node *email) {
  upload_labels labels;
  int count = 0;
  if (email != nullptr) label_element(email, &count, &labels);
  return labels;
}
