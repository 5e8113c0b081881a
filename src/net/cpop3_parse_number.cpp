// cpop3_parse_number - read a decimal number out of a reply
//
// Replies come from the network: a number too long for an int is clamped
// rather than handed to scanf, whose overflow behaviour is undefined.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "net/cpop3_internal.h"

const char *cpop3_parse_number(const char *text, int *value) {
  if (text == nullptr) return nullptr;
  while (*text == ' ' || *text == '\t') ++text;  // never past the line's end
  const char *digits = text;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!isdigit(static_cast<unsigned char>(*digits))) return nullptr;
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(text, &end, 10);
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  *value = static_cast<int>(n);
  return end;
}
