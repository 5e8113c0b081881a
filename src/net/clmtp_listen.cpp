// clmtp_listen - the listening socket of an LMTP service
//
// A Unix socket is what a mail transfer agent on the same host speaks to
// (Postfix's lmtp:unix:...): its permission bits and group decide who may
// hand mail in, so it is made with no bits for anyone but the owner (a
// umask for the bind) and only then given the mode and group asked for. A
// socket a live program listens on is never replaced, only one a run left
// behind. A TCP address is a numeric loopback one unless the caller allows
// others: LMTP has no authentication, so whoever can connect can post.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/clmtp.h"
#include "support/clog.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

constexpr int kBacklog = 128;

#ifndef _WIN32
int fail(clog_info *log, int fd, const char *what, const char *address) {
  clog(log, CLOG_ERROR, "clmtp_listen(): %s %s: %s", what, address, strerror(errno));
  if (fd >= 0) close(fd);
  return -1;
}

// gid of `name` (a group name or a number); -1 (logged) when unknown.
long group_id(clog_info *log, const char *name) {
  char *end = nullptr;
  const long number = strtol(name, &end, 10);
  if (end != name && *end == '\0' && number >= 0) return number;
  char buffer[4096];
  group entry{};
  group *found = nullptr;
  if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return static_cast<long>(found->gr_gid);
  clog(log, CLOG_ERROR, "clmtp_listen(): no group %s", name);
  return -1;
}

// Whether a program answers on the socket at sa: an old socket left by a
// run that ended refuses the connection, a live one is not taken over.
bool in_use(const sockaddr_un &sa) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered = connect(probe, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0;
  close(probe);
  return answered;
}

int unix_socket(clog_info *log, const clmtp_listen_at &where) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const size_t length = strlen(where.address);
  if (length >= sizeof sa.sun_path) {
    clog(log, CLOG_ERROR, "clmtp_listen(): the socket path %s is too long", where.address);
    return -1;
  }
  memcpy(sa.sun_path, where.address, length + 1);
  struct stat there {};
  if (lstat(where.address, &there) == 0) {
    if (!S_ISSOCK(there.st_mode)) {
      clog(log, CLOG_ERROR, "clmtp_listen(): %s exists and is not a socket", where.address);
      return -1;
    }
    if (in_use(sa)) {
      clog(log, CLOG_ERROR, "clmtp_listen(): another program listens on %s", where.address);
      return -1;
    }
    if (unlink(where.address) != 0)
      return fail(log, -1, "cannot remove the old socket", where.address);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(log, -1, "socket() for", where.address);
  const mode_t before = umask(0177);
  const int bound = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  umask(before);
  if (bound != 0) return fail(log, fd, "cannot bind", where.address);
  if (where.group != nullptr && where.group[0] != '\0') {
    const long gid = group_id(log, where.group);
    if (gid < 0 || chown(where.address, static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
      if (gid >= 0)
        clog(log, CLOG_ERROR, "clmtp_listen(): chown %s: %s", where.address, strerror(errno));
      close(fd);
      unlink(where.address);
      return -1;
    }
  }
  if (chmod(where.address, static_cast<mode_t>(where.mode & 0777)) != 0 ||
      listen(fd, kBacklog) != 0) {
    const int saved = errno;
    unlink(where.address);
    errno = saved;
    return fail(log, fd, "cannot listen on", where.address);
  }
  return fd;
}

// "127.0.0.1:PORT" or "[::1]:PORT" into *sa; false when it is not one.
bool tcp_address(const char *address, sockaddr_storage *sa, socklen_t *length, bool *loopback) {
  std::string host;
  const char *colon = strrchr(address, ':');
  if (colon == nullptr || colon[1] == '\0') return false;
  if (address[0] == '[') {
    if (colon == address || colon[-1] != ']') return false;
    host.assign(address + 1, static_cast<size_t>(colon - address - 2));
  } else {
    host.assign(address, static_cast<size_t>(colon - address));
  }
  char *end = nullptr;
  const long port = strtol(colon + 1, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) return false;
  memset(sa, 0, sizeof *sa);
  auto *v4 = reinterpret_cast<sockaddr_in *>(sa);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(sa);
  if (address[0] != '[' && inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v4;
    *loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    return true;
  }
  if (address[0] == '[' && inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v6;
    *loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    return true;
  }
  return false;
}

int tcp_socket(clog_info *log, const clmtp_listen_at &where) {
  sockaddr_storage sa{};
  socklen_t length = 0;
  bool loopback = false;
  if (!tcp_address(where.address, &sa, &length, &loopback)) {
    clog(log, CLOG_ERROR,
         "clmtp_listen(): %s is neither a socket path nor a numeric address with a port",
         where.address);
    return -1;
  }
  if (!loopback && !where.any_address) {
    clog(log, CLOG_ERROR, "clmtp_listen(): %s is not a loopback address", where.address);
    return -1;
  }
  const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(log, -1, "socket() for", where.address);
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), length) != 0)
    return fail(log, fd, "cannot bind", where.address);
  if (listen(fd, kBacklog) != 0) return fail(log, fd, "cannot listen on", where.address);
  return fd;
}
#endif

}  // namespace

csocket_fd clmtp_listen(clog_info *log, const clmtp_listen_at &where) {
#ifdef _WIN32
  (void)where;  // the Windows build has no LMTP service
  clog(log, CLOG_ERROR, "clmtp_listen(): an LMTP service is not part of the Windows build");
  return static_cast<csocket_fd>(-1);
#else
  if (where.address == nullptr || where.address[0] == '\0') {
    clog(log, CLOG_ERROR, "clmtp_listen(): no address");
    return -1;
  }
  return where.address[0] == '/' ? unix_socket(log, where) : tcp_socket(log, where);
#endif
}
