// cdigest.h - SHA-256 digests and HMAC-SHA256 signatures.
//
// The one place that knows where the hash functions come from: OpenSSL's
// libcrypto (Debian's on Linux, the cross-built static one on Windows);
// nothing else in the support layer names a crypto library. No operation logs; failures are
// reported by the result (-1, or null).
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/raii.h"

// Bytes of a SHA-256 digest, and of its lower-case hex text with the NUL.
inline constexpr size_t CDIGEST_SHA256_SIZE = 32;
inline constexpr size_t CDIGEST_SHA256_HEX_SIZE = 2 * CDIGEST_SHA256_SIZE + 1;

// A running SHA-256 digest. `context` belongs to the crypto library.
struct cdigest {
  void *context;
  int failed;  // 1 once an update failed: cdigest_final then fails
};

// New digest, ready for cdigest_update. Null when memory is exhausted or the
// library refuses. Release with cdigest_destroy.
[[nodiscard]] cdigest *cdigest_new();

// Adds `count` bytes to the digest. Returns 0, or -1 (a null digest, or the
// library failed: the digest remembers that, so a caller that copies data
// may leave the check to cdigest_final).
int cdigest_update(cdigest *digest, const void *bytes, size_t count);

// Finishes the digest into out[CDIGEST_SHA256_SIZE]. Returns 0, or -1 (also
// after a failed update). The digest takes no more bytes afterwards.
[[nodiscard]] int cdigest_final(cdigest *digest, unsigned char *out);

// Releases the digest and sets *p to null; null p or *p is ignored.
void cdigest_destroy(cdigest **p);
using cdigest_owner = torvane::owned<cdigest, cdigest_destroy>;

// HMAC-SHA256 of `count` bytes with a key of `key_length` bytes into
// out[CDIGEST_SHA256_SIZE]. Returns 0, or -1.
[[nodiscard]] int cdigest_hmac_sha256(const void *key, size_t key_length, const void *bytes,
                                      size_t count, unsigned char *out);

// Writes `count` bytes as lower-case hex followed by a NUL into out, which
// holds 2 * count + 1 bytes.
void cdigest_hex(const unsigned char *bytes, size_t count, char *out);
