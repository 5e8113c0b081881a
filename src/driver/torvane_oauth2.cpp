// torvane-oauth2 - get the first refresh token of an OAuth2 mailbox, and
// show when its access token expires
//
//   torvane-oauth2 authorize CONFIG.xml MAILBOX [LEVEL]
//   torvane-oauth2 token CONFIG.xml MAILBOX [LEVEL]
//
// MAILBOX is user@host (or user@host:port) as a pop3 entry of the
// configuration names it. `authorize` runs the authorization-code flow with
// PKCE (RFC 7636, S256) and a loopback redirect (RFC 8252): it prints the
// URL to open in a browser, waits on 127.0.0.1 for the browser's redirect,
// checks its state, exchanges the code at the token endpoint and writes the
// refresh token to refresh_token_file (atomically, mode 0600). `token`
// gets an access token as a collection run would (the cached one, or a new
// one) and prints when it expires. Neither ever prints or logs a token or
// the client secret. Log lines go to standard error from LEVEL (default
// warn) up.
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "driver/driver.h"
#include "driver/oauth2.h"
#include "spool/spool.h"
#include "support/cdigest.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/raii.h"
#include "xml/cxml.h"

namespace {

// Seconds `authorize` waits for the browser's redirect.
constexpr int kRedirectWait = 300;
// Longest request line of the redirect read.
constexpr size_t kLongestRequest = 16384;

// The caller chooses the stream: stdout for --help, which exits with TORVANE_EX_OK, and stderr for
// a wrong command line, which exits with TORVANE_EX_USAGE.
void usage(FILE *out) {
  fprintf(out,
          "Usage: torvane-oauth2 authorize CONFIG.xml MAILBOX [LEVEL]\n"
          "       torvane-oauth2 token CONFIG.xml MAILBOX [LEVEL]\n"
          "       torvane-oauth2 --help | --version\n"
          "  MAILBOX   user@host (or user@host:port) of a pop3 entry with an oauth2 element\n"
          "  authorize prints the URL to open in a browser, waits on 127.0.0.1 for the\n"
          "            redirect and writes the entry's refresh_token_file\n"
          "  token     prints when the mailbox's access token expires (never the token)\n"
          "  LEVEL     log level of the lines on standard error (default warn)\n");
}

// base64url without padding (RFC 4648 section 5).
std::string base64url(const unsigned char *bytes, size_t size) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Three bytes make four digits; a last group of one or two bytes makes two or three, its missing
  // bytes taken as zero bits. The single byte 0xFF gives group 0xFF0000, so digits 63 and 48,
  // "_w". A 32-byte digest gives 43 characters.
  for (size_t i = 0; i < size; i += 3) {
    const unsigned group = (unsigned{bytes[i]} << 16) |
                           (i + 1 < size ? unsigned{bytes[i + 1]} << 8 : 0U) |
                           (i + 2 < size ? unsigned{bytes[i + 2]} : 0U);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    if (i + 1 < size) out += digits[(group >> 6) & 63];
    if (i + 2 < size) out += digits[group & 63];
  }
  return out;
}

// Fills *out with the base64url text of `bytes` random bytes, at most 64, the size of the buffer.
// A short read counts as a failure, and *out is then left untouched.
bool random_text(size_t bytes, std::string *out) {
  unsigned char buffer[64];
  if (bytes > sizeof buffer || getrandom(buffer, bytes, 0) != static_cast<ssize_t>(bytes))
    return false;
  *out = base64url(buffer, bytes);
  return true;
}

