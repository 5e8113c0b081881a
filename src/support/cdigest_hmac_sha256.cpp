// cdigest_hmac_sha256 - keyed SHA-256 signature of a byte string
//
// The one-shot HMAC() keeps no state between calls; its key schedule lives
// on libcrypto's side and is cleared there when the call returns.
#include "support/cdigest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

int cdigest_hmac_sha256(const void *key, size_t key_length, const void *bytes, size_t count,
                        unsigned char *out) {
  if (key == nullptr || out == nullptr || (bytes == nullptr && count > 0)) return -1;
  if (key_length > INT_MAX) return -1;
  static const unsigned char nothing = 0;
  unsigned int length = 0;
  const unsigned char *data = count > 0 ? static_cast<const unsigned char *>(bytes) : &nothing;
  if (HMAC(EVP_sha256(), key, static_cast<int>(key_length), data, count, out, &length) == nullptr ||
      length != CDIGEST_SHA256_SIZE)
    return -1;
  return 0;
}
