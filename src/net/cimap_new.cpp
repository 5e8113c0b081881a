// cimap_new - make a session with its socket resolved and created
//
// The server name is resolved here, once, while the configuration is read;
// a name that does not resolve now is looked up again by cimap_connect and
// reported for this mailbox then.
#include <cstdlib>
#include <cstring>

#include "net/cimap_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

// The socket steps, in their fixed order; stops at the first failure.
static int setup_socket(clog_info *log, csocket *sock, const char *host, uint16_t port,
                        int timeout) {
  if (csocket_set_port(log, sock, port) != 0 || csocket_set_timeout(log, sock, timeout) != 0 ||
      csocket_set_type(log, sock, 1) != 0)
    return -1;
  if (csocket_resolve(log, sock, host) != 0) return 0;
  return csocket_socket(log, sock);
}

cimap *cimap_new(clog_info *log, const char *host, uint16_t port, int timeout, int tls_mode) {
  if (host == nullptr || tls_mode < CIMAP_TLS_NONE || tls_mode > CIMAP_TLS_IMAPS) {
    clog(log, CLOG_ERROR, "cimap_new(): no server name or an unknown TLS mode");
    return nullptr;
  }
  auto *imap = static_cast<cimap *>(calloc(1, sizeof(cimap)));
  if (imap == nullptr) {
    clog_perror(log, CLOG_ERROR, "cimap_new():calloc()");
    return nullptr;
  }
  imap->port = port;
  imap->tls = tls_mode;
  imap->session_timeout = CIMAP_DEFAULT_SESSION_TIMEOUT;
  imap->line_limit = CIMAP_MAX_LINE;
  imap->tls_settings.verify = -1;
  imap->host = strdup(host);
  if (imap->host != nullptr) imap->tls_settings.host = imap->host;
  if (imap->host != nullptr && csocket_winsock_start(log) == 0) {
    imap->sock = csocket_new(log);
    if (imap->sock != nullptr && setup_socket(log, imap->sock, host, port, timeout) == 0) {
      clog(log, CLOG_DEBUG, "cimap_new(): session for %s:%u made", host, port);
      return imap;
    }
  }
  clog(log, CLOG_ERROR, "cimap_new(): failed to make the session");
  cimap_destroy(&imap);
  return nullptr;
}
