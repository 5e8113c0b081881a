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

namespace {

// Writes and, if asked, closes; returns 0 or the errno of the failure.
int run_job(const spool_behind_job &job) {
  cfile record{};
  record.fd = job.fd;
  cfile *r = &record;
  int reason = 0;
  const char *bytes = job.bytes != nullptr ? job.bytes : job.few;
  if (job.length > 0 && cfile_write(&r, bytes, job.length) < 0) reason = errno;
  if (job.close && cfile_close(&r) != 0 && reason == 0) reason = errno;
  return reason;
}

void work(spool_behind *w) {
  std::unique_lock<std::mutex> hold(w->lock);
  for (;;) {
    w->changed.wait(hold, [w] { return w->given > 0 || w->ending; });
    if (w->given == 0) return;
    spool_behind_job job = w->jobs[0];
    w->jobs[0] = w->jobs[1];
    --w->given;
    w->busy = true;
    hold.unlock();
    int reason = run_job(job);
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
