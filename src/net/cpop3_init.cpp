// cpop3_init - make a session with its socket resolved and created
//
// The server name is resolved here, once, while the configuration is read;
// cpop3_connect later connects to the address found now (or, when the name
// did not resolve, tries the look-up once more). The first failing
// setup step ends the setup, and whatever was made is released again
// (Winsock is stopped only if this session started it).
#include <cstdlib>
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

// The socket steps, in their fixed order; stops at the first failure.
// *winsock_started tells the caller whether a stop is owed. 0, or -1. A
// name that does not resolve now is no failure of the setup: the session
// stays without a socket, and cpop3_connect looks the name up again and
// reports it for this mailbox (the run must not take a mailbox it never
// reached for one it collected).
static int setup_socket(clog_info *log, csocket *sock, const char *server, uint16_t port,
                        int timeout, bool *winsock_started) {
  if (csocket_winsock_start(log) != 0) return -1;
  *winsock_started = true;
  if (csocket_set_port(log, sock, port) != 0 || csocket_set_timeout(log, sock, timeout) != 0 ||
      csocket_set_type(log, sock, 1) != 0)
    return -1;
  if (csocket_resolve(log, sock, server) != 0) return 0;
  return csocket_socket(log, sock);
}

cpop3 *cpop3_init(clog_info *log, const char *server, uint16_t port, int timeout) {
  clog(log, CLOG_TRACE, "cpop3_init(): malloc'ing memory for structure");
  auto *pop3 = static_cast<cpop3 *>(calloc(1, sizeof(cpop3)));
  if (pop3 == nullptr) {
    clog_perror(log, CLOG_ERROR, "cpop3_init():malloc()");
    return nullptr;
  }
  pop3->delete_flag = 1;
  pop3->want_uidl = 1;
  pop3->session_timeout = CPOP3_DEFAULT_SESSION_TIMEOUT;
  pop3->list = linkedlist_new(0, free);
  pop3->sock = csocket_new(log);
  pop3->port = port;
  if (server != nullptr) pop3->host = cstring_import(server, static_cast<int>(strlen(server)));
  if (pop3->host != nullptr) pop3->tls_settings.host = pop3->host->buffer;
  pop3->tls_settings.verify = -1;
  bool winsock_started = false;
  if (pop3->list != nullptr && pop3->sock != nullptr && pop3->host != nullptr &&
      setup_socket(log, pop3->sock, server, port, timeout, &winsock_started) == 0) {
    clog(log, CLOG_DEBUG, "cpop3_init(): successful");
    return pop3;
  }
  if (pop3->sock != nullptr) csocket_destroy(log, &pop3->sock);
  if (winsock_started) csocket_winsock_stop(log);
  linkedlist_destroy(&pop3->list);
  cstring_destroy(&pop3->host);
  free(pop3);
  clog(log, CLOG_ERROR, "cpop3_init(): failed to init sockets");
  return nullptr;
}
