// spool_parts_destroy - release a list of part files
#include "spool/spool.h"

void spool_parts_destroy(spool_parts **p) {
  if (p == nullptr) return;
  delete *p;
  *p = nullptr;
}
