// spool_name_is - whether a name has the shape the spool gives a kind
#include <cstring>

#include "spool/spool.h"
#include "spool/spool_internal.h"

bool spool_name_is(const char *name, spool_kind kind) {
  const char *prefix = spool_prefix(kind);
  const size_t length = strlen(prefix);
  return strncmp(name, prefix, length) == 0 && spool_unique_is(name + length);
}
