// cpop3_stls - switch a plain connection to TLS (RFC 2595)
//
// The server must say it offers STLS (CAPA) and accept it; otherwise the
// session ends here rather than going on in plain text, since the next
// commands would carry the password. Bytes the server sends after its STLS
// reply and before the handshake end the session: they would be plain text
// injected ahead of TLS.
#include <cctype>
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"

static constexpr int64_t longest_capabilities = 64 * 1024;

// A capability line "STLS" (any case) in the CAPA listing.
static int take_capability(clog_info *, void *context, char *line, int, bool) {
  if (strncasecmp(line, "STLS", 4) == 0 && (line[4] == ' ' || line[4] == '\0'))
    *static_cast<bool *>(context) = true;
  return 0;
}

// CAPA and its listing: does the server offer STLS?
static bool ask_capabilities(clog_info *log, cpop3 *pop3) {
  if (cpop3_send(log, pop3, "CAPA\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stls(): could not write all chars to server");
    return false;
  }
  bool offered = false;
  return cpop3_multiline_read(log, pop3, longest_capabilities, "CAPA", take_capability, &offered) ==
             CPOP3_OK &&
         offered;
}

int cpop3_stls(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_stls(): asking for STLS");
  const char *host = pop3->host != nullptr ? pop3->host->buffer : "";
  if (!ask_capabilities(log, pop3)) {
    if (pop3->lost == 0) {
      clog(log, CLOG_ERROR, "cpop3_stls(): %s does not offer STLS, not logging in without TLS",
           host);
      cpop3_fail(pop3, "the server does not offer STLS");
      pop3->lost = 1;
    }
    return -1;
  }
  char reply[CPOP3_REPLY_SIZE];
  if (cpop3_send(log, pop3, "STLS\r\n", 6) != 0) return -1;
  const int status = cpop3_status_read(log, pop3, reply, "STLS");
  if (status == CPOP3_BAD) return -1;
  if (status == CPOP3_ERR) {
    clog(log, CLOG_ERROR, "cpop3_stls(): %s refused STLS, not logging in without TLS", host);
    pop3->lost = 1;
    return -1;
  }
  // Plain bytes after the reply and before the handshake were put there by
  // someone on the path, not by the TLS peer: never read as a reply.
  if (pop3->in_end > pop3->in_start || csocket_pending(log, pop3->sock) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stls(): protocol error: %s sent plain text after its STLS reply",
         host);
    cpop3_fail(pop3, "protocol error: plain text after the STLS reply");
    cpop3_abandon(log, pop3);
    return -1;
  }
  if (csocket_tls_start(log, pop3->sock, pop3->tls_settings) != 0) {
    cpop3_fail_socket(pop3, "TLS could not be started");
    cpop3_abandon(log, pop3);
    return -1;
  }
  clog(log, CLOG_DEBUG, "cpop3_stls(): the session is protected by TLS now");
  return 0;
}