// Percent-encodes a value for a query string; letters, digits and "-._~" stay as they are, so
// "a@b" becomes "a%40b". Text in UTF-8 is encoded byte by byte.
std::string url_encoded(const std::string &text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so that isalnum gets a valid argument and
  // c >> 4 stays within the 16 hex digits.
  for (unsigned char c : text) {
    if (isalnum(c) != 0 || strchr("-._~", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A '%' without two hex digits after it is copied
// as it stands, which also means std::stoi only ever sees two hex digits and cannot throw.
std::string url_decoded(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && isxdigit(text[i + 1]) != 0 &&
               isxdigit(text[i + 2]) != 0) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `name` in a query string, decoded; "" when absent.
std::string query_value(const std::string &query, const char *name) {
  // The "=" belongs to the key so that "error" does not match "error_description=...".
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  // Compares only at the start of each parameter, and the first match wins. For "state" in
  // "code=abc&state=xyz" the first parameter ends at 8, the second starts at 9 and gives "xyz".
  // Decoding comes after the split, so an encoded '&' in a value does not cut it short.
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    if (query.compare(at, key.size(), key) == 0)
      return url_decoded(query.substr(at + key.size(), end - at - key.size()));
    // After the last parameter `end` is the size of the query, so `at` goes one past it and the
    // loop stops; compare would throw for such a position.
    at = end + 1;
  }
  return "";
}

// The `value` of pop3/<name> below `entry`, or "".
std::string entry_text(clog_info *log, xml_node *entry, const char *name) {
  xml_node *node = cxml_node_get(log, entry, "pop3", name, static_cast<const char *>(nullptr));
  const char *value = node != nullptr ? cxml_node_getattribute(log, node, "value") : nullptr;
  return value != nullptr ? value : "";
}

// The pop3 entry of `wanted` (user@host or user@host:port) and its name as
// the collection logs it (user@host:port); null when there is none.
xml_node *find_mailbox(clog_info *log, xml_node *root, const std::string &wanted,
                       std::string *name) {
  // Starts the walk over the children of `root` that the cxml_node_next calls below carry on. The
  // entry returned is a node of the tree, so the document has to outlive its use.
  cxml_node_iterate(log, root);
  while (xml_node *entry = cxml_node_next(log, root, "pop3")) {
    const std::string user = entry_text(log, entry, "user");
    const std::string host = entry_text(log, entry, "host");
    const std::string port_text = entry_text(log, entry, "port");
    // A port given in the entry wins; without one it is 995 for tls "pop3s" and 110 for anything
    // else, so a full name always carries a port.
    const int port = !port_text.empty() ? static_cast<uint16_t>(config_integer(port_text.c_str()))
                     : entry_text(log, entry, "tls") == "pop3s" ? 995
                                                                : 110;
    const std::string full = user + "@" + host + ":" + std::to_string(port);
    // The comparison is exact, case included. When two entries share user and host, the short form
    // finds the first in document order, and only the form with the port reaches the other.
    if (wanted == user + "@" + host || wanted == full) {
      *name = full;
      return entry;
    }
  }
  return nullptr;
}

// Waits for the browser's request on `listener` and answers it. The query
// of a request for the redirect path (one holding code, or error); "" when
// none came in time.
std::string wait_for_redirect(int listener) {
  const time_t deadline = time(nullptr) + kRedirectWait;
  // The poll below waits at most one second, so an idle wait soon notices both the deadline and a
  // set g_cfile_stop. A timeout or an interrupted poll just comes back to this test.
  while (time(nullptr) < deadline && g_cfile_stop == 0) {
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    const int peer = accept(listener, nullptr, nullptr);
    if (peer < 0) continue;
    // Closes the connection at the end of each turn of the loop, whether the request was answered
    // with 404 or the function returns its query.
    torvane::scope_exit closer([peer] { close(peer); });
    std::string request;
    char buffer[2048];
    // A request may arrive in pieces, so reading goes on to the blank line that ends the headers.
    // It also ends at the size limit, after five seconds without data, or when the peer closes;
    // what has come by then is still examined.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < kLongestRequest) {
      pollfd more{peer, POLLIN, 0};
      if (poll(&more, 1, 5000) <= 0) break;
      const ssize_t got = read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    // "GET /?code=...&state=... HTTP/1.1"
    const size_t line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    const size_t path_start = line.find(' ');
    // When the line has no space, path_start is npos and path_start + 1 wraps to 0; this search
    // then fails too and the target stays empty.
    const size_t path_end = line.find(' ', path_start + 1);
    const std::string target = path_start != std::string::npos && path_end != std::string::npos
                                   ? line.substr(path_start + 1, path_end - path_start - 1)
                                   : "";
    const size_t mark = target.find('?');
    const std::string query = mark != std::string::npos ? target.substr(mark + 1) : "";
    // Browsers also ask for things like /favicon.ico; those get the 404 and the wait goes on. "GET
    // /?code=abc&state=xyz HTTP/1.1" has target "/?code=abc&state=xyz" and is accepted. The state
    // is not compared here, that is left to authorize.
    const bool answer =
        line.compare(0, 4, "GET ") == 0 && target.compare(0, 2, "/?") == 0 &&
        (!query_value(query, "code").empty() || !query_value(query, "error").empty());
    // The 200 reply has no Content-Length, so the closing of the connection marks the end of its
    // text.
    const char *reply =
        answer ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                 "torvane-oauth2 has the answer; you may close this window.\r\n"
               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(peer, reply, strlen(reply));
    if (answer) return query;
  }
  return "";
}

// Runs the whole flow in one process, because the verifier, the state and the listening port exist
// only in this call. The listener is open before the URL is printed, so the browser cannot arrive
// too early. Returns an exit status; refresh_token_file is replaced only after every check has
// passed.
int authorize(clog_info *log, const run_config *config, const oauth2_settings *settings,
              const std::string &user) {
  if (settings->grant != oauth2_grant::refresh_token || settings->authorize_url.empty()) {
    fprintf(stderr,
            "torvane-oauth2: %s: authorize needs grant refresh_token, refresh_token_file and "
            "authorize_url in its oauth2 element\n",
            settings->mailbox.c_str());
    return TORVANE_EX_USAGE;
  }
  std::string verifier, state;
  // 48 bytes make a verifier of 64 characters, within the 43 to 128 that RFC 7636 allows, and 24
  // bytes make a state of 32. The base64url digits need no encoding in a URL.
  if (!random_text(48, &verifier) || !random_text(24, &state)) {
    fprintf(stderr, "torvane-oauth2: no random bytes: %s\n", strerror(errno));
    return TORVANE_EX_SOFTWARE;
  }
  unsigned char digest[CDIGEST_SHA256_SIZE];
  cdigest_owner sha(cdigest_new());
  // The challenge is the hash of the verifier's text, not of the 48 random bytes behind it, since
  // the token endpoint hashes the text it is sent.
  if (sha == nullptr || cdigest_update(sha.get(), verifier.data(), verifier.size()) != 0 ||
      cdigest_final(sha.get(), digest) != 0) {
    fprintf(stderr, "torvane-oauth2: SHA-256 is not available\n");
    return TORVANE_EX_SOFTWARE;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  torvane::scope_exit close_listener([listener] {
    if (listener >= 0) close(listener);
  });
  // The port stays 0, so the system picks a free one at bind; getsockname then writes the chosen
  // port back into `address` for the redirect URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    fprintf(stderr, "torvane-oauth2: cannot listen on 127.0.0.1: %s\n", strerror(errno));
    return TORVANE_EX_SOFTWARE;
  }
  // The same string goes into the authorization URL and later into the token request; OAuth2
  // requires the two to be identical.
  const std::string redirect = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // An authorize_url that already has a query is extended with '&' instead of starting a second
  // one with '?'.
  const char joiner = settings->authorize_url.find('?') == std::string::npos ? '?' : '&';
  const std::string url =
      settings->authorize_url + joiner +
      "response_type=code&client_id=" + url_encoded(settings->client_id) +
      "&redirect_uri=" + url_encoded(redirect) + "&scope=" + url_encoded(settings->scope) +
      "&code_challenge=" + base64url(digest, sizeof digest) +
      "&code_challenge_method=S256&state=" + state + "&login_hint=" + url_encoded(user) +
      "&access_type=offline&prompt=consent";
  printf("Open this URL in a browser and sign in as %s:\n\n%s\n\nWaiting for the redirect on %s\n",
         user.c_str(), url.c_str(), redirect.c_str());
  // Without the flush the URL could sit in the buffer of a piped stdout while the program waits
  // for a browser nobody was told to open.
  fflush(stdout);
  const std::string query = wait_for_redirect(listener);
  if (query.empty()) {
    fprintf(stderr, "torvane-oauth2: no redirect came within %d seconds\n", kRedirectWait);
    return TORVANE_EX_TEMPFAIL;
  }
  // Compared before the error or the code is looked at, so nothing from a redirect that does not
  // belong to this run is used. A missing state reads as "" and fails as well.
  if (query_value(query, "state") != state) {
    fprintf(stderr, "torvane-oauth2: the redirect's state does not match: not used\n");
    return TORVANE_EX_SOFTWARE;
  }
  const std::string error = query_value(query, "error");
  if (!error.empty()) {
    fprintf(stderr, "torvane-oauth2: the authorization was refused: %s %s\n", error.c_str(),
            query_value(query, "error_description").c_str());
    return TORVANE_EX_SOFTWARE;
  }
  oauth2_secret code;
  const std::string code_text = query_value(query, "code");
  code.assign(code_text.data(), code_text.size());
  oauth2_token token;
  std::string reason;
  // The verifier itself leaves the program only here; the URL carried just its hash. That lets the
  // endpoint tie the code to the program that asked for it.
  if (oauth2_token_request(log, config, settings, nullptr, code.text.c_str(), verifier.c_str(),
                           redirect.c_str(), &token, &reason) != 0) {
    fprintf(stderr, "torvane-oauth2: %s: %s\n", settings->mailbox.c_str(), reason.c_str());
    return TORVANE_EX_SOFTWARE;
  }
  // A token request can succeed without giving a refresh token. Stopping here keeps an existing
  // refresh_token_file as it was.
  if (token.refresh_token.text.empty()) {
    fprintf(stderr, "torvane-oauth2: %s: the token endpoint gave no refresh token\n",
            settings->mailbox.c_str());
    return TORVANE_EX_SOFTWARE;
  }
  oauth2_secret line;
  // Room for the token and its newline is made first, so that appending does not move the text and
  // leave a copy of the token in freed memory.
  line.text.reserve(token.refresh_token.text.size() + 1);
  line.text = token.refresh_token.text;
  line.text += '\n';
  if (oauth2_file_replace(settings->refresh_token_file, line.text, &reason) != 0) {
    fprintf(stderr, "torvane-oauth2: %s %s\n", settings->refresh_token_file.c_str(),
            reason.c_str());
    return TORVANE_EX_SOFTWARE;
  }
  // An access token is cached only with a known expiry. A failed write is ignored, because the
  // refresh token is already stored and can get another access token.
  if (token.expires_at > 0)
    (void)oauth2_cache_write(settings, token.access_token.text, token.expires_at, &reason);
  printf("The refresh token of %s is in %s.\n", settings->mailbox.c_str(),
         settings->refresh_token_file.c_str());
  return TORVANE_EX_OK;
}

// Gets the token first and then looks up its expiry in the cache, since oauth2_access_token
// reports only the token and whether it was fetched. The token itself is not printed.
int show_token(clog_info *log, const run_config *config, const oauth2_settings *settings) {
  oauth2_secret token;
  bool fetched = false;
  std::string reason;
  if (oauth2_access_token(log, config, settings, false, &token, &fetched, &reason) != 0) {
    fprintf(stderr, "torvane-oauth2: %s: no access token: %s\n", settings->mailbox.c_str(),
            reason.c_str());
    return TORVANE_EX_SOFTWARE;
  }
  const int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t expires_at = 0;
  oauth2_secret cached;
  // The texts are compared so that the expiry printed belongs to the token just obtained and not
  // to another one in the cache. A token that is not found there is still a success, only without
  // a time to show.
  if (oauth2_cache_read(settings, now, &cached, &expires_at) != 0 || cached.text != token.text) {
    printf("%s: %s access token without a lifetime (not cached)\n", settings->mailbox.c_str(),
           fetched ? "a new" : "an");
    return TORVANE_EX_OK;
  }
  char when[64];
  const time_t at = static_cast<time_t>(expires_at);
  tm parts{};
  // Broken down as UTC to agree with the "UTC" in the format. With now 1000 and expires_at 4600
  // the line says 01:16:40 on 1970-01-01 and 3600 seconds.
  gmtime_r(&at, &parts);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &parts);
  printf("%s: the %s access token expires at %s (in %lld seconds)\n", settings->mailbox.c_str(),
         fetched ? "new" : "cached", when, static_cast<long long>(expires_at - now));
  return TORVANE_EX_OK;
}

}  // namespace

// Both commands share the way through configuration, mailbox entry and oauth2 settings, and part
// only at the last statement. The owners are declared in order of dependence and released in
// reverse, so the log outlives everything that was given it.
int main(int argc, char **argv) {
  // Has to come before anything opens a file or socket, which could otherwise land on descriptor
  // 0, 1 or 2 and be taken for a standard stream.
  if (cfile_std_reserve() != 0) {
    perror("torvane-oauth2: /dev/null");
    return TORVANE_EX_SOFTWARE;
  }
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return TORVANE_EX_OK;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("torvane-oauth2 %s\n", TORVANE_VERSION);
    return TORVANE_EX_OK;
  }
  if ((argc != 4 && argc != 5) ||
      (strcmp(argv[1], "authorize") != 0 && strcmp(argv[1], "token") != 0)) {
    usage(stderr);
    return TORVANE_EX_USAGE;
  }
  const char *level = argc == 5 ? argv[4] : "warn";
  clog_owner log(clog_open(nullptr, 0, clog_stderr, clog_getlevel(level)));
  if (log == nullptr) {
    fprintf(stderr, "torvane-oauth2: out of memory\n");
    return TORVANE_EX_SOFTWARE;
  }
  cxml_root_owner doc(cxml_root_new(log.get()));
  // Here 0 means failure, unlike config_read below, where 0 is success.
  if (doc == nullptr || cxml_read_file(log.get(), doc.get(), argv[2]) == 0) {
    fprintf(stderr, "torvane-oauth2: cannot read the configuration %s\n", argv[2]);
    return TORVANE_EX_SOFTWARE;
  }
  run_config config{};
  // Set up before config_read, so that whatever a failing read has already filled in is released
  // too; the {} above gives config_release defined values in any case.
  torvane::scope_exit release_settings([&config] { config_release(&config); });
  if (config_read(log.get(), doc->root, &config) != 0) return TORVANE_EX_SOFTWARE;
  // Set after config_read so that the level of the command line, or its default "warn", replaces
  // one taken from the configuration.
  config.log_level = clog_getlevel(level);
  std::string name;
  xml_node *entry = find_mailbox(log.get(), doc->root, argv[3], &name);
  if (entry == nullptr) {
    fprintf(stderr, "torvane-oauth2: no pop3 entry for %s in %s\n", argv[3], argv[2]);
    return TORVANE_EX_USAGE;
  }
  oauth2_settings_owner settings(oauth2_settings_read(log.get(), entry, name, config.tmp));
  if (settings == nullptr) {
    fprintf(stderr, "torvane-oauth2: the oauth2 settings of %s are not usable (see above)\n",
            name.c_str());
    return TORVANE_EX_USAGE;
  }
  // The last '@' separates user and host, as a user name may contain one itself: "a@b@c:995" gives
  // the user "a@b".
  const std::string user = name.substr(0, name.rfind('@'));
  return strcmp(argv[1], "authorize") == 0 ? authorize(log.get(), &config, settings.get(), user)
                                           : show_token(log.get(), &config, settings.get());
}
