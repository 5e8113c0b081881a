// spool_destroy - release a spool
#include <cstdlib>

#include "spool/spool.h"
#include "support/cstring.h"

void spool_destroy(spool **s) {
  if (s == nullptr || *s == nullptr) return;
  // Goes first, because dir is reached through the struct freed next.
  cstring_destroy(&(*s)->dir);
  free(*s);
  *s = nullptr;
}
