// spool_prefix - the prefix of each kind of name in the spool
//
// A kept record does not share the stored copy's prefix, so a glob or
// listing of torvmail_* (an operator's, a script's) still finds exactly the
// stored copies.
#include "spool/spool.h"

const char *spool_prefix(spool_kind kind) {
  switch (kind) {
    case spool_kind::copy:
      return "torvmail_";
    case spool_kind::part:
      return "torvmime_";
    case spool_kind::record:
      return "torvkept_";
  }
  return "";
}
