// spool_base_name - the name part of a path
#include <cstring>

#include "spool/spool.h"

const char *spool_base_name(const char *path) {
  const char *name = strrchr(path, '/');
#ifdef _WIN32
  if (const char *back = strrchr(path, '\\'); back != nullptr && (name == nullptr || back > name))
    name = back;
#endif
  return name != nullptr ? name + 1 : path;
}
