// Fuzz target: a whole stored message parsed, completed and written as the
// JSON form of its document (document_json), with the utf8 setting off or
// on as the first input byte says.
//
// Whatever the message holds, the text must be one well-formed JSON object
// (nlohmann-json's parser, which also refuses ill-formed UTF-8 in strings)
// with the document's frame: an object `email` whose `headers` object holds
// an array `content-type`, and the strings `parser_version` and `torvmail`.
// The part files are removed after each input.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

bool framed(const nlohmann::json &document, const std::string &message_path) {
  if (!document.is_object() || document.size() != 1 || !document.contains("email")) return false;
  const nlohmann::json &email = document.at("email");
  return email.is_object() && email.contains("headers") && email.at("headers").is_object() &&
         email.at("headers").contains("content-type") &&
         email.at("headers").at("content-type").is_array() && email.contains("parser_version") &&
         email.at("parser_version").is_string() && email.contains("torvmail") &&
         email.at("torvmail") == message_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static torvane_fuzz::scratch_dir messages;
  static torvane_fuzz::scratch_dir parts;
  static spool *where = spool_open(nullptr, parts.file("").c_str());
  const int utf8 = size > 0 && (data[0] & 1) != 0 ? 1 : 0;
  const std::string input = messages.file("torvmail_fuzzed");
  torvane_fuzz::write_input(input, data, size);
  cfile *f = cfile_open(input.c_str(), O_RDONLY);
  if (f == nullptr || where == nullptr) torvane_fuzz::fuzz_fault("cannot open the input");
  xml_node *email = cmime_message_parse(nullptr, &f, where, 0, nullptr, nullptr);
  cfile_destroy(&f);
  if (email != nullptr) {
    if (document_complete(nullptr, email, input.c_str(), utf8) != 0)
      torvane_fuzz::fuzz_fault("document not completed");
    cstring *text = document_json(email);
    if (text == nullptr) torvane_fuzz::fuzz_fault("no JSON text");
    const std::string json(text->buffer, static_cast<size_t>(text->length));
    cstring_destroy(&text);
    const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded()) torvane_fuzz::fuzz_fault("not JSON: " + json.substr(0, 200));
    if (!framed(document, input))
      torvane_fuzz::fuzz_fault("not the document's frame: " + json.substr(0, 200));
    cxml_node_destroy(nullptr, &email);
  }
  for (const std::string &name : parts.entries()) unlink(parts.file(name).c_str());
  return 0;
}
