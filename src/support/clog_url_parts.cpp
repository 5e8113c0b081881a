// clog_url_parts - a URL as it may be logged
//
// A URL may carry a user name and password in its authority part
// ("https://user:secret@host/p"); every log line and the MARK line show it
// without them.
#include <cstring>

#include "support/clog.h"
#include "support/portable.h"

clog_url_shown clog_url_parts(const char *url) {
  // Without a scheme the library takes the URL as http and its authority
  // starts at once ("user:password@host/"); a "://" further on is not one.
  const char *authority = url;
  size_t scheme = strspn(url, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme > 0 && strncmp(url + scheme, "://", 3) == 0) authority = url + scheme + 3;
  size_t length = strcspn(authority, "/?#");
  const void *at = memrchr(authority, '@', length);
  if (at == nullptr) return {0, url};
  return {static_cast<int>(authority - url), static_cast<const char *>(at) + 1};
}
