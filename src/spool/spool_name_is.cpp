// spool_name_is - whether a name has the shape the spool gives a kind
#include <cstring>

#include "spool/spool.h"

namespace {

// mkstemp's characters, whatever the locale.
bool letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool spool_name_is(const char *name, spool_kind kind) {
  const char *prefix = spool_prefix(kind);
  const size_t length = strlen(prefix);
  if (strncmp(name, prefix, length) != 0) return false;
  const char *unique = name + length;
  for (size_t i = 0; i < SPOOL_UNIQUE_LENGTH; ++i)
    if (!letter_or_digit(unique[i])) return false;
  return unique[SPOOL_UNIQUE_LENGTH] == '\0';
}
