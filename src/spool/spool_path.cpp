// spool_path - the path of a name in the spool
#include "spool/spool.h"
#include "support/cstring.h"

std::string spool_path(const spool *s, const char *name) {
  std::string path = s != nullptr && s->dir != nullptr ? s->dir->buffer : "";
  return path += name;
}
