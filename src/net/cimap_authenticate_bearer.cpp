// cimap_authenticate_bearer - log in with an OAuth2 bearer token
//
// XOAUTH2's response is "user=U^Aauth=Bearer T^A^A"; OAUTHBEARER's (RFC
// 7628) is the GS2 header "n,a=U," and then "^Ahost=H^Aport=P^Aauth=Bearer
// T^A^A", with ',' and '=' of the name written =2C and =3D. Both go base64
// encoded through cimap_authenticate. A user name or token that could end
// a field of the response early is refused before anything is sent; every
// buffer that held the token is wiped.
#include <cctype>
#include <cstring>
#include <string>

#include "net/cimap_internal.h"
#include "net/cpop3.h"
#include "support/clog.h"

// RFC 6750's b64token: what a bearer token may hold.
static bool is_token(const char *token) {
  size_t i = 0;
  while (token[i] != '\0' && (isalnum(static_cast<unsigned char>(token[i])) != 0 ||
                              strchr("-._~+/", token[i]) != nullptr))
    ++i;
  if (i == 0) return false;
  while (token[i] == '=') ++i;
  return token[i] == '\0';
}

static bool is_user(const char *user) {
  for (const char *p = user; *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n' || *p == '\x01') return false;
  return true;
}

int cimap_authenticate_bearer(clog_info *log, cimap *imap, int mech, const char *user,
                              const char *token) {
  if (user == nullptr || token == nullptr || !is_user(user) || !is_token(token) ||
      (mech != CIMAP_AUTH_XOAUTH2 && mech != CIMAP_AUTH_OAUTHBEARER)) {
    clog(log, CLOG_ERROR, "cimap_authenticate_bearer(): a bad user name, token or mechanism");
    cimap_fail(imap, "a bad user name, token or mechanism");
    return -1;
  }
  std::string response;
  if (mech == CIMAP_AUTH_XOAUTH2) {
    response.append("user=")
        .append(user)
        .append(
            "\x01"
            "auth=Bearer ")
        .append(token);
  } else {
    response.append("n,a=");
    for (const char *p = user; *p != '\0'; ++p) {
      if (*p == ',')
        response.append("=2C");
      else if (*p == '=')
        response.append("=3D");
      else
        response.push_back(*p);
    }
    response
        .append(
            ",\x01"
            "host=")
        .append(imap->host)
        .append(
            "\x01"
            "port=");
    response.append(std::to_string(imap->port))
        .append(
            "\x01"
            "auth=Bearer ")
        .append(token);
  }
  response.append("\x01\x01");
  std::string encoded(4 * ((response.size() + 2) / 3) + 1, '\0');
  const int length = cpop3_base64_encode(reinterpret_cast<const unsigned char *>(response.data()),
                                         static_cast<int>(response.size()), encoded.data());
  encoded.resize(static_cast<size_t>(length));
  cimap_wipe(&response);
  const int result = cimap_authenticate(
      log, imap, mech == CIMAP_AUTH_XOAUTH2 ? "XOAUTH2" : "OAUTHBEARER", encoded.c_str());
  cimap_wipe(&encoded);
  return result;
}
