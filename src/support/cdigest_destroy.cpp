// cdigest_destroy - release a SHA-256 digest and clear the pointer
#include <cstdlib>

#include "support/cdigest.h"

#include <openssl/evp.h>

void cdigest_destroy(cdigest **p) {
  if (p == nullptr || *p == nullptr) return;
  cdigest *digest = *p;
  *p = nullptr;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(digest->context));
  free(digest);
}
