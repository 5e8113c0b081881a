// spool_template - the name template of a kind of file in the spool
#include "spool/spool.h"

std::string spool_template(const spool *s, spool_kind kind) {
  return spool_path(s, spool_prefix(kind)).append(SPOOL_UNIQUE_LENGTH, 'X');
}
