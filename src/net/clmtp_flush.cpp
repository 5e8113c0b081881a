// clmtp_flush - send the pending replies
#include <cerrno>
#include <cstring>

#include "net/clmtp_internal.h"
#include "net/csocket_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace {
#ifdef _WIN32
constexpr int kSendFlags = 0;
#else
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is a failed send, not SIGPIPE
#endif
}  // namespace

// Returns 0 only once every byte of output has been taken; a failed send drops the unsent rest as
// well.
int clmtp_flush(clog_info *log, clmtp *s) {
  if (s->lost != 0) return -1;
  size_t sent = 0;
  while (sent < s->output.size()) {
    const int size = static_cast<int>(s->output.size() - sent);
    int n;
    if (s->sink != nullptr) {
      n = s->sink(s->io_context, s->output.data() + sent, size);
    } else {
      n = static_cast<int>(
          send(s->fd, s->output.data() + sent, static_cast<size_t>(size), kSendFlags));
      // An interrupted send is tried again from the same offset, unless a stop was requested,
      // which then counts as a failure.
      if (n < 0 && csocket_interrupted() && g_cfile_stop == 0) continue;
    }
    // Zero must end the loop too, since sent would never advance.
    if (n <= 0) {
      clmtp_fail(s, "sending a reply: %s", n < 0 ? strerror(errno) : "nothing taken");
      clog(log, CLOG_WARN, "clmtp_flush(): %s", s->failure);
      s->output.clear();
      return -1;
    }
    // A send may take only part: with 100 bytes waiting and 60 taken, the next pass offers 40 from
    // offset 60.
    sent += static_cast<size_t>(n);
  }
  s->output.clear();
  return 0;
}
