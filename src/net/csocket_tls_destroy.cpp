// csocket_tls_destroy - release a TLS session record
//
// Only what the record holds goes: ending the session with the peer is
// csocket_tls_end's part.
#include "net/csocket_internal.h"

#include <cstdlib>

void csocket_tls_destroy(csocket_tls **p) {
  if (p == nullptr || *p == nullptr) return;
  csocket_tls *tls = *p;
  *p = nullptr;
  SSL_free(tls->ssl);
  SSL_CTX_free(tls->ctx);
  free(tls);
}
