// oauth2_token_request - ask a token endpoint for an access token
//
// One POST of an application/x-www-form-urlencoded body (RFC 6749 4.4,
// 6 and 4.1.3) with the client's id and secret in the body, over the
// HTTP library the program loads, with the posts' certificate rules and
// deadlines: a connect time-out, the stall time-out, and a whole request
// bounded by kLongestRequest seconds, so that an endpoint that accepts the
// connection and never answers cannot hold the collection. A stop signal
// ends the transfer.
//
// The reply is read with nlohmann-json. A token reply is an object with a
// string access_token, a token_type of "Bearer" (any case) when it is given,
// and expires_in in seconds (a number, or a string of digits as some
// endpoints send); a refusal's error and error_description make the reason.
// The body holds the client secret and the refresh token: it is wiped once
// sent, and neither it nor the reply (which holds the new tokens) is ever
// logged; the library's debug output is not switched on for this transfer.
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "driver/curl_binding.h"
#include "driver/driver.h"
#include "driver/oauth2.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/portable.h"
#include "support/raii.h"

namespace {

// Seconds a whole token request may take.
constexpr long kLongestRequest = 120;
// A transfer slower than this for http_stall_timeout seconds has stalled.
constexpr long kStallBytesPerSecond = 10;
// Longest part of an endpoint's text quoted in a reason.
constexpr size_t kShownText = 200;

void append_encoded(oauth2_secret &out, const char *name, const std::string &value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (!out.text.empty()) out.text += '&';
  out.text += name;
  out.text += '=';
  for (unsigned char c : value) {
    if (isalnum(c) != 0 || strchr("-._~", c) != nullptr) {
      out.text += static_cast<char>(c);
    } else {
      out.text += '%';
      out.text += hex[c >> 4];
      out.text += hex[c & 15];
    }
  }
}

// An endpoint's text as it may stand in a log line: printable ASCII only,
// cut to kShownText bytes.
std::string shown(const std::string &text) {
  std::string out;
  for (unsigned char c : text.substr(0, kShownText)) out += c >= 0x20 && c < 0x7f ? char(c) : '?';
  if (text.size() > kShownText) out += "...";
  return out;
}

int stop_requested(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return g_cfile_stop != 0 ? 1 : 0;
}

void wipe_reply(cstring *reply) {
  cstring_wipe(reply);
  cstring_destroy(&reply);
}

// The bound library for this request: the run's when it is bound already,
// else bound here and released again when the request is over.
struct library {
  bool bound_here = false;
  CURL *curl = nullptr;
  bool start(clog_info *log, const run_config *config) {
    if (g_curl.dl_curl == nullptr) {
      if (http_library_bind(log, config) != 0) return false;
      bound_here = true;
      if (g_curl.dl_curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
    }
    curl = g_curl.dl_curl_easy_init();
    return curl != nullptr;
  }
  ~library() {
    if (curl != nullptr) g_curl.dl_curl_easy_cleanup(curl);
    if (bound_here) http_library_destroy(nullptr);  // the handle is ours, cleaned up above
  }
};

// The seconds of expires_in, or -1 when it is missing or no count.
int64_t lifetime_of(const nlohmann::json &reply) {
  auto it = reply.find("expires_in");
  if (it == reply.end()) return 0;
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>() & 0x7fffffff);
  if (it->is_string()) {
    const std::string &text = it->get_ref<const std::string &>();
    if (!text.empty() && text.size() < 12 &&
        text.find_first_not_of("0123456789") == std::string::npos)
      return std::stoll(text);
  }
  return -1;
}

}  // namespace

