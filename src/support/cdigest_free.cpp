// cdigest_free - release a SHA-256 digest
#include "support/cdigest.h"

#ifdef TORVANE_LIBCRYPTO
#include <openssl/evp.h>

#include <cstdlib>

// Releases the library's context first, because the record holds the pointer to it;
// EVP_MD_CTX_free accepts a null context.
void cdigest_free(cdigest *digest) {
  if (digest == nullptr) return;
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(digest->context));
  free(digest);
}
#else
#include <cstdlib>

#include "support/cdigest_internal.h"

void cdigest_free(cdigest *digest) {
  if (digest == nullptr) return;
  if (auto *context = static_cast<cdigest_bcrypt *>(digest->context)) {
    // The hash goes before the provider it was created from.
    if (context->hash != nullptr) BCryptDestroyHash(context->hash);
    if (context->algorithm != nullptr) BCryptCloseAlgorithmProvider(context->algorithm, 0);
    free(context);
  }
  free(digest);
}
#endif
