// oauth2.h - bearer tokens for mailbox logins (XOAUTH2, OAUTHBEARER): the
// settings of a mailbox's token endpoint, the endpoint's client, the kept
// refresh token and the access-token cache (private to src/driver).
//
// A mailbox gets its access token from its token endpoint (RFC 6749) with
// the client-credentials grant or the refresh-token grant. A refresh reply
// that carries a new refresh token replaces refresh_token_file atomically
// (a new file made exclusively beside it, mode 0600, fsync, rename, fsync of
// the folder) before its access token is used: a run killed at any moment
// leaves the old token or the new one, never neither. The access token is
// cached in tmp_dir (mode 0600, written the same way) and used until
// kExpiryMargin seconds before it expires.
//
// Secrets (client secret, refresh and access tokens) never reach the log at
// any level, and every copy of them is wiped before its memory is released.
#pragma once

#include <cstdint>
#include <string>

#include "support/raii.h"

struct clog_info;
struct run_config;
struct spool;
struct xml_node;

// Seconds before its expiry that a cached access token is no longer used.
inline constexpr int64_t kOauth2ExpiryMargin = 60;

enum class oauth2_grant : uint8_t { client_credentials, refresh_token };

// A text whose bytes are wiped when it is released or replaced.
struct oauth2_secret {
  std::string text;
  oauth2_secret() = default;
  oauth2_secret(const oauth2_secret &) = delete;
  oauth2_secret &operator=(const oauth2_secret &) = delete;
  ~oauth2_secret() { wipe(); }
  void wipe();
  void assign(const char *bytes, size_t size);
};

// One mailbox's token endpoint, as its `oauth2` element gives it.
struct oauth2_settings {
  std::string mailbox;  // "user@host:port", for log lines
  std::string token_url;
  std::string authorize_url;  // for torvane-oauth2 authorize only
  std::string client_id;
  oauth2_secret client_secret;  // from client_secret or client_secret_file; may be empty
  std::string scope;
  oauth2_grant grant = oauth2_grant::client_credentials;
  std::string refresh_token_file;  // the refresh-token grant's file
  std::string cache_path;          // the access-token cache in tmp_dir
};

// Reads the `oauth2` element below the mailbox `entry` (pop3) of `mailbox`
// (user@host:port) into a new record, its access-token cache in the spool
// `tmp` (spool_token_path). Null (logged ERROR naming the mailbox) when it
// is missing or incomplete, its token_url is neither https nor plain http to
// a loopback address, the grant is unknown, or client_secret_file cannot be
// read or is open to others.
// Release with oauth2_settings_destroy.
[[nodiscard]] oauth2_settings *oauth2_settings_read(clog_info *log, xml_node *entry,
                                                    const std::string &mailbox, const spool *tmp);

// Releases the record and sets *p to null; null p or *p is accepted.
void oauth2_settings_destroy(oauth2_settings **p);
using oauth2_settings_owner = torvane::owned<oauth2_settings, oauth2_settings_destroy>;

// Whether `host` is written as a loopback address: 127.0.0.0/8 in dotted
// decimal, ::1 (with or without brackets) or "localhost". A name that
// merely resolves to one is not.
bool oauth2_host_is_loopback(const std::string &host);

// Whether a token endpoint URL may be used: https, or http to a host written
// as a loopback address.
bool oauth2_url_allowed(const std::string &url);

// An access token from the endpoint's reply.
struct oauth2_token {
  oauth2_secret access_token;
  oauth2_secret refresh_token;  // empty when the reply carried none
  int64_t expires_at = 0;       // seconds since 1970; 0 when the reply gave no lifetime
};

// Asks the token endpoint for a new access token with the settings' grant
// (`refresh_token` for the refresh-token grant, or for the exchange of an
// authorization code: `code` with `verifier` and `redirect_uri`). 0 with
// `token` filled; -1 with `reason` saying why (the endpoint's error and
// error_description, its HTTP status, the transfer's failure, or a reply
// that is not the JSON of a token), never holding a secret.
int oauth2_token_request(clog_info *log, const run_config *config, const oauth2_settings *settings,
                         const char *refresh_token, const char *code, const char *verifier,
                         const char *redirect_uri, oauth2_token *token, std::string *reason);

// Writes `bytes` as the whole new content of `path`: a new file made
// exclusively beside it (mode 0600), fsync, rename over `path`, fsync of
// the folder. 0, or -1 with `reason` (the old file is left as it was).
int oauth2_file_replace(const std::string &path, const std::string &bytes, std::string *reason);

// Reads the whole (small) file at `path` into `out`, trailing line breaks
// removed. 0; -1 with `reason` when it cannot be read, is larger than 64
// KiB, or, with `private_only`, can be read or written by others.
int oauth2_file_read(const std::string &path, bool private_only, oauth2_secret *out,
                     std::string *reason);

// The cached access token of the settings' mailbox when it is valid for
// kOauth2ExpiryMargin seconds more at `now`: 0 with `token` and its expiry;
// -1 when there is none usable (a missing, old or unreadable cache).
int oauth2_cache_read(const oauth2_settings *settings, int64_t now, oauth2_secret *token,
                      int64_t *expires_at);

// Keeps `token` (valid until `expires_at`) as the settings' cached token.
// 0, or -1 with `reason`. Removes the cache when `token` is empty.
int oauth2_cache_write(const oauth2_settings *settings, const std::string &token,
                       int64_t expires_at, std::string *reason);

// An access token for the settings' mailbox: the cached one unless `fresh`
// or none is usable, else a new one from the endpoint (a rotated refresh
// token saved first), cached. 0 with `token`; -1 with `reason` (logged by
// the caller). *fetched tells whether the token is new from the endpoint.
int oauth2_access_token(clog_info *log, const run_config *config, const oauth2_settings *settings,
                        bool fresh, oauth2_secret *token, bool *fetched, std::string *reason);
