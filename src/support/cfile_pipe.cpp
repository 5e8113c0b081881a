// cfile_pipe - copy one file into another, converting line ends
//
// Mode 1 turns bare LF into CR LF (pipe intake stores standard input this
// way, cfile_crlf converting each chunk). Whether the last byte of a chunk
// was a CR is carried into the next chunk, so a CR LF pair split between two
// reads stays one pair.
//
// A failed read is reported like a failed write (-1), not taken for the end
// of the input: a copy cut short by an I/O error must not pass for a whole
// message.
//
// A copy may be taken in stretches (cfile_pipe_state): whether the last
// byte stored was a CR is then carried from one call to the next, so the
// stretches store what one call would.
//
// The copy is not synced here. A stored message needs to survive a crash
// only once it may be the only copy (its delivery failed and the run ends
// with it kept); a message that is delivered and removed a moment later
// would pay for a sync, and for deleting a file already pushed to disk, for
// nothing. The caller syncs when it keeps the copy (cfile_sync_path).
#include <cerrno>
#include <cstdio>

#include "support/cdigest.h"
#include "support/cfile_internal.h"

namespace {

// perror that leaves errno as it found it, for the caller to read.
void report(const char *text) {
  const int reason = errno;
  perror(text);
  errno = reason;
}

}  // namespace

int64_t cfile_pipe(cfile **dest, cfile **src, int mode, cdigest *digest, cfile_pipe_state *state) {
  if (dest == nullptr || *dest == nullptr || src == nullptr || *src == nullptr) return -1;
  char in[CFILE_PIPE_CHUNK];
  char out[2 * CFILE_PIPE_CHUNK];
  cfile_pipe_state whole{};
  cfile_pipe_state *at = state != nullptr ? state : &whole;
  bool &last_was_cr = at->last_was_cr;
  int64_t total = 0;
  int64_t taken = 0;  // bytes read from src by this call
  while (at->stop_after <= 0 || taken < at->stop_after) {
    ssize_t got = cfile_read(src, in, sizeof in);
    if (got == 0) {
      at->ended = true;
      break;
    }
    if (got < 0) {
      report("cfile_pipe()::read()");
      return -1;
    }
    taken += got;
    const char *chunk = in;
    size_t len = static_cast<size_t>(got);
    if (mode == 1) chunk = cfile_crlf(in, static_cast<size_t>(got), out, &len, &last_was_cr);
    ssize_t put = cfile_write(dest, chunk, len);
    if (put > 0 && digest != nullptr) cdigest_update(digest, chunk, static_cast<size_t>(put));
    if (put < 0) {
      report("cfile_pipe()::write()");
      return -1;
    }
    total += put;
  }
  return total;
}
