// cimap_authenticate - a SASL login with the caller's first response
//
// With SASL-IR the first response goes on the command line; without, it
// answers the server's first "+". A further challenge (an OAuth2 server's
// error report) is answered with "*", which cancels the exchange; its
// text is kept as the reason. Responses are never logged and are wiped
// once sent.
#include <cstring>

#include "net/cimap_internal.h"
#include "net/csocket_internal.h"
#include "support/clog.h"

static bool mechanism_name(const char *name) {
  if (name == nullptr || name[0] == '\0' || strlen(name) > 20) return false;
  for (const char *p = name; *p != '\0'; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
          *p == '-' || *p == '_'))
      return false;
  return true;
}

static bool base64_text(const char *text) {
  for (const char *p = text; *p != '\0'; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
          *p == '+' || *p == '/' || *p == '='))
      return false;
  return true;
}

// What ends the exchange after a refusal's challenge: the empty response
// XOAUTH2 asks for, OAUTHBEARER's 0x01 (RFC 7628), else a cancel ("*"),
// which the server answers BAD.
static const char *answer_of(const char *mechanism) {
  if (cimap_word_is(mechanism, "XOAUTH2")) return "\r\n";
  if (cimap_word_is(mechanism, "OAUTHBEARER")) return "AQ==\r\n";
  return "*\r\n";
}

// Reads to the tagged reply; a challenge is answered as the mechanism asks.
static int finish(clog_info *log, cimap *imap, const char *mechanism, const char *tag) {
  cimap_reply reply{};
  int status = cimap_await(log, imap, "cimap_authenticate", tag, &reply, true);
  if (status == CIMAP_DATA) {
    char challenge[CIMAP_TEXT_SIZE];
    csocket_printable(reply.text, challenge, sizeof challenge, CIMAP_TEXT_SIZE);
    const char *answer = answer_of(mechanism);
    if (cimap_send(log, imap, answer, static_cast<int>(strlen(answer))) != 0) return -1;
    status = cimap_await(log, imap, "cimap_authenticate", tag, &reply);
    if (status < 0) return -1;
    if (status == CIMAP_OK) return status;  // the server's verdict stands
    cimap_fail(imap, "%s (challenge %s)", reply.text, challenge);
    status = CIMAP_NO;
  }
  return status;
}

int cimap_authenticate(clog_info *log, cimap *imap, const char *mechanism,
                       const char *initial_response) {
  clog(log, CLOG_TRACE, "cimap_authenticate(): authenticating");
  if (imap->lost != 0 || imap->state != CIMAP_STATE_NOT_AUTHENTICATED) {
    clog(log, CLOG_ERROR, "cimap_authenticate(): the session is not waiting for a login");
    return -1;
  }
  if (!mechanism_name(mechanism) || initial_response == nullptr || !base64_text(initial_response)) {
    clog(log, CLOG_ERROR, "cimap_authenticate(): a bad mechanism name or response");
    cimap_fail(imap, "a bad mechanism name or response");
    return -1;
  }
  const char *first = initial_response[0] != '\0' ? initial_response : "=";
  std::string command = std::string("AUTHENTICATE ") + mechanism;
  char tag[16];
  int status = 0;
  if (imap->cap_sasl_ir != 0) {
    command.append(" ").append(first);
    status = cimap_command_send(log, imap, command, tag, sizeof tag);
    cimap_wipe(&command);
    if (status != 0) return -1;
  } else {
    if (cimap_command_send(log, imap, command, tag, sizeof tag) != 0) return -1;
    cimap_reply reply{};
    status = cimap_await(log, imap, "cimap_authenticate", tag, &reply, true);
    if (status != CIMAP_DATA) {
      if (status > 0) clog(log, CLOG_ERROR, "cimap_authenticate(): refused: %s", imap->failure);
      return -1;
    }
    std::string response = std::string(initial_response) + "\r\n";
    status = cimap_send(log, imap, response.data(), static_cast<int>(response.size()));
    cimap_wipe(&response);
    if (status != 0) return -1;
  }
  status = finish(log, imap, mechanism, tag);
  if (status == CIMAP_OK) {
    imap->state = CIMAP_STATE_AUTHENTICATED;
    clog(log, CLOG_DEBUG, "cimap_authenticate(): logged in with %s", mechanism);
    return 0;
  }
  if (status > 0) clog(log, CLOG_ERROR, "cimap_authenticate(): refused: %s", imap->failure);
  return -1;
}
