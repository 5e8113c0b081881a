// cdigest_final - finish a SHA-256 digest
#include "support/cdigest.h"

#include <openssl/evp.h>

// Checks the sticky failed flag before touching libcrypto, so a caller that ignored
// cdigest_update's results still gets no hash of partial data.
int cdigest_final(cdigest *digest, unsigned char *out) {
  if (digest == nullptr || digest->context == nullptr || out == nullptr || digest->failed != 0)
    return -1;
  auto *context = static_cast<EVP_MD_CTX *>(digest->context);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, out, &length) != 1 || length != CDIGEST_SHA256_SIZE) return -1;
  return 0;
}
