// kept_record_path, stored_copy_name - the names of stored copies and of
// their kept records in the temporary directory
//
// A copy is "torvmail_" and six characters from mkstemp; its record has the
// same six characters after "torvkept_". The record does not share the
// copy's prefix, so a glob or listing of torvmail_* (an operator's, a
// script's) still finds exactly the stored copies.
#include <cstring>
#include <string>

#include "driver/driver.h"

namespace {

constexpr char kCopyPrefix[] = "torvmail_";
constexpr char kRecordPrefix[] = "torvkept_";
constexpr size_t kPrefixLength = sizeof kCopyPrefix - 1;
constexpr size_t kUniqueLength = 6;  // the XXXXXX of the template

// mkstemp's characters, whatever the locale.
bool letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool stored_copy_name(const char *name) {
  if (strncmp(name, kCopyPrefix, kPrefixLength) != 0) return false;
  const char *unique = name + kPrefixLength;
  for (size_t i = 0; i < kUniqueLength; ++i)
    if (!letter_or_digit(unique[i])) return false;
  return unique[kUniqueLength] == '\0';
}

std::string kept_record_path(const char *stored_path) {
  const std::string path = stored_path;
  size_t name = path.find_last_of('/');
#ifdef _WIN32
  if (size_t back = path.find_last_of('\\');
      back != std::string::npos && (name == std::string::npos || back > name))
    name = back;
#endif
  name = name == std::string::npos ? 0 : name + 1;
  std::string record = path.substr(0, name) + kRecordPrefix;
  if (path.compare(name, kPrefixLength, kCopyPrefix) == 0)
    record += path.substr(name + kPrefixLength);
  else
    record += path.substr(name);
  return record;
}
