// cdigest_new - start a SHA-256 digest
#include "support/cdigest.h"

#ifdef TORVANE_LIBCRYPTO
#include <openssl/evp.h>

#include <cstdlib>

// Hands out a record only once its context is ready to take bytes, and undoes the finished steps
// otherwise; calloc has already set `failed` to 0.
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
#else
#include <cstdlib>

#include "support/cdigest_internal.h"

cdigest *cdigest_new() {
  auto *digest = static_cast<cdigest *>(calloc(1, sizeof(cdigest)));
  auto *context = static_cast<cdigest_bcrypt *>(calloc(1, sizeof(cdigest_bcrypt)));
  // Order matters: both allocations are tested before context is used, and the provider is opened
  // before the hash is created from it.
  bool ready = digest != nullptr && context != nullptr &&
               BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&context->algorithm,
                                                          BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
               BCRYPT_SUCCESS(
                   BCryptCreateHash(context->algorithm, &context->hash, nullptr, 0, nullptr, 0, 0));
  if (!ready) {
    // Creating the hash is the last step, so a failure leaves no hash to destroy, at most an open
    // provider.
    if (context != nullptr && context->algorithm != nullptr)
      BCryptCloseAlgorithmProvider(context->algorithm, 0);
    free(context);
    free(digest);
    return nullptr;
  }
  digest->context = context;
  return digest;
}
#endif
