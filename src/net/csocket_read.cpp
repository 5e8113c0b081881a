// csocket_read - receive once, waiting at most the record's time-out
//
// The time-out covers the whole call: a wait interrupted by a signal resumes
// with the time that is left, measured on the monotonic clock so that a
// change of the wall clock neither stretches nor cuts the wait.
#include <cerrno>
#include <ctime>

#include "net/csocket.h"
#include "support/clog.h"

#ifndef _WIN32
#include <sys/select.h>
#include <sys/socket.h>
#endif

// Milliseconds on a clock that only moves forward.
static long long monotonic_ms() {
#ifdef _WIN32
  return static_cast<long long>(GetTickCount64());
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

// Milliseconds left until `deadline`, never negative.
static long remaining_ms(long long deadline) {
  long long ms = deadline - monotonic_ms();
  return ms > 0 ? static_cast<long>(ms) : 0;
}

// Waits until fd is readable: 1 readable, 0 timed out, -1 failed (errno set).
static int wait_readable(csocket_fd fd, long ms) {
#ifndef _WIN32
  if (fd < 0 || fd >= FD_SETSIZE) {
    errno = EBADF;  // select cannot watch it; never index past the fd_set
    return -1;
  }
#endif
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval wait{};
  wait.tv_sec = ms / 1000;
  wait.tv_usec = (ms % 1000) * 1000;
  return select(static_cast<int>(fd) + 1, &readable, nullptr, nullptr, &wait);
}

int csocket_read(clog_info *log, csocket *sock, char *dest, int size) {
  clog(log, CLOG_TRACE, "csocket_read(): starting data read");
  if (dest == nullptr) {
    clog(log, CLOG_TRACE, "csocket_read(): buffer was NULL");
    return -1;
  }
  if (size < 0) size = 0;
  const long long deadline = monotonic_ms() + static_cast<long long>(sock->timeout) * 1000;
  for (;;) {
    int ready = wait_readable(sock->fd, remaining_ms(deadline));
    if (ready < 0) {
      // Writing the log line may change errno; decide on the wait's own.
      const int error = errno;
      clog_perror(log, CLOG_ERROR, "csocket_read()::select():");
      if (error == EINTR) continue;
      return -1;
    }
    if (ready == 0) {
      clog(log, CLOG_WARN, "csocket_read()::select timed out");
      return -1;
    }
    clog(log, CLOG_DEBUG, "csocket_read()::file descriptor ready for reading");
    auto n = recv(sock->fd, dest, static_cast<size_t>(size), 0);
    if (n >= 0) {
      dest[n] = '\0';
      clog(log, CLOG_DEBUG, "csocket_read(): read %d bytes", static_cast<int>(n));
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    clog_perror(log, CLOG_ERROR, "csocket_read():read()");
    return -1;
  }
}
