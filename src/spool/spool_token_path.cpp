// spool_token_path - the path of a mailbox's cached access token
//
// One file per mailbox: torvane-oauth2-<mailbox>.token, the mailbox
// (user@host:port) with every byte but letters, digits and ".-_@+" written
// as %XX, so that no two mailboxes share a name and none leaves the spool.
#include <cctype>
#include <cstring>

#include "spool/spool.h"

std::string spool_token_path(const spool *s, const std::string &mailbox) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string name = "torvane-oauth2-";
  for (unsigned char c : mailbox) {
    if (isalnum(c) != 0 || strchr(".-_@+", c) != nullptr) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  name += ".token";
  return spool_path(s, name.c_str());
}