int oauth2_token_request(clog_info *log, const run_config *config, const oauth2_settings *settings,
                         const char *refresh_token, const char *code, const char *verifier,
                         const char *redirect_uri, oauth2_token *token, std::string *reason) {
  if (!oauth2_url_allowed(settings->token_url)) {
    *reason = "the token_url is neither https nor http to a loopback address";
    return -1;
  }
  oauth2_secret body;
  body.text.reserve(4096 + settings->client_secret.text.size() * 3 +
                    (refresh_token != nullptr ? strlen(refresh_token) * 3 : 0) +
                    (code != nullptr ? strlen(code) * 3 : 0));
  if (code != nullptr) {
    append_encoded(body, "grant_type", "authorization_code");
    append_encoded(body, "code", code);
    append_encoded(body, "code_verifier", verifier != nullptr ? verifier : "");
    append_encoded(body, "redirect_uri", redirect_uri != nullptr ? redirect_uri : "");
  } else if (settings->grant == oauth2_grant::refresh_token) {
    append_encoded(body, "grant_type", "refresh_token");
    append_encoded(body, "refresh_token", refresh_token != nullptr ? refresh_token : "");
  } else {
    append_encoded(body, "grant_type", "client_credentials");
  }
  append_encoded(body, "client_id", settings->client_id);
  if (!settings->client_secret.text.empty())
    append_encoded(body, "client_secret", settings->client_secret.text);
  if (!settings->scope.empty() && code == nullptr) append_encoded(body, "scope", settings->scope);

  library http;
  if (!http.start(log, config)) {
    *reason = "the HTTP library cannot be used";
    return -1;
  }
  torvane::owned<cstring, wipe_reply> reply(cstring_new(0));
  if (reply == nullptr) {
    *reason = "out of memory";
    return -1;
  }
  curl_slist *headers = nullptr;
  if (g_curl.dl_curl_slist_append != nullptr) {
    headers = g_curl.dl_curl_slist_append(headers, "Accept: application/json");
    if (headers != nullptr) headers = g_curl.dl_curl_slist_append(headers, "Expect:");
  }
  torvane::scope_exit free_headers([headers] {
    if (headers != nullptr && g_curl.dl_curl_slist_free_all != nullptr)
      g_curl.dl_curl_slist_free_all(headers);
  });
  char error[CURL_ERROR_SIZE] = "";
  auto setopt = g_curl.dl_curl_easy_setopt;
  CURL *curl = http.curl;
  setopt(curl, CURLOPT_URL, settings->token_url.c_str());
  setopt(curl, CURLOPT_POST, 1L);
  setopt(curl, CURLOPT_POSTFIELDS, body.text.c_str());
  setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.text.size()));
  if (headers != nullptr) setopt(curl, CURLOPT_HTTPHEADER, headers);
  setopt(curl, CURLOPT_NOSIGNAL, 1L);
  setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config->http_connect_timeout));
  setopt(curl, CURLOPT_LOW_SPEED_LIMIT, config->http_stall_timeout > 0 ? kStallBytesPerSecond : 0L);
  setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config->http_stall_timeout));
  setopt(curl, CURLOPT_TIMEOUT, kLongestRequest);
  setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_requested);
  setopt(curl, CURLOPT_NOPROGRESS, 0L);
  setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // the secret goes to this URL alone
  setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  setopt(curl, CURLOPT_WRITEFUNCTION, curl_write);
  setopt(curl, CURLOPT_WRITEDATA, reply.get());
  setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_tls_options(log, config, curl);
  clog(log, CLOG_DEBUG, "POP3: %s: asking the token endpoint for an access token (%s)",
       settings->mailbox.c_str(),
       code != nullptr                                  ? "authorization_code"
       : settings->grant == oauth2_grant::refresh_token ? "refresh_token"
                                                        : "client_credentials");
  const CURLcode result = g_curl.dl_curl_easy_perform(curl);
  body.wipe();
  long status = 0;
  if (g_curl.dl_curl_easy_getinfo != nullptr)
    g_curl.dl_curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK) {
    const char *text = error[0] != '\0' ? error
                       : g_curl.dl_curl_easy_strerror != nullptr
                           ? g_curl.dl_curl_easy_strerror(result)
                           : "transfer failed";
    *reason = g_cfile_stop != 0 ? std::string("stopped by a signal")
                                : "the token endpoint cannot be reached: " + shown(text);
    return -1;
  }
  const std::string status_text = status != 0 ? "HTTP " + std::to_string(status) : "no HTTP status";
  nlohmann::json parsed =
      nlohmann::json::parse(reply->buffer, reply->buffer + reply->length, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    *reason = "the token endpoint's reply (" + status_text + ") is not a JSON object";
    return -1;
  }
  auto text_of = [&parsed](const char *name) -> std::string {
    auto it = parsed.find(name);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (parsed.contains("error") || (status != 0 && status != 200)) {
    const std::string code_text = text_of("error");
    const std::string description = text_of("error_description");
    *reason = "the token endpoint refused (" + status_text +
              "): " + (code_text.empty() ? std::string("no error given") : shown(code_text)) +
              (description.empty() ? "" : ": " + shown(description));
    return -1;
  }
  auto access = parsed.find("access_token");
  if (access == parsed.end() || !access->is_string() ||
      access->get_ref<const std::string &>().empty()) {
    *reason = "the token endpoint's reply (" + status_text + ") holds no access_token";
    return -1;
  }
  const std::string type = text_of("token_type");
  if (parsed.contains("token_type") && strcasecmp(type.c_str(), "bearer") != 0) {
    *reason = "the token endpoint's token_type is \"" + shown(type) + "\", not Bearer";
    return -1;
  }
  const int64_t lifetime = lifetime_of(parsed);
  if (lifetime < 0) {
    *reason = "the token endpoint's expires_in is not a number of seconds";
    return -1;
  }
  std::string &access_text = access->get_ref<std::string &>();
  token->access_token.assign(access_text.data(), access_text.size());
  explicit_bzero(access_text.data(), access_text.size());
  auto refresh = parsed.find("refresh_token");
  if (refresh != parsed.end() && refresh->is_string()) {
    std::string &refresh_text = refresh->get_ref<std::string &>();
    token->refresh_token.assign(refresh_text.data(), refresh_text.size());
    explicit_bzero(refresh_text.data(), refresh_text.size());
  }
  token->expires_at = lifetime > 0 ? static_cast<int64_t>(time(nullptr)) + lifetime : 0;
  return 0;
}
