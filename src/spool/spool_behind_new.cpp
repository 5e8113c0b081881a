// spool_behind_new - start a writer thread for part files
//
// The thread waits for a job, writes it through a record of its own on the
// job's descriptor (cfile_write retries short writes and EINTR), closes the
// descriptor when the job says so, and keeps the first failure's errno for
// spool_behind_destroy. It is started from the parse's thread and inherits
// its signal mask.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include "spool/spool_internal.h"
#include "support/cfile.h"

int spool_behind_run(int fd, const char *bytes, size_t length, bool close) {
  cfile record{};
  record.fd = fd;
  cfile *r = &record;
  int reason = 0;
  if (length > 0 && cfile_write(&r, bytes, length) < 0) reason = errno;
  if (close && cfile_close(&r) != 0 && reason == 0) reason = errno;
  return reason;
}

namespace {

void work(spool_behind *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->changed.wait(hold, [w] { return w->given > 0 || w->ending; });
    if (w->given == 0) return;
    spool_behind_job job = w->jobs[0];
    w->jobs[0] = w->jobs[1];
    --w->given;
    w->busy = true;
    w->busy_fd = job.fd;
    hold.unlock();
    int reason =
        spool_behind_run(job.fd, job.bytes != nullptr ? job.bytes : job.few, job.length, job.close);
    hold.lock();
    w->busy = false;
    if (job.bytes != nullptr) w->full_under_way = false;
    if (reason != 0 && w->failure == 0) w->failure = reason;
    if (w->spare == nullptr)
      w->spare = job.bytes;
    else
      free(job.bytes);
    w->changed.notify_all();
  }
}

}  // namespace

spool_behind *spool_behind_new() {
  auto *w = new (std::nothrow) spool_behind;
  if (w == nullptr) return nullptr;
  try {
    w->worker = std::thread(work, w);
  } catch (const std::system_error &) {
    delete w;
    errno = EAGAIN;
    return nullptr;
  }
  return w;
}
