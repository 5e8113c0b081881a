// cimap_authenticate_bearer - log in with an OAuth2 bearer token
//
// The mechanism's response comes from csasl (the one builder every mail
// client of this module sends) and goes through cimap_authenticate. A user
// name or token that could end a field of the response early is refused
// before anything is sent; the response is wiped when it is released.
#include "net/cimap_internal.h"
#include "net/csasl.h"
#include "support/clog.h"

int cimap_authenticate_bearer(clog_info *log, cimap *imap, int mech, const char *user,
                              const char *token) {
  const int sasl = mech == CIMAP_AUTH_XOAUTH2       ? CSASL_XOAUTH2
                   : mech == CIMAP_AUTH_OAUTHBEARER ? CSASL_OAUTHBEARER
                                                    : 0;
  int length = 0;
  char *response = sasl != 0 && user != nullptr && token != nullptr
                       ? csasl_bearer_response(sasl, user, imap->host, imap->port, token, &length)
                       : nullptr;
  if (response == nullptr) {
    clog(log, CLOG_ERROR, "cimap_authenticate_bearer(): a bad user name, token or mechanism");
    cimap_fail(imap, "a bad user name, token or mechanism");
    return -1;
  }
  const int result = cimap_authenticate(log, imap, csasl_mech_name(sasl), response);
  csasl_response_destroy(&response, length);
  return result;
}
