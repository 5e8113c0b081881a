// Fuzz target: the encoded-word decoder of subjects (cmime_parse_subject),
// in place on a zero-terminated copy of the input.
//
// The decoded text is never longer than the encoded one and ends in a NUL.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mime/cmime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The decoder reads up to the first NUL; the bytes after it are not text.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  size_t before = strlen(text.data());
  int32_t length = cmime_parse_subject(nullptr, text.data());
  if (length < 0 || static_cast<size_t>(length) > before)
    torvane_fuzz::fuzz_fault("decoded length " + std::to_string(length) + " of " +
                             std::to_string(before) + " bytes");
  if (text[static_cast<size_t>(length)] != '\0') torvane_fuzz::fuzz_fault("no NUL after the text");
  return 0;
}
