// spool_state_name - the name of a mailbox's or folder's state file
//
// torvane-pop3-<host>-<port>-<user>.state, or for an IMAP folder
// torvane-imap-<host>-<port>-<user>-<folder>.state, each text escaped as
// every name in the spool is. Existing states are found by these names, so
// they never change.
#include "spool/spool.h"
#include "spool/spool_internal.h"

const char *spool_state_prefix(spool_state kind) {
  return kind == spool_state::imap ? "torvane-imap-" : "torvane-pop3-";
}

std::string spool_state_name(spool_state kind, const char *host, uint16_t port, const char *user,
                             const char *folder) {
  std::string name = spool_state_prefix(kind);
  spool_escape_append(name, host);
  name += '-';
  name += std::to_string(port);
  name += '-';
  spool_escape_append(name, user);
  if (kind == spool_state::imap && folder != nullptr) {
    name += '-';
    spool_escape_append(name, folder);
  }
  return name += SPOOL_STATE_SUFFIX;
}
