// cimap_literal_open, cimap_literal_take - literals counted in bytes
//
// A literal's bytes are taken by count, never by looking for a line end,
// so a message body holding "\r\n)\r\nA1 OK" is body, not a reply. Its
// bytes are handed on in the runs that sit in the receive buffer, so a
// body of any size passes through in bounded memory.
#include <algorithm>

#include "net/cimap_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

int cimap_literal_open(clog_info *log, cimap *imap, uint64_t *length) {
  if (cimap_expect(log, imap, '{') != 0) return -1;
  if (cimap_number(log, imap, UINT64_C(1) << 48, length) != 0) return -1;
  if (cimap_peek(log, imap) == '+' && cimap_take(log, imap) != 0) return -1;
  if (cimap_expect(log, imap, '}') != 0) return -1;
  return cimap_eol(log, imap);
}

int cimap_literal_take(clog_info *log, cimap *imap, uint64_t length,
                       int (*take)(void *context, const char *bytes, int count), void *context) {
  while (length > 0) {
    if (imap->in_start == imap->in_end) {
      if (g_cfile_stop != 0) {
        clog(log, CLOG_ERROR, "cimap_literal_take(): stopped by a signal");
        cimap_fail(imap, "stopped by a signal");
        cimap_abandon(log, imap);
        return -1;
      }
      if (cimap_fill(log, imap) < 0) return -1;
    }
    const int run = static_cast<int>(
        std::min<uint64_t>(length, static_cast<uint64_t>(imap->in_end - imap->in_start)));
    if (take != nullptr && take(context, imap->input + imap->in_start, run) != 0) {
      imap->in_start += run;
      return -1;
    }
    imap->in_start += run;
    length -= static_cast<uint64_t>(run);
  }
  return 0;
}
