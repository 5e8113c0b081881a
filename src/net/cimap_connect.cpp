// cimap_connect - connect, read the greeting, learn the capabilities
//
// With IMAPS the TLS handshake and the certificate check come before the
// greeting; with STARTTLS after it, and the capabilities are asked for
// again over TLS (what was said in the clear may have been altered on the
// path). Either failure ends the session before a login, so a password is
// only ever sent on the protection asked for. The session deadline starts
// here and bounds every later read.
#include "net/cimap_internal.h"
#include "net/csocket.h"
#include "support/clog.h"

static int capability(clog_info *log, cimap *imap) {
  const int status = cimap_command(log, imap, "cimap_connect", "CAPABILITY", nullptr);
  if (status == CIMAP_OK) return 0;
  if (status > 0) clog(log, CLOG_ERROR, "cimap_connect(): CAPABILITY refused: %s", imap->failure);
  return -1;
}

static int starttls(clog_info *log, cimap *imap) {
  if (imap->cap_starttls == 0) {
    clog(log, CLOG_ERROR, "cimap_connect(): the server does not offer STARTTLS");
    cimap_fail(imap, "the server does not offer STARTTLS");
    cimap_abandon(log, imap);
    return -1;
  }
  const int status = cimap_command(log, imap, "cimap_connect", "STARTTLS", nullptr);
  if (status != CIMAP_OK) {
    if (status > 0) clog(log, CLOG_ERROR, "cimap_connect(): STARTTLS refused: %s", imap->failure);
    return -1;
  }
  // Bytes that came with the reply were sent before TLS and are no reply to
  // anything said under it.
  if (imap->in_end > imap->in_start)
    return cimap_protocol_error(log, imap, "cimap_connect", "bytes after the STARTTLS reply");
  if (csocket_tls_start(log, imap->sock, imap->tls_settings) != 0) {
    cimap_fail_socket(imap, "TLS could not be started");
    cimap_abandon(log, imap);
    return -1;
  }
  return capability(log, imap);
}

static int connect_steps(clog_info *log, cimap *imap) {
  csocket *sock = imap->sock;
  if (sock->addr_count == 0 &&  // the name did not resolve when the session was made
      (csocket_resolve(log, sock, imap->host) != 0 || csocket_socket(log, sock) != 0)) {
    clog(log, CLOG_ERROR, "cimap_connect(): failed to connect");
    cimap_fail_socket(imap, "the name did not resolve");
    return -1;
  }
  if (csocket_connect(log, sock) != 0) {
    clog(log, CLOG_ERROR, "cimap_connect(): failed to connect");
    cimap_fail_socket(imap, "could not connect");
    return -1;
  }
  clog(log, CLOG_DEBUG, "cimap_connect(): connected to %s:%u", imap->host, imap->port);
  if (imap->tls == CIMAP_TLS_IMAPS && csocket_tls_start(log, sock, imap->tls_settings) != 0) {
    cimap_fail_socket(imap, "TLS could not be started");
    return -1;
  }
  return 0;
}

int cimap_connect(clog_info *log, cimap *imap) {
  clog(log, CLOG_TRACE, "cimap_connect(): connecting");
  imap->failure[0] = '\0';
  imap->lost = 0;
  imap->logging_out = 0;
  imap->in_start = imap->in_end = 0;
  imap->state = CIMAP_STATE_DISCONNECTED;
  if (imap->source == nullptr) {
    imap->sock->failure[0] = '\0';
    csocket_set_end(log, imap->sock, imap->session_timeout > 0 ? imap->session_timeout : 0);
    if (connect_steps(log, imap) != 0) {
      imap->lost = 1;
      return -1;
    }
  }
  cimap_reply greeting{};
  if (cimap_response_read(log, imap, &greeting) != 0) return -1;
  if (greeting.kind != CIMAP_REPLY_UNTAGGED ||
      (greeting.status != CIMAP_OK && greeting.status != CIMAP_PREAUTH)) {
    if (greeting.kind == CIMAP_REPLY_UNTAGGED && greeting.status == CIMAP_BYE) {
      clog(log, CLOG_ERROR, "cimap_connect(): the server refused the session: %s", greeting.text);
      cimap_fail(imap, "the server refused the session: %s", greeting.text);
      cimap_abandon(log, imap);
      return -1;
    }
    return cimap_protocol_error(log, imap, "cimap_connect", "a greeting not OK or PREAUTH");
  }
  const bool preauth = greeting.status == CIMAP_PREAUTH;
  imap->state = preauth ? CIMAP_STATE_AUTHENTICATED : CIMAP_STATE_NOT_AUTHENTICATED;
  const bool listed = cimap_word_is(greeting.code, "CAPABILITY");
  if (imap->tls == CIMAP_TLS_STARTTLS) {
    if (preauth) {  // no STARTTLS is possible any more: nothing may be said in the clear
      clog(log, CLOG_ERROR, "cimap_connect(): PREAUTH greeting where STARTTLS was asked for");
      cimap_fail(imap, "PREAUTH greeting where STARTTLS was asked for");
      cimap_abandon(log, imap);
      return -1;
    }
    if (!listed && capability(log, imap) != 0) return -1;
    if (starttls(log, imap) != 0) return -1;
  } else if (!listed && capability(log, imap) != 0) {
    return -1;
  }
  clog(log, CLOG_DEBUG, "cimap_connect(): connected%s", preauth ? " (PREAUTH)" : "");
  return 0;
}
