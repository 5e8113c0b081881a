// cimap_noop - ask for news, and find out whether the connection still works
#include "net/cimap_internal.h"
#include "support/clog.h"

int cimap_noop(clog_info *log, cimap *imap) {
  if (imap->lost != 0) return -1;
  const int status = cimap_command(log, imap, "cimap_noop", "NOOP", nullptr);
  return status == CIMAP_OK ? 0 : -1;
}
