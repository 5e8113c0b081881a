// cdigest_destroy - release a SHA-256 digest and clear the pointer
#include <cstdlib>

#include "support/cdigest.h"

#ifdef TORVANE_LIBCRYPTO
#include <openssl/evp.h>
#else
#include "support/cdigest_internal.h"
#endif

void cdigest_destroy(cdigest **p) {
  if (p == nullptr || *p == nullptr) return;
  cdigest *digest = *p;
  *p = nullptr;
#ifdef TORVANE_LIBCRYPTO
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(digest->context));
#else
  if (auto *context = static_cast<cdigest_bcrypt *>(digest->context)) {
    if (context->hash != nullptr) BCryptDestroyHash(context->hash);
    if (context->algorithm != nullptr) BCryptCloseAlgorithmProvider(context->algorithm, 0);
    free(context);
  }
#endif
  free(digest);
}
