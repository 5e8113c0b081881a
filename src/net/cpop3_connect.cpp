// cpop3_connect - connect to the server and read its greeting
//
// For POP3S the TLS handshake and the certificate check come before the
// greeting; for STLS after it. Either failure ends the session before a
// login, so the password is only ever sent on the protection asked for.
// The session's time limit starts here and bounds every later read.
#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"

int cpop3_connect(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_connect(): connecting");
  pop3->failure[0] = '\0';
  pop3->sock->failure[0] = '\0';
  pop3->in_start = pop3->in_end = 0;
  csocket_set_end(log, pop3->sock, pop3->session_timeout > 0 ? pop3->session_timeout : 0);
  csocket *sock = pop3->sock;
  if (sock->addr_count == 0 &&  // the name did not resolve when the session was made
      (csocket_resolve(log, sock, pop3->host->buffer) != 0 || csocket_socket(log, sock) != 0)) {
    clog(log, CLOG_ERROR, "cpop3_connect(): failed to connect");
    cpop3_fail_socket(pop3, "the name did not resolve");
    pop3->lost = 1;
    return -1;
  }
  if (csocket_connect(log, pop3->sock) != 0) {
    clog(log, CLOG_ERROR, "cpop3_connect(): failed to connect");
    cpop3_fail_socket(pop3, "could not connect");
    pop3->lost = 1;
    return -1;
  }
  clog(log, CLOG_DEBUG, "cpop3_connect(): connection was successful");
  if (pop3->tls == CPOP3_TLS_POP3S && csocket_tls_start(log, pop3->sock, pop3->tls_settings) != 0) {
    cpop3_fail_socket(pop3, "TLS could not be started");
    pop3->lost = 1;
    return -1;
  }
  char greeting[CPOP3_REPLY_SIZE];
  const int status = cpop3_status_read(log, pop3, greeting, "the greeting");
  if (status != CPOP3_OK) {
    pop3->lost = 1;  // refused (or abandoned): nothing more is said to it
    return -1;
  }
  if (pop3->tls == CPOP3_TLS_STARTTLS) return cpop3_stls(log, pop3);
  return 0;
}
