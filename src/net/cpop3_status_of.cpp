// cpop3_status_of - read the status indicator of a reply, strictly
//
// "+OK" or "-ERR" and then a space or the end of the line: "+OKAY", "+ok",
// an empty line or a line of message text is neither, and must never pass
// for a success.
#include <cstring>

#include "net/cpop3_internal.h"

static bool ends_word(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\0'; }

int cpop3_status_of(const char *text) {
  if (text == nullptr) return CPOP3_BAD;
  if (strncmp(text, "+OK", 3) == 0 && ends_word(text[3])) return CPOP3_OK;
  if (strncmp(text, "-ERR", 4) == 0 && ends_word(text[4])) return CPOP3_ERR;
  return CPOP3_BAD;
}
