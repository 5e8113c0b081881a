// cdigest_free - release a SHA-256 digest
#include <openssl/evp.h>

#include <cstdlib>

#include "support/cdigest.h"

void cdigest_free(cdigest *digest) {
  if (digest == nullptr) return;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(digest->context));
  free(digest);
}
