// oauth2_settings - a mailbox's token endpoint settings, read from its
// `oauth2` element; the rules for where tokens may travel
//
// Every setting is an element with a `value` attribute below `oauth2`:
// token_url, client_id, client_secret or client_secret_file, scope, grant
// (client_credentials or refresh_token), refresh_token_file, and for
// torvane-oauth2 authorize the authorize_url. A client secret read from a
// file must not be open to other users, as the secret itself would be. The
// token endpoint gets the client secret and refresh token: it must be
// https, or plain http to an address of this host written as such (a name
// that merely resolves to one could be made to resolve elsewhere).
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "driver/oauth2.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/portable.h"
#include "xml/cxml.h"

void oauth2_secret::wipe() {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

void oauth2_secret::assign(const char *bytes, size_t size) {
  wipe();
  text.shrink_to_fit();  // the new bytes go into a buffer of their own
  text.assign(bytes, size);
}

namespace {

// The name of the mailbox entry's element ("pop3"; the settings read the
// same below any kind of mailbox entry).
const char *entry_name(const xml_node *entry) {
  return entry->name != nullptr && entry->name->buffer != nullptr ? entry->name->buffer : "";
}

// The `value` of <entry>/oauth2/<name> below `entry`, or null.
const char *oauth2_value(clog_info *log, xml_node *entry, const char *name) {
  xml_node *node = cxml_node_get(log, entry, entry_name(entry), "oauth2", name,
                                 static_cast<const char *>(nullptr));
  return node != nullptr ? cxml_node_getattribute(log, node, "value") : nullptr;
}

}  // namespace

bool oauth2_host_is_loopback(const std::string &host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr address{};
  // Dotted decimal only: inet_pton takes no octal, hex or shortened forms.
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool oauth2_url_allowed(const std::string &url) {
  auto starts = [&url](const char *prefix) {
    const size_t n = strlen(prefix);
    if (url.size() <= n) return false;
    for (size_t i = 0; i < n; ++i)
      if (tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  if (starts("https://")) return true;
  if (!starts("http://")) return false;
  // The authority: up to the first '/', '?' or '#'; no user part allowed.
  const std::string rest = url.substr(7);
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    const size_t end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return oauth2_host_is_loopback(host);
}

void oauth2_settings_destroy(oauth2_settings **p) {
  if (p == nullptr) return;
  delete *p;
  *p = nullptr;
}

oauth2_settings *oauth2_settings_read(clog_info *log, xml_node *entry, const std::string &mailbox,
                                      const spool *tmp) {
  if (cxml_node_get(log, entry, entry_name(entry), "oauth2", static_cast<const char *>(nullptr)) ==
      nullptr) {
    clog(log, CLOG_ERROR, "POP3: %s: auth with a token needs an oauth2 element, skipping the entry",
         mailbox.c_str());
    return nullptr;
  }
  std::unique_ptr<oauth2_settings> settings(new (std::nothrow) oauth2_settings);
  if (settings == nullptr) return nullptr;
  settings->mailbox = mailbox;
  auto text = [&](const char *name) {
    const char *value = oauth2_value(log, entry, name);
    return std::string(value != nullptr ? value : "");
  };
  settings->token_url = text("token_url");
  settings->authorize_url = text("authorize_url");
  settings->client_id = text("client_id");
  settings->scope = text("scope");
  settings->refresh_token_file = text("refresh_token_file");
  const std::string grant = text("grant");
  if (settings->token_url.empty() || settings->client_id.empty()) {
    clog(log, CLOG_ERROR, "POP3: %s: oauth2 needs token_url and client_id, skipping the entry",
         mailbox.c_str());
    return nullptr;
  }
  if (!oauth2_url_allowed(settings->token_url)) {
    clog(log, CLOG_ERROR,
         "POP3: %s: oauth2 token_url must be https (plain http only to 127.0.0.1, ::1 or "
         "localhost), skipping the entry",
         mailbox.c_str());
    return nullptr;
  }
  if (grant == "client_credentials" || grant.empty()) {
    settings->grant = oauth2_grant::client_credentials;
  } else if (grant == "refresh_token") {
    settings->grant = oauth2_grant::refresh_token;
    if (settings->refresh_token_file.empty()) {
      clog(log, CLOG_ERROR,
           "POP3: %s: oauth2 grant refresh_token needs refresh_token_file, skipping the entry",
           mailbox.c_str());
      return nullptr;
    }
  } else {
    clog(log, CLOG_ERROR,
         "POP3: %s: oauth2 grant \"%.40s\" is neither client_credentials nor refresh_token, "
         "skipping the entry",
         mailbox.c_str(), grant.c_str());
    return nullptr;
  }
  if (const char *secret = oauth2_value(log, entry, "client_secret")) {
    settings->client_secret.assign(secret, strlen(secret));
  } else if (const char *file = oauth2_value(log, entry, "client_secret_file")) {
    std::string reason;
    if (oauth2_file_read(file, true, &settings->client_secret, &reason) != 0) {
      clog(log, CLOG_ERROR, "POP3: %s: oauth2 client_secret_file %s: %s, skipping the entry",
           mailbox.c_str(), file, reason.c_str());
      return nullptr;
    }
  }
  if (settings->grant == oauth2_grant::client_credentials && settings->client_secret.text.empty()) {
    clog(log, CLOG_ERROR,
         "POP3: %s: oauth2 grant client_credentials needs client_secret or client_secret_file, "
         "skipping the entry",
         mailbox.c_str());
    return nullptr;
  }
  settings->cache_path = spool_token_path(tmp, mailbox);
  const clog_url_shown url = clog_url_parts(settings->token_url.c_str());
  clog(log, CLOG_DEBUG, "POP3: %s: oauth2 token_url %.*s%s, grant %s, client_id %s, scope \"%s\"%s",
       mailbox.c_str(), url.prefix, settings->token_url.c_str(), url.rest,
       settings->grant == oauth2_grant::refresh_token ? "refresh_token" : "client_credentials",
       settings->client_id.c_str(), settings->scope.c_str(),
       settings->client_secret.text.empty() ? ", no client secret" : ", client secret (hidden)");
  return settings.release();
}
