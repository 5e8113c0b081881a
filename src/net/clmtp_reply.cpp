// clmtp_reply - add one reply line to what the session sends next
#include <cstring>

#include "net/clmtp.h"

namespace {
// Longest text of one reply line (RFC 5321 allows 512 bytes a line).
constexpr size_t kLongestText = 400;
}  // namespace

void clmtp_reply(clmtp *s, int code, const char *status, const char *text, bool more) {
  char head[16];
  const int n = snprintf(head, sizeof head, "%03d%c", code, more ? '-' : ' ');
  s->output.append(head, static_cast<size_t>(n));
  if (status != nullptr && status[0] != '\0') {
    s->output += status;
    s->output += ' ';
  }
  const size_t length = strnlen(text, kLongestText);
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    s->output += c < 0x20 || c > 0x7e ? '?' : static_cast<char>(c);
  }
  s->output += "\r\n";
}
