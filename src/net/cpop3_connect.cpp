// cpop3_connect - connect to the server and read its greeting
//
// For POP3S the TLS handshake and the certificate check come before the
// greeting; for STLS after it. Either failure ends the session before a
// login, so the password is only ever sent on the protection asked for.
#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

int cpop3_connect(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_connect(): connecting");
  if (csocket_connect(log, pop3->sock) != 0) {
    clog(log, CLOG_ERROR, "cpop3_connect(): failed to connect");
    return -1;
  }
  clog(log, CLOG_DEBUG, "cpop3_connect(): connection was successful");
  if (pop3->tls == CPOP3_TLS_POP3S && csocket_tls_start(log, pop3->sock, pop3->tls_settings) != 0) {
    pop3->lost = 1;
    return -1;
  }
  char greeting[CPOP3_REPLY_SIZE];
  if (cpop3_reply_read(log, pop3, greeting) < 0) return -1;
  if (cpop3_iserror(log, greeting) != 0) return -1;
  if (pop3->tls == CPOP3_TLS_STARTTLS) return cpop3_stls(log, pop3);
  return 0;
}
