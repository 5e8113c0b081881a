// config_known - the elements and attributes the configuration reader reads
//
// One row per element: where it may stand (the path of element names of its
// parent), its name, the attributes it carries and whether it may repeat.
// The configuration check and a run's warnings judge a file by this table
// together with what the readers asked for while reading it, so a setting
// a reader looks up is never called unknown. The driver's unit test runs
// every reader over a full configuration and fails for a name asked that is
// missing here, and for a row no reader asks for.

#include <cstring>
#include <iterator>

#include "driver/config_check.h"

namespace {

constexpr const char *kRoot = "configuration";
constexpr const char *kGlobal = "configuration/global";
constexpr const char *kPop3 = "configuration/pop3";
constexpr const char *kImap = "configuration/imap";
constexpr const char *kPop3Oauth2 = "configuration/pop3/oauth2";
constexpr const char *kImapOauth2 = "configuration/imap/oauth2";

constexpr config_known_element kKnown[] = {
    {kRoot, "global", "", false},
    {kRoot, "debug", "", false},
    {kRoot, "ssl", "", false},
    {kRoot, "pop3", "", true},
    {kRoot, "imap", "", true},
    {kRoot, "key", "", true},

    {kGlobal, "tmp_dir", "value", false},
    {kGlobal, "max_pop3_messages", "value", false},
    {kGlobal, "pop3_timeout", "value", false},
    {kGlobal, "imap_timeout", "value", false},
    {kGlobal, "poll_interval", "value", false},
    {kGlobal, "max_parts", "value", false},
    {kGlobal, "tempfail", "value", false},
    {kGlobal, "http_connect_timeout", "value", false},
    {kGlobal, "http_stall_timeout", "value", false},
    {kGlobal, "pop3_batch", "value", false},
    {kGlobal, "keep_days", "value", false},
    {kGlobal, "libcurl", "value", false},
    {kGlobal, "log_mode", "value", false},
    {kGlobal, "metrics_file", "value", false},
    {kGlobal, "envelope", "value", false},
    {kGlobal, "raw", "value", false},
    {kGlobal, "utf8", "value", false},
    {kGlobal, "idempotency", "value", false},
    {kGlobal, "document", "value", false},
    {kGlobal, "authserv_id", "value", true},
    {kGlobal, "spam_headers", "value", false},
    {kGlobal, "upload_names", "value", false},
    {kGlobal, "lmtp", "value", false},
    {kGlobal, "lmtp_mode", "value", false},
    {kGlobal, "lmtp_group", "value", false},
    {kGlobal, "lmtp_any_address", "value", false},
    {kGlobal, "lmtp_recipients", "value", false},
    {kGlobal, "lmtp_sessions", "value", false},
    {kGlobal, "lmtp_timeout", "value", false},
    {kGlobal, "lmtp_data_timeout", "value", false},
    {kGlobal, "lmtp_max_size", "value", false},

    {"configuration/debug", "xml", "value", false},
    {"configuration/debug", "curl", "value", false},
    {"configuration/debug", "superclean", "value", false},

    {"configuration/ssl", "cainfo", "value", false},
    {"configuration/ssl", "capath", "value", false},
    {"configuration/ssl", "verify", "value", false},

    {kPop3, "host", "value", false},
    {kPop3, "tls", "value", false},
    {kPop3, "port", "value", false},
    {kPop3, "user", "value", false},
    {kPop3, "password", "value", false},
    {kPop3, "auth", "value", false},
    {kPop3, "auth_initial_response", "value", false},
    {kPop3, "delete", "value", false},
    {kPop3, "uidl", "value", false},
    {kPop3, "max_size", "value", false},
    {kPop3, "session_timeout", "value", false},
    {kPop3, "oauth2", "", false},

    {kImap, "host", "value", false},
    {kImap, "tls", "value", false},
    {kImap, "port", "value", false},
    {kImap, "user", "value", false},
    {kImap, "password", "value", false},
    {kImap, "auth", "value", false},
    {kImap, "folder", "value", false},
    {kImap, "max_messages", "value", false},
    {kImap, "max_size", "value", false},
    {kImap, "on_success", "value", false},
    {kImap, "on_failure", "value", false},
    {kImap, "idle", "value", false},
    {kImap, "oauth2", "", false},

    // The token settings, read the same below either kind of mailbox.
    {kPop3Oauth2, "token_url", "value", false},
    {kPop3Oauth2, "authorize_url", "value", false},
    {kPop3Oauth2, "client_id", "value", false},
    {kPop3Oauth2, "client_secret", "value", false},
    {kPop3Oauth2, "client_secret_file", "value", false},
    {kPop3Oauth2, "scope", "value", false},
    {kPop3Oauth2, "grant", "value", false},
    {kPop3Oauth2, "refresh_token_file", "value", false},

    {kImapOauth2, "token_url", "value", false},
    {kImapOauth2, "authorize_url", "value", false},
    {kImapOauth2, "client_id", "value", false},
    {kImapOauth2, "client_secret", "value", false},
    {kImapOauth2, "client_secret_file", "value", false},
    {kImapOauth2, "scope", "value", false},
    {kImapOauth2, "grant", "value", false},
    {kImapOauth2, "refresh_token_file", "value", false},

    {"configuration/key", "parser", "url user password secret", false},
};

}  // namespace

const config_known_element *config_known_table(size_t *count) {
  *count = std::size(kKnown);
  return kKnown;
}

const config_known_element *config_known_find(const char *parent, const char *name) {
  for (const config_known_element &row : kKnown)
    if (strcmp(row.parent, parent) == 0 && strcmp(row.name, name) == 0) return &row;
  return nullptr;
}
