// Fuzz target: the reader of the server's lines in the SASL AUTH dialogue
// (status lines and base64 continuations) and the strict base64 decoder of
// the challenges it lets through. A line judged a challenge must decode, and
// its base64 text must lie inside the line.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/cpop3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string line(reinterpret_cast<const char *>(data), size);
  const char *text = nullptr;
  int length = -1;
  const int kind = cpop3_auth_line_of(line.data(), static_cast<int>(line.size()), &text, &length);
  if (kind == CPOP3_AUTH_LINE_CHALLENGE) {
    if (text < line.data() || length < 0 || text + length > line.data() + line.size())
      torvane_fuzz::fuzz_fault("challenge text outside the line");
    std::vector<unsigned char> out(static_cast<size_t>(length) * 3 / 4 + 1);
    if (cpop3_base64_decode(text, length, out.data()) < 0)
      torvane_fuzz::fuzz_fault("a challenge that passed the line check does not decode");
  }
  // The decoder on the raw input too: any text, never past its buffer.
  std::vector<unsigned char> out(size * 3 / 4 + 1);
  const int got = cpop3_base64_decode(line.data(), static_cast<int>(size), out.data());
  if (got > static_cast<int>(size * 3 / 4)) torvane_fuzz::fuzz_fault("decoded more than fits");
  return 0;
}
