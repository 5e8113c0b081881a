// Fuzz target: the file name a part gives itself (cmime_upload_name).
//
// The input up to its first zero byte is the Content-Disposition value, the
// rest the Content-Type value. Whatever they hold, the name must be fit to
// stand as an upload's file name: well-formed UTF-8 without control
// characters, no path separator, no blank at either end, and not "." or "..".
#include <string>

#include "fuzz_support.h"
#include "mime/cmime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t zero = input.find('\0');
  const std::string disposition = input.substr(0, zero);
  const std::string type = zero == std::string::npos ? "" : input.substr(zero + 1);
  const std::string name =
      cmime_upload_name(disposition.data(), disposition.size(), type.data(), type.size());
  if (name.empty()) return 0;
  if (!cmime_utf8_clean(name.data(), static_cast<int32_t>(name.size())))
    torvane_fuzz::fuzz_fault("a name that is not clean UTF-8");
  for (size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7f) torvane_fuzz::fuzz_fault("a control byte in a name");
    if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f)
      torvane_fuzz::fuzz_fault("a C1 control in a name");
    if (byte == '/' || byte == '\\') torvane_fuzz::fuzz_fault("a path separator in a name");
  }
  if (name.front() == ' ' || name.back() == ' ') torvane_fuzz::fuzz_fault("a blank at an end");
  if (name == "." || name == "..") torvane_fuzz::fuzz_fault("a name that is a folder");
  return 0;
}
