// csocket_tls_reason - the TLS library's reason for a failed TLS call
//
// A failed certificate check is named by the check ("certificate verify
// failed: hostname mismatch"); otherwise the first error on the library's
// queue, or the system's error for a failed socket call, or the closed
// connection.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/csocket_internal.h"

void csocket_tls_reason(SSL *ssl, int result, char *out, size_t size) {
  const long verified = SSL_get_verify_result(ssl);
  const int error = SSL_get_error(ssl, result);
  const unsigned long queued = ERR_peek_error();
  if (verified != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    snprintf(out, size, "certificate verify failed: %s", X509_verify_cert_error_string(verified));
  } else if (queued != 0) {
    const char *reason = ERR_reason_error_string(queued);
    snprintf(out, size, "%s", reason != nullptr ? reason : "unknown TLS error");
  } else if (error == SSL_ERROR_SYSCALL && errno != 0) {
    snprintf(out, size, "%s", strerror(errno));
#ifdef _WIN32
  } else if (error == SSL_ERROR_SYSCALL && WSAGetLastError() != 0) {
    snprintf(out, size, "Winsock error %d", WSAGetLastError());
#endif
  } else {
    snprintf(out, size, "the connection was closed during the TLS handshake");
  }
  ERR_clear_error();
}
