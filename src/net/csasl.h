// csasl.h - the client side of the SASL mechanisms that carry an OAuth2
// bearer token: XOAUTH2 and OAUTHBEARER (RFC 7628). Mail clients of any
// protocol (POP3 AUTH, IMAP AUTHENTICATE) send what these build.
//
// XOAUTH2's response is "user=U^Aauth=Bearer T^A^A"; OAUTHBEARER's is the
// GS2 header "n,a=U," and then "^Ahost=H^Aport=P^Aauth=Bearer T^A^A", with
// ',' and '=' of the name written =2C and =3D. A server that refuses the
// token sends a challenge; the exchange ends with what
// csasl_bearer_abort gives. Every buffer that held a token is wiped before
// it is released; nothing here logs.
#pragma once

#include <cstdint>

enum csasl_mech {
  CSASL_XOAUTH2 = 1,
  CSASL_OAUTHBEARER = 2,
};

// The mechanism's name as it goes on the wire ("XOAUTH2", "OAUTHBEARER").
const char *csasl_mech_name(int mech);

// Whether `user` and `token` can be carried by a response: a user name of
// at least one byte without ^A, CR or LF, and a token of RFC 6750's
// b64token characters (letters, digits, "-._~+/", then '=' padding only).
bool csasl_bearer_usable(const char *user, const char *token);

// The base64 response of `mech` for `user` with `token` (`host` and `port`
// go into an OAUTHBEARER response), in a new NUL-terminated text; *length
// gets its length. Null for an unknown mechanism, an argument that
// csasl_bearer_usable refuses, or exhausted memory. Release with
// csasl_response_destroy, which wipes it.
[[nodiscard]] char *csasl_bearer_response(int mech, const char *user, const char *host,
                                          uint16_t port, const char *token, int *length);

// Wipes and releases a response of csasl_bearer_response; sets *response
// to null. Accepts null.
void csasl_response_destroy(char **response, int length);

// What ends the exchange after a refusal's challenge: "" for XOAUTH2 (an
// empty response), "AQ==" (the byte 0x01) for OAUTHBEARER.
const char *csasl_bearer_abort(int mech);

// Base64 of `size` bytes (RFC 4648, padded) into `out`, which holds at
// least 4 * ((size + 2) / 3) + 1 bytes; the length written (NUL not
// counted).
int csasl_base64_encode(const unsigned char *bytes, int size, char *out);
