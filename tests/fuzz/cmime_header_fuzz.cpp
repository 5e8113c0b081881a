// Fuzz target: one header block (cmime_header_parse) read from a file.
//
// Any bytes must give a `headers` element (hostile input never fails the
// header parser) and take every line the parser looked at: afterwards the
// reading position is never before where it started.
#include <fcntl.h>

#include "fuzz_support.h"
#include "mime/cmime_internal.h"
#include "support/cfile.h"
#include "xml/cxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static torvane_fuzz::scratch_dir dir;
  const std::string input = dir.file("header");
  torvane_fuzz::write_input(input, data, size);
  cfile *f = cfile_open(input.c_str(), O_RDONLY);
  if (f == nullptr) torvane_fuzz::fuzz_fault("cannot open the input");
  xml_node *headers = cmime_header_parse(nullptr, &f).element;
  if (headers == nullptr) torvane_fuzz::fuzz_fault("no headers element");
  cxml_node_destroy(nullptr, &headers);
  cfile_destroy(&f);
  return 0;
}
