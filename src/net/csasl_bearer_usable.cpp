// csasl_bearer_usable, csasl_mech_name, csasl_bearer_abort - what a
// bearer-token response can carry, and the mechanisms' fixed texts
//
// The token goes out unchanged between field separators (^A), so only the
// characters RFC 6750 allows a bearer token pass; a user name must not hold
// a separator or a line end, which would end a field or the command early.
#include <cctype>
#include <cstring>

#include "net/csasl.h"

bool csasl_bearer_usable(const char *user, const char *token) {
  if (user == nullptr || token == nullptr || *user == '\0') return false;
  for (const char *p = user; *p != '\0'; ++p)
    if (*p == '\x01' || *p == '\r' || *p == '\n') return false;
  size_t i = 0;
  while (token[i] != '\0' && (isalnum(static_cast<unsigned char>(token[i])) != 0 ||
                              strchr("-._~+/", token[i]) != nullptr))
    ++i;
  if (i == 0) return false;
  while (token[i] == '=') ++i;
  return token[i] == '\0';
}

const char *csasl_mech_name(int mech) {
  return mech == CSASL_OAUTHBEARER ? "OAUTHBEARER" : "XOAUTH2";
}

const char *csasl_bearer_abort(int mech) { return mech == CSASL_OAUTHBEARER ? "AQ==" : ""; }
