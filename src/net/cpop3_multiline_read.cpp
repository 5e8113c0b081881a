// cpop3_multiline_read - gather a whole multi-line reply
//
// The reply grows in a string until its terminator line arrives (or its
// status line turns out to be an error, which has no lines after it). A
// reply past `limit`, one that stops coming, or a closed connection is given
// up, so that a server cannot make the gathering grow without end.
#include <algorithm>
#include <cstring>

#include "net/cpop3_internal.h"
#include "net/csocket.h"
#include "support/clog.h"
#include "support/cstring.h"

// A complete status line that is an error: no lines follow it.
static bool is_error_line(const cstring *text) {
  return memchr(text->buffer, '\n', static_cast<size_t>(text->length)) != nullptr &&
         strncmp(text->buffer, "-ERR", 4) == 0;
}

int cpop3_multiline_read(clog_info *log, cpop3 *pop3, cstring *text, int64_t limit,
                         const char *what) {
  char chunk[CPOP3_REPLY_SIZE];
  for (;;) {
    int n = csocket_read(log, pop3->sock, chunk, CPOP3_REPLY_SIZE - 1);
    if (n <= 0) {
      cpop3_abandon(log, pop3);
      return -1;
    }
    cpop3_retr_clean(chunk, n);
    int32_t searched_to = std::max(0, text->length - 4);
    int32_t before = text->length;
    if (cstring_strcat_imp(text, chunk, n)->length != before + n) {
      cpop3_abandon(log, pop3);
      return -1;
    }
    if (strstr(text->buffer + searched_to, "\r\n.\r\n") != nullptr || is_error_line(text)) return 0;
    if (text->length > limit) {
      clog(log, CLOG_ERROR, "%s reply longer than %lld bytes, ignoring it", what,
           static_cast<long long>(limit));
      cpop3_abandon(log, pop3);
      return -1;
    }
  }
}
