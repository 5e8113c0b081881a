// spool_directory - the spool's directory as a path of its own
#include <cstring>

#include "spool/spool.h"
#include "support/cstring.h"

std::string spool_directory(const spool *s) {
  const char *text = s != nullptr && s->dir != nullptr ? s->dir->buffer : "";
  size_t length = strlen(text);
#ifdef _WIN32
  while (length > 1 && (text[length - 1] == '/' || text[length - 1] == '\\')) --length;
#else
  while (length > 1 && text[length - 1] == '/') --length;
#endif
  return length == 0 ? std::string(".") : std::string(text, length);
}
