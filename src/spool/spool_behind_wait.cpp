// spool_behind_wait - wait until a writer has written and closed all it was given
#include "spool/spool_internal.h"

void spool_behind_wait(spool_behind *w) {
  if (w != nullptr) spool_behind_idle(w);
}
