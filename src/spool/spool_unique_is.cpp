// spool_unique_is - whether a text is the six characters mkstemp puts in a name
#include "spool/spool.h"
#include "spool/spool_internal.h"

namespace {

bool letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool spool_unique_is(const char *text) {
  for (size_t i = 0; i < SPOOL_UNIQUE_LENGTH; ++i)
    if (!letter_or_digit(text[i])) return false;
  return text[SPOOL_UNIQUE_LENGTH] == '\0';
}
