// cpop3_nextline - find the start of the next line of a text
#include <cstring>

#include "net/cpop3_internal.h"

const char *cpop3_nextline(const char *text) {
  if (text == nullptr) return nullptr;
  const char *lf = strchr(text, '\n');
  return lf == nullptr ? nullptr : lf + 1;
}
