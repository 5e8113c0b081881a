// cdigest_internal.h - the digest record's context in the Windows build
// (private to src/support), where SHA-256 comes from the system's BCrypt.
#pragma once

#if defined(_WIN32) && !defined(TORVANE_LIBCRYPTO)
#include <windows.h>

#include <bcrypt.h>

// What cdigest::context points at: the algorithm and the running hash.
struct cdigest_bcrypt {
  BCRYPT_ALG_HANDLE algorithm;
  BCRYPT_HASH_HANDLE hash;
};

// Feeds `count` bytes to a BCrypt hash, in pieces BCrypt's ULONG can count.
inline bool cdigest_bcrypt_feed(BCRYPT_HASH_HANDLE hash, const void *bytes, size_t count) {
  auto *at = static_cast<unsigned char *>(const_cast<void *>(bytes));
  while (count > 0) {
    ULONG piece = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, at, piece, 0))) return false;
    at += piece;
    count -= piece;
  }
  return true;
}
#endif
