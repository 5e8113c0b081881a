// tls_hint - what a failed connection says about the mailbox's tls setting
//
// Two mistakes look alike from the client's side and are common: a plain
// session (tls none or starttls) to a port that expects TLS from the first
// byte waits for a greeting that never comes, since the server waits for a
// TLS handshake; a TLS session to a plain port reads the server's text
// greeting as a TLS record, which the TLS library calls a wrong version or
// an oversized record. Either gets a hint at the setting that fits.

#include <cstring>

#include "driver/driver.h"

std::string tls_hint(bool tls_first, bool imap, const char *failure) {
  if (failure == nullptr) return "";
  const char *with_tls = imap ? "imaps (port 993)" : "pop3s (port 995)";
  const char *plain = imap ? "starttls (port 143) or none" : "starttls (port 110) or none";
  if (!tls_first && strncmp(failure, "no reply within", 15) == 0)
    return std::string(
               " (the server sent no greeting: a port that expects TLS from the first "
               "byte needs tls ") +
           with_tls + ")";
  if (tls_first && (strstr(failure, "wrong version number") != nullptr ||
                    strstr(failure, "packet length too long") != nullptr ||
                    strstr(failure, "record layer failure") != nullptr))
    return std::string(" (the server answered in plain text: a plain port needs tls ") + plain +
           ")";
  return "";
}
