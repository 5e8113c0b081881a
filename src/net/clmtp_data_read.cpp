// clmtp_data_read - the message after DATA, dot-unstuffed into the stored copy
//
// The text is taken as it arrives, a buffer at a time, never a whole line:
// a line of any length costs no more memory than a short one. Only a line
// that is exactly "." with CR LF ends the message (a "." with a bare LF
// does not, so no client and no later reader can disagree about where it
// ends). A leading dot is dropped from every other line that has one, and
// a bare LF is stored as CR LF, as pipe mode stores its input. Past
// max_size, or after a failed write, the rest is read and dropped so the
// session stays in step and can say why.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "net/clmtp_internal.h"
#include "net/csocket_internal.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

constexpr size_t kStaging = 32768;  // bytes collected before one write

struct copy_state {
  copy_state(cfile **f, int64_t max) : file(f), max_size(max) {}
  cfile **file;
  int64_t max_size;
  int64_t size = 0;
  bool too_large = false;
  int error = 0;
  bool last_cr = false;  // the last byte stored was a CR
  char staged[kStaging] = {};
  size_t used = 0;

  void flush() {
    if (used == 0) return;
    if (error == 0 && !too_large && cfile_write(file, staged, used) != static_cast<ssize_t>(used))
      error = errno != 0 ? errno : EIO;
    used = 0;
  }
  void put(const char *bytes, size_t n) {
    if (n == 0 || error != 0 || too_large) return;
    if (max_size > 0 && size + static_cast<int64_t>(n) > max_size) {
      too_large = true;
      return;
    }
    size += static_cast<int64_t>(n);
    last_cr = bytes[n - 1] == '\r';
    while (n > 0) {
      const size_t take = n < kStaging - used ? n : kStaging - used;
      memcpy(staged + used, bytes, take);
      used += take;
      bytes += take;
      n -= take;
      if (used == kStaging) flush();
    }
  }
};

}  // namespace

int clmtp_data_read(clog_info *log, clmtp *s, cfile **file, int64_t max_size, int64_t *size,
                    int *error) {
  const long long deadline = csocket_deadline(s->data_timeout);
  auto *copy = new (std::nothrow) copy_state(file, max_size);
  if (copy == nullptr) {
    clmtp_fail(s, "out of memory");
    return CLMTP_DATA_LOST;
  }
  std::unique_ptr<copy_state> own(copy);
  bool line_start = true;
  for (;;) {
    const char *p = s->input + s->in_start;
    const int left = s->in_end - s->in_start;
    bool need_more = left == 0;
    if (!need_more && line_start && p[0] == '.') {
      if (left >= 3 && p[1] == '\r' && p[2] == '\n') {
        s->in_start += 3;
        copy->flush();
        *size = copy->size;
        *error = copy->error;
        if (copy->error != 0) return CLMTP_DATA_NOT_STORED;
        return copy->too_large ? CLMTP_DATA_TOO_LARGE : CLMTP_DATA_STORED;
      }
      if ((left == 1) || (left == 2 && p[1] == '\r')) {
        need_more = true;  // perhaps the end: wait for the rest of the line
      } else {
        s->in_start += 1;  // the stuffed dot
        line_start = false;
        continue;
      }
    }
    if (!need_more) {
      line_start = false;
      const auto *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(left)));
      if (lf == nullptr) {
        copy->put(p, static_cast<size_t>(left));
        s->in_start = s->in_end;
        continue;
      }
      const size_t body = static_cast<size_t>(lf - p);
      const bool has_cr = body > 0 ? p[body - 1] == '\r' : copy->last_cr;
      copy->put(p, body);
      if (has_cr)
        copy->put("\n", 1);
      else
        copy->put("\r\n", 2);
      s->in_start += static_cast<int>(body) + 1;
      line_start = true;
      continue;
    }
    if (clmtp_fill(log, s, deadline, false) <= 0) {
      if (s->timed_out != 0)
        clog(log, CLOG_WARN, "clmtp_data_read(): the message did not end in time");
      return CLMTP_DATA_LOST;
    }
  }
}
