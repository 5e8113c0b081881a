// spool_token_path - the path of a mailbox's cached access token
//
// One file per mailbox: torvane-oauth2-<mailbox>.token, the mailbox
// (user@host:port) with every byte but letters, digits and ".-_@+" written
// as %XX, so that no two mailboxes share a name and none leaves the spool.
#include "spool/spool.h"
#include "spool/spool_internal.h"

std::string spool_token_path(const spool *s, const std::string &mailbox) {
  std::string name = "torvane-oauth2-";
  spool_escape_append(name, mailbox);
  name += ".token";
  return spool_path(s, name.c_str());
}
