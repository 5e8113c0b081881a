// cdigest_new - start a SHA-256 digest
#include "support/cdigest.h"

#include <openssl/evp.h>

#include <cstdlib>

// Pairs a zeroed record with a libcrypto context; calloc leaves failed at 0, and a failed start
// frees both, EVP_MD_CTX_free accepting null.
cdigest *cdigest_new() {
  auto *digest = static_cast<cdigest *>(calloc(1, sizeof(cdigest)));
  if (digest == nullptr) return nullptr;
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    free(digest);
    return nullptr;
  }
  digest->context = context;
  return digest;
}
