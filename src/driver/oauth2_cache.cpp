// oauth2_cache_read, oauth2_cache_write - the access token kept between runs
//
// One file per mailbox in tmp_dir (torvane-oauth2-<mailbox>.token, mode
// 0600), written whole by oauth2_file_replace:
//
//   torvane-oauth2-token 1
//   <expiry, seconds since 1970>
//   <token_url>
//   <client_id>
//   <scope>
//   <access token>
//
// A token is used only for the endpoint, client and scope it was got for,
// so a changed configuration never logs in with a token of the old one.
// A file of any other shape, one open to other users, or a token that
// expires within kOauth2ExpiryMargin seconds is not used.
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "driver/oauth2.h"
#include "support/cfile.h"

namespace {

constexpr std::string_view kHeader = "torvane-oauth2-token 1";

std::string identity(const oauth2_settings *settings) {
  return settings->token_url + "\n" + settings->client_id + "\n" + settings->scope + "\n";
}

}  // namespace

int oauth2_cache_read(const oauth2_settings *settings, int64_t now, oauth2_secret *token,
                      int64_t *expires_at) {
  oauth2_secret text;
  std::string reason;
  if (oauth2_file_read(settings->cache_path, true, &text, &reason) != 0) return -1;
  const std::string_view all = text.text;
  const std::string head = std::string(kHeader) + "\n";
  if (all.substr(0, head.size()) != head) return -1;
  const size_t expiry_end = all.find('\n', head.size());
  if (expiry_end == std::string_view::npos) return -1;
  const std::string expiry(all.substr(head.size(), expiry_end - head.size()));
  char *end = nullptr;
  errno = 0;
  const long long when = strtoll(expiry.c_str(), &end, 10);
  if (errno != 0 || end == expiry.c_str() || *end != '\0') return -1;
  const std::string who = identity(settings);
  if (all.substr(expiry_end + 1, who.size()) != who) return -1;
  const std::string_view value = all.substr(expiry_end + 1 + who.size());
  if (value.empty() || value.find('\n') != std::string_view::npos) return -1;
  if (when - kOauth2ExpiryMargin <= now) return -1;
  token->assign(value.data(), value.size());
  *expires_at = when;
  return 0;
}

int oauth2_cache_write(const oauth2_settings *settings, const std::string &token,
                       int64_t expires_at, std::string *reason) {
  if (token.empty()) {
    if (cfile_unlink(settings->cache_path.c_str()) != 0 && errno != ENOENT) {
      *reason = "the old cached token cannot be removed";
      return -1;
    }
    return 0;
  }
  oauth2_secret text;
  const std::string head =
      std::string(kHeader) + "\n" + std::to_string(expires_at) + "\n" + identity(settings);
  text.text.reserve(head.size() + token.size() + 1);
  text.text = head;
  text.text += token;
  return oauth2_file_replace(settings->cache_path, text.text, reason);
}
