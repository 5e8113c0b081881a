// cfile_std_reserve - keep descriptors 0, 1 and 2 for the standard streams
//
// A program started with one of them closed would hand that number to the
// next file or socket it opens: log lines meant for standard error would
// then land in a stored message or go out on a POP3 connection. Opening the
// null device on each closed one first (as mail servers do) rules that out.
#include <fcntl.h>

#include <cerrno>

#include "support/cfile.h"

#ifdef _WIN32
#include <io.h>
#define close _close
static bool descriptor_closed(int fd) { return _get_osfhandle(fd) == -1; }
static int open_null() { return _open("NUL", _O_RDWR | _O_BINARY); }
#else
#include <unistd.h>
static bool descriptor_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
static int open_null() { return open("/dev/null", O_RDWR); }
#endif

int cfile_std_reserve() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!descriptor_closed(fd)) continue;
    // The lowest free descriptor is the one just found closed.
    int opened = open_null();
    if (opened == -1) return -1;
    if (opened != fd) {
      close(opened);
      errno = EBADF;
      return -1;
    }
  }
  return 0;
}
