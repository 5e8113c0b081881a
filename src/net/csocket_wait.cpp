// csocket_wait, csocket_deadline - bounded waits on the monotonic clock
//
// A read waits until its own time-out or the end of the whole session
// (end_by), whichever comes first.
//
// A caller whose wait was interrupted by a signal (EINTR) waits again with
// the same deadline, so the time left is measured on a clock that only
// moves forward and a change of the wall clock neither stretches nor cuts
// it.
#include <cerrno>
#include <ctime>

#include "net/csocket_internal.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/select.h>
#include <csignal>
#endif

#include "support/cfile.h"

long long csocket_now_ms() {
#ifdef _WIN32
  return static_cast<long long>(GetTickCount64());
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

long long csocket_deadline(int seconds) {
  return csocket_now_ms() + static_cast<long long>(seconds) * 1000;
}

long long csocket_read_deadline(const csocket *sock) {
  const long long deadline = csocket_deadline(sock->timeout);
  return sock->end_by != 0 && sock->end_by < deadline ? sock->end_by : deadline;
}

int csocket_wait(csocket_fd fd, bool for_write, long long deadline) {
#ifndef _WIN32
  if (fd < 0 || fd >= FD_SETSIZE) {
    errno = EBADF;  // select cannot watch it; never index past the fd_set
    return -1;
  }
#endif
  long long left = deadline - csocket_now_ms();
  if (left < 0) left = 0;
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(fd, &ready);
#ifdef _WIN32
  timeval wait{};
  wait.tv_sec = static_cast<long>(left / 1000);
  wait.tv_usec = static_cast<long>((left % 1000) * 1000);
  int n = select(static_cast<int>(fd) + 1, for_write ? nullptr : &ready,
                 for_write ? &ready : nullptr, nullptr, &wait);
#else
  // A stop signal that lands after the caller last looked at the stop flag
  // and before the wait begins would be noticed only at the deadline. The
  // stop signals stay blocked from the look at the flag until pselect
  // unblocks them together with the start of the wait, so such a signal
  // ends the wait at once (EINTR).
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  if (g_cfile_stop != 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = EINTR;
    return -1;
  }
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(left / 1000);
  wait.tv_nsec = static_cast<long>((left % 1000) * 1000000);
  int n = pselect(fd + 1, for_write ? nullptr : &ready, for_write ? &ready : nullptr, nullptr,
                  &wait, &before);
  const int reason = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = reason;
#endif
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}
