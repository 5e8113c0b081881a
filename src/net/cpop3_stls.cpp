// cpop3_stls - switch a plain connection to TLS (RFC 2595)
//
// The server must say it offers STLS (CAPA) and accept it; otherwise the
// session ends here rather than going on in plain text, since the next
// commands would carry the password. Bytes the server sends after its STLS
// reply and before the handshake are dropped with the reply buffer: they
// would be plain text injected ahead of TLS.
#include <cctype>
#include <cstring>

#include "net/cpop3_internal.h"
#include "support/clog.h"
#include "support/cstring.h"

static constexpr int64_t longest_capabilities = 64 * 1024;

// A capability line "STLS" (any case) in the CAPA listing.
static bool offers_stls(const char *text) {
  for (const char *line = cpop3_nextline(text); line != nullptr && *line != '\0';
       line = cpop3_nextline(line)) {
    if (strncasecmp(line, "STLS", 4) == 0 &&
        (line[4] == '\r' || line[4] == '\n' || line[4] == ' ' || line[4] == '\0'))
      return true;
  }
  return false;
}

// CAPA and its listing: does the server offer STLS?
static bool ask_capabilities(clog_info *log, cpop3 *pop3) {
  if (cpop3_send(log, pop3, "CAPA\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stls(): could not write all chars to server");
    return false;
  }
  cstring *text = cstring_new(0);
  if (text == nullptr) {
    clog(log, CLOG_ERROR, "cpop3_stls(): could not allocate memory");
    cpop3_abandon(log, pop3);
    return false;
  }
  bool offered =
      cpop3_multiline_read(log, pop3, text, longest_capabilities, "cpop3_stls(): CAPA") == 0 &&
      cpop3_iserror(log, text->buffer) == 0 && offers_stls(text->buffer);
  cstring_free(text);
  return offered;
}

int cpop3_stls(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_stls(): asking for STLS");
  const char *host = pop3->host != nullptr ? pop3->host->buffer : "";
  if (!ask_capabilities(log, pop3)) {
    if (pop3->lost == 0)
      clog(log, CLOG_ERROR, "cpop3_stls(): %s does not offer STLS, not logging in without TLS",
           host);
    return -1;
  }
  char reply[CPOP3_REPLY_SIZE];
  if (cpop3_send(log, pop3, "STLS\r\n", 6) != 0 || cpop3_reply_read(log, pop3, reply) < 0)
    return -1;
  if (cpop3_iserror(log, reply) != 0) {
    clog(log, CLOG_ERROR, "cpop3_stls(): %s refused STLS, not logging in without TLS", host);
    return -1;
  }
  if (csocket_tls_start(log, pop3->sock, pop3->tls_settings) != 0) {
    cpop3_abandon(log, pop3);
    return -1;
  }
  clog(log, CLOG_DEBUG, "cpop3_stls(): the session is protected by TLS now");
  return 0;
}
