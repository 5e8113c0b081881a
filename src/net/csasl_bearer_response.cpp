// csasl_bearer_response, csasl_response_destroy - the base64 response of a
// bearer-token mechanism
//
// The raw response is built in a buffer sized once (so no reallocation
// leaves a copy of the token behind), encoded into a second one, and both
// are wiped: the caller holds only the encoded text, which it releases with
// csasl_response_destroy.
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/csasl.h"
#include "support/portable.h"

namespace {

// Appends `length` bytes at `at` when they fit in `capacity`.
bool put(char *buffer, int capacity, int *at, const char *text, int length) {
  if (*at + length > capacity) return false;
  memcpy(buffer + *at, text, static_cast<size_t>(length));
  *at += length;
  return true;
}

bool put(char *buffer, int capacity, int *at, const char *text) {
  return put(buffer, capacity, at, text, static_cast<int>(strlen(text)));
}

}  // namespace

char *csasl_bearer_response(int mech, const char *user, const char *host, uint16_t port,
                            const char *token, int *length) {
  if ((mech != CSASL_XOAUTH2 && mech != CSASL_OAUTHBEARER) || host == nullptr ||
      !csasl_bearer_usable(user, token))
    return nullptr;
  const size_t sizes = 3 * strlen(user) + strlen(token) + strlen(host) + 64;
  if (sizes > 1 << 20) return nullptr;  // no token is anywhere near this long
  const int capacity = static_cast<int>(sizes);
  auto *raw = static_cast<char *>(malloc(sizes));
  if (raw == nullptr) return nullptr;
  int at = 0;
  bool ok = true;
  if (mech == CSASL_XOAUTH2) {
    ok = put(raw, capacity, &at, "user=") && put(raw, capacity, &at, user) &&
         put(raw, capacity, &at,
             "\x01"
             "auth=Bearer ") &&
         put(raw, capacity, &at, token) && put(raw, capacity, &at, "\x01\x01");
  } else {
    ok = put(raw, capacity, &at, "n,a=");
    for (const char *p = user; ok && *p != '\0'; ++p)
      ok = *p == ','   ? put(raw, capacity, &at, "=2C")
           : *p == '=' ? put(raw, capacity, &at, "=3D")
                       : put(raw, capacity, &at, p, 1);
    const std::string port_text = std::to_string(port);
    ok = ok &&
         put(raw, capacity, &at,
             ",\x01"
             "host=") &&
         put(raw, capacity, &at, host) &&
         put(raw, capacity, &at,
             "\x01"
             "port=") &&
         put(raw, capacity, &at, port_text.c_str()) &&
         put(raw, capacity, &at,
             "\x01"
             "auth=Bearer ") &&
         put(raw, capacity, &at, token) && put(raw, capacity, &at, "\x01\x01");
  }
  char *encoded = nullptr;
  if (ok) {
    const size_t encoded_size = 4 * ((static_cast<size_t>(at) + 2) / 3) + 1;
    encoded = static_cast<char *>(malloc(encoded_size));
    if (encoded != nullptr)
      *length = csasl_base64_encode(reinterpret_cast<const unsigned char *>(raw), at, encoded);
  }
  explicit_bzero(raw, sizes);
  free(raw);
  return encoded;
}

void csasl_response_destroy(char **response, int length) {
  if (response == nullptr || *response == nullptr) return;
  if (length > 0) explicit_bzero(*response, static_cast<size_t>(length) + 1);
  free(*response);
  *response = nullptr;
}
