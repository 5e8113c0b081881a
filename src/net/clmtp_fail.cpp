// clmtp_fail - mark the session lost, with the reason for the log
#include <cstdarg>
#include <cstdio>

#include "net/clmtp_internal.h"

void clmtp_fail(clmtp *s, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(s->failure, sizeof s->failure, format, args);
  va_end(args);
  s->lost = 1;
}
