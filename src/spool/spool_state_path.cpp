// spool_state_path - the path of a mailbox's or folder's state file
#include "spool/spool.h"

std::string spool_state_path(const spool *s, spool_state kind, const char *host, uint16_t port,
                             const char *user, const char *folder) {
  return spool_path(s, spool_state_name(kind, host, port, user, folder).c_str());
}
