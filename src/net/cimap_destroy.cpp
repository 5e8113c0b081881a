// cimap_destroy - close the connection and release the session
//
// Sends nothing: a session that is still logged in is simply cut (the
// server keeps every message untouched by a completed command).
#include <cstdlib>

#include "net/cimap_internal.h"
#include "net/csocket.h"

void cimap_destroy(cimap **imap) {
  if (imap == nullptr || *imap == nullptr) return;
  cimap *session = *imap;
  if (session->sock != nullptr) {
    csocket_destroy(nullptr, &session->sock);
    csocket_winsock_stop(nullptr);
  }
  free(session->host);
  free(session);
  *imap = nullptr;
}
