// Fuzz target: a whole stored message through cmime_message_parse, with its
// part files in a scratch folder.
//
// The document must list exactly the part files left in the folder (every
// listed file exists, none twice, nothing unlisted stays behind); a parse
// that gives up must leave none. The files are removed after each input.
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

// The text of every `tempname` below n, in document order.
void tempnames(xml_node *n, std::vector<std::string> *out) {
  if (n == nullptr) return;
  if (n->name != nullptr && std::string(n->name->buffer) == "tempname" && n->data != nullptr)
    out->emplace_back(n->data->buffer, static_cast<size_t>(n->data->length));
  for (const char *child : {"file", "tempname", "sub", "headers"}) {
    cxml_node_iterate(nullptr, n);
    while (xml_node *c = cxml_node_next(nullptr, n, child)) tempnames(c, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static torvane_fuzz::scratch_dir messages;
  static torvane_fuzz::scratch_dir parts;
  static spool *tmpl = spool_open(nullptr, parts.file("").c_str());
  const std::string input = messages.file("message");
  torvane_fuzz::write_input(input, data, size);
  cfile *f = cfile_open(input.c_str(), O_RDONLY);
  if (f == nullptr || tmpl == nullptr) torvane_fuzz::fuzz_fault("cannot open the input");
  xml_node *email = cmime_message_parse(nullptr, &f, tmpl, 0, nullptr, nullptr);
  cfile_destroy(&f);

  std::vector<std::string> listed;
  tempnames(email, &listed);
  std::set<std::string> left = parts.entries();
  std::set<std::string> seen;
  for (const std::string &path : listed) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (path != parts.file(name)) torvane_fuzz::fuzz_fault("part file outside its folder: " + path);
    if (!seen.insert(name).second) torvane_fuzz::fuzz_fault("part file listed twice: " + name);
    if (left.count(name) == 0) torvane_fuzz::fuzz_fault("listed part file missing: " + name);
  }
  for (const std::string &name : left) {
    unlink(parts.file(name).c_str());
    if (seen.count(name) == 0) torvane_fuzz::fuzz_fault("unlisted file left: " + name);
  }
  cxml_node_destroy(nullptr, &email);
  return 0;
}
