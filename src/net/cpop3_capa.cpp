// cpop3_capa - ask for the server's capabilities (RFC 2449)
//
// Only PIPELINING is looked for: with it, commands may be sent before the
// replies to the earlier ones have come, which the server answers in order.
#include <cstring>

#include "net/cpop3_internal.h"
#include "support/clog.h"

namespace {

constexpr int64_t kLongestCapabilities = 64 * 1024;

// A capability line "PIPELINING" (any case).
int take_capability(clog_info *, void *context, char *line, int length, bool cut) {
  if (!cut && length == 10 && strncasecmp(line, "PIPELINING", 10) == 0)
    *static_cast<bool *>(context) = true;
  return 0;
}

}  // namespace

int cpop3_capa(clog_info *log, cpop3 *pop3) {
  clog(log, CLOG_TRACE, "cpop3_capa(): asking for the capabilities");
  pop3->pipelining = 0;
  if (cpop3_send(log, pop3, "CAPA\r\n", 6) != 0) {
    clog(log, CLOG_ERROR, "cpop3_capa(): could not write all chars to server");
    return -1;
  }
  bool pipelining = false;
  if (cpop3_multiline_read(log, pop3, kLongestCapabilities, "CAPA", take_capability, &pipelining) !=
      CPOP3_OK)
    return -1;
  pop3->pipelining = pipelining ? 1 : 0;
  clog(log, CLOG_DEBUG, "cpop3_capa(): %s", pipelining ? "pipelining" : "no pipelining");
  return 0;
}
