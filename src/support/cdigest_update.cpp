// cdigest_update - add bytes to a SHA-256 digest
#include "support/cdigest.h"

#include <openssl/evp.h>

// Once failed is set, later non-empty calls skip libcrypto and return -1; an empty call still
// returns 0 and leaves the flag alone.
int cdigest_update(cdigest *digest, const void *bytes, size_t count) {
  if (digest == nullptr || digest->context == nullptr) return -1;
  if (count == 0) return 0;
  auto *context = static_cast<EVP_MD_CTX *>(digest->context);
  if (digest->failed == 0 && EVP_DigestUpdate(context, bytes, count) == 1) return 0;
  digest->failed = 1;
  return -1;
}
