// oauth2_access_token - the access token a mailbox logs in with
//
// The cached token while it is valid for a minute more; else a new one from
// the token endpoint. With the refresh-token grant the kept refresh token
// goes with the request, and a reply that carries a new one has it written
// to refresh_token_file (atomically, oauth2_file_replace) before the access
// token is cached or used: an endpoint that rotates its refresh tokens
// takes the old one back, so the new one must be safe first. A new token
// that cannot be saved is not used at all (the mailbox fails with the
// reason): using it would leave a file whose token the endpoint no longer
// takes, and the next run without a grant. A cache that cannot be written
// only costs a request next run: WARN, and the token is used.
#include <ctime>

#include "driver/oauth2.h"
#include "support/clog.h"

int oauth2_access_token(clog_info *log, const run_config *config, const oauth2_settings *settings,
                        bool fresh, oauth2_secret *token, bool *fetched, std::string *reason) {
  *fetched = false;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t expires_at = 0;
  if (!fresh && oauth2_cache_read(settings, now, token, &expires_at) == 0) {
    clog(log, CLOG_DEBUG, "POP3: %s: using the cached access token (valid for %lld more seconds)",
         settings->mailbox.c_str(), static_cast<long long>(expires_at - now));
    return 0;
  }
  oauth2_secret refresh;
  if (settings->grant == oauth2_grant::refresh_token) {
    std::string why;
    if (oauth2_file_read(settings->refresh_token_file, true, &refresh, &why) != 0 ||
        refresh.text.empty()) {
      *reason = "refresh_token_file " + settings->refresh_token_file + " " +
                (why.empty() ? std::string("is empty") : why) +
                " (torvane-oauth2 authorize writes it)";
      return -1;
    }
  }
  oauth2_token got;
  if (oauth2_token_request(log, config, settings, refresh.text.c_str(), nullptr, nullptr, nullptr,
                           &got, reason) != 0)
    return -1;
  if (settings->grant == oauth2_grant::refresh_token && !got.refresh_token.text.empty() &&
      got.refresh_token.text != refresh.text) {
    std::string why;
    oauth2_secret line;
    line.text.reserve(got.refresh_token.text.size() + 1);
    line.text = got.refresh_token.text;
    line.text += '\n';
    if (oauth2_file_replace(settings->refresh_token_file, line.text, &why) != 0) {
      *reason = "the new refresh token cannot be saved: " + settings->refresh_token_file + " " +
                why + "; the new access token is not used";
      return -1;
    }
    clog(log, CLOG_DEBUG,
         "POP3: %s: the token endpoint rotated the refresh token: %s holds the new one",
         settings->mailbox.c_str(), settings->refresh_token_file.c_str());
  }
  // Without a lifetime the token is used for this run alone.
  std::string why;
  if (got.expires_at > 0 &&
      oauth2_cache_write(settings, got.access_token.text, got.expires_at, &why) != 0)
    clog(log, CLOG_WARN, "POP3: %s: the access token cannot be cached in %s: %s",
         settings->mailbox.c_str(), settings->cache_path.c_str(), why.c_str());
  if (got.expires_at <= 0) (void)oauth2_cache_write(settings, "", 0, &why);
  clog(log, CLOG_DEBUG, "POP3: %s: new access token, %s", settings->mailbox.c_str(),
       got.expires_at > 0
           ? ("valid for " + std::to_string(got.expires_at - now) + " seconds").c_str()
           : "no lifetime given");
  token->assign(got.access_token.text.data(), got.access_token.text.size());
  *fetched = true;
  return 0;
}
