// Fuzz target: the encoded-word decoder of subjects (cmime_parse_subject),
// in place on a zero-terminated copy of the input, and its UTF-8 variant
// (cmime_parse_subject_utf8) on the same text.
//
// The decoded text is never longer than the encoded one and ends in a NUL;
// the UTF-8 one is always clean UTF-8 (well-formed, only characters XML
// allows).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mime/cmime.h"
#include "support/cstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The decoder reads up to the first NUL; the bytes after it are not text.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  size_t before = strlen(text.data());
  int32_t length = cmime_parse_subject(text.data());
  if (length < 0 || static_cast<size_t>(length) > before)
    torvane_fuzz::fuzz_fault("decoded length " + std::to_string(length) + " of " +
                             std::to_string(before) + " bytes");
  if (text[static_cast<size_t>(length)] != '\0') torvane_fuzz::fuzz_fault("no NUL after the text");

  cstring *input = cstring_import(data, static_cast<int>(before));
  if (input == nullptr) return 0;
  cstring *utf8 = cmime_parse_subject_utf8(input);
  if (utf8 != nullptr && !cmime_utf8_clean(utf8->buffer, utf8->length))
    torvane_fuzz::fuzz_fault("the UTF-8 subject is not clean UTF-8");
  cstring_destroy(&utf8);
  cstring_destroy(&input);
  return 0;
}
