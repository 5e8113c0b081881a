// spool_growth_destroy - release a growth record no record points at any more
#include "spool/spool_internal.h"

void spool_growth_destroy(spool_growth **g) {
  if (g == nullptr) return;
  delete *g;
  *g = nullptr;
}
