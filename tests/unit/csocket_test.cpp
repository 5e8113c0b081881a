// csocket_test - the TCP layer against small peers of its own on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/csocket.h"
#include "net/csocket_internal.h"
#include "support/clog.h"
#include "test_support.h"

#if defined(__linux__)
#include <sys/syscall.h>

// close() as this program sees it: the system's, except that the descriptor
// in g_close_eintr_fd is closed and then reported as cut short by a signal
// (EINTR), as Linux may do; every call on that descriptor is counted.
static std::atomic<int> g_close_eintr_fd{-1};
static std::atomic<int> g_close_calls{0};

extern "C" int close(int fd) {
  if (fd >= 0 && fd == g_close_eintr_fd.load()) {
    if (g_close_calls.fetch_add(1) == 0) {
      syscall(SYS_close, fd);
      errno = EINTR;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_close, fd));
}
#endif

namespace {

using torvane_test::capture_line;
using torvane_test::captured_lines;
using torvane_test::close_socket;
using torvane_test::logged;
using torvane_test::logged_prefix;

// The peer's side of a connection: plain send and recv, as on both systems.
int peer_send(int peer, const char *bytes, int size) {
  return static_cast<int>(send(peer, bytes, static_cast<size_t>(size), 0));
}
int peer_recv(int peer, char *dest, int size) {
  return static_cast<int>(recv(peer, dest, static_cast<size_t>(size), 0));
}

// A listening socket on 127.0.0.1 with a free port; accept() hands out the
// peer's side of one connection.
class Listener {
 public:
  Listener() { fd_ = torvane_test::listen_loopback(4, &port_); }
  ~Listener() { close_socket(fd_); }
  uint16_t port() const { return port_; }
  int accept_one() { return static_cast<int>(accept(fd_, nullptr, nullptr)); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listening socket on ::1 with a free port (or `port`); -1 when the
// system has no IPv6 loopback.
int listen_loopback6(uint16_t *port) {
  int fd = static_cast<int>(socket(AF_INET6, SOCK_STREAM, 0));
  if (fd < 0) return -1;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  sa.sin6_port = htons(*port);
  int on = 1;  // the port again while connections of the last test case linger
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    close_socket(fd);
    return -1;
  }
  *port = ntohs(sa.sin6_port);
  return fd;
}

class CsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_lines().clear();
    log_ = clog_open(nullptr, 0, capture_line, CLOG_TRACE);
  }
  void TearDown() override {
    csocket_destroy(log_, &sock_);
    clog_destroy(&log_);
  }
  // A record set up for host:port the way the POP3 client does it.
  void make_socket(uint16_t port, int timeout, const char *host = "127.0.0.1") {
    sock_ = csocket_new(log_);
    ASSERT_NE(sock_, nullptr);
    ASSERT_EQ(csocket_set_port(log_, sock_, port), 0);
    ASSERT_EQ(csocket_set_timeout(log_, sock_, timeout), 0);
    ASSERT_EQ(csocket_resolve(log_, sock_, host), 0);
    ASSERT_EQ(csocket_set_type(log_, sock_, SOCK_STREAM), 0);
    ASSERT_EQ(csocket_socket(log_, sock_), 0);
  }
  // A record connected to the fixture's listener; the peer's descriptor, or
  // -1 when the record could not be made or connected.
  int connect_peer(int timeout) {
    make_socket(server_.port(), timeout);
    if (HasFatalFailure() || csocket_connect(log_, sock_) != 0) return -1;
    return server_.accept_one();
  }
  // Adds the address `host` resolves to after the record's own ones, as a
  // name with several addresses would give them.
  void add_address(const char *host) {
    csocket *other = csocket_new(nullptr);
    ASSERT_EQ(csocket_resolve(nullptr, other, host), 0);
    auto *grown = static_cast<csocket_address *>(
        realloc(sock_->addrs, (sock_->addr_count + 1) * sizeof(csocket_address)));
    ASSERT_NE(grown, nullptr);
    grown[sock_->addr_count++] = other->addrs[0];
    sock_->addrs = grown;
    csocket_destroy(nullptr, &other);
  }
  Listener server_;
  clog_info *log_ = nullptr;
  csocket *sock_ = nullptr;
};

// A peer's text as it may be logged: every byte outside 0x20-0x7E shown
// as '?', cut at its line end, at `length` bytes and to the room in `out`;
// the formatted failure the same, also in place.
TEST(CsocketPrintable, ShowsOnlyPrintableBytesOfOneLine) {
  struct Case {
    const char *name;
    std::string text;
    int size;
    int length;
    const char *want;
  } cases[] = {
      {"plain", "-ERR no such message", 64, INT_MAX, "-ERR no such message"},
      {"controls and high bytes", "a\x1b[2Jb\tc\x7f\xc3\xa9", 64, INT_MAX, "a?[2Jb?c???"},
      {"ends at CR", "first\r\nsecond", 64, INT_MAX, "first"},
      {"ends at a lone LF", "first\nsecond", 64, INT_MAX, "first"},
      {"cut to the room", "0123456789", 5, INT_MAX, "0123"},
      {"cut to the length", "0123456789", 64, 3, "012"},
      {"empty", "", 64, INT_MAX, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[64];
    memset(out, 'x', sizeof out);
    csocket_printable(c.text.c_str(), out, c.size, c.length);
    EXPECT_STREQ(out, c.want);
  }
  char one = 'x';
  csocket_printable(nullptr, &one, 1);
  EXPECT_EQ(one, '\0');
  csocket_printable("text", nullptr, 8);  // nothing to write to: nothing happens

  char failure[16];
  auto format = [&failure](const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    csocket_printable_vformat(failure, sizeof failure, fmt, args);
    va_end(args);
  };
  format("%s: %d", "bad\x07line\r\nX-Injected: 1", 42);
  EXPECT_STREQ(failure, "bad?line");
  format("reply %s", "much longer than the room");
  EXPECT_STREQ(failure, "reply much long");
}

TEST_F(CsocketTest, NewRecordHasDefaultsAndSettersCheckTheirInput) {
  sock_ = csocket_new(log_);
  ASSERT_NE(sock_, nullptr);
  EXPECT_EQ(sock_->timeout, 30);
  EXPECT_EQ(sock_->fd, 0);
  EXPECT_EQ(sock_->addrs, nullptr);
  EXPECT_EQ(sock_->addr_count, 0);
  const sockaddr_storage zero{};
  EXPECT_EQ(memcmp(&sock_->sa, &zero, sizeof zero), 0);

  EXPECT_EQ(csocket_set_port(log_, sock_, 110), 0);
  EXPECT_EQ(sock_->port, 110);
  EXPECT_TRUE(logged("DEBUG csocket_set_port(): port set to 110"));

  EXPECT_EQ(csocket_set_timeout(log_, sock_, -5), -1);
  EXPECT_EQ(sock_->timeout, 30);
  EXPECT_TRUE(logged("WARN  csocket_set_timeout(): timeout was negative, returning"));
  EXPECT_EQ(csocket_set_timeout(log_, sock_, 0), 0);
  EXPECT_EQ(sock_->timeout, 0);

  // Both families, and the port in network byte order in the address the
  // socket is made for.
  struct family_case {
    const char *host;
    int family;
    socklen_t len;
  };
  const family_case families[] = {{"127.0.0.1", AF_INET, sizeof(sockaddr_in)},
                                  {"::1", AF_INET6, sizeof(sockaddr_in6)}};
  ASSERT_EQ(csocket_set_type(log_, sock_, SOCK_STREAM), 0);
  for (const family_case &c : families) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(csocket_resolve(log_, sock_, c.host), 0);
    ASSERT_EQ(sock_->addr_count, 1);
    EXPECT_EQ(sock_->addrs[0].sa.ss_family, c.family);
    EXPECT_EQ(sock_->addrs[0].len, c.len);
    ASSERT_EQ(csocket_socket(log_, sock_), 0);
    EXPECT_EQ(sock_->sa_len, c.len);
    const auto *port = c.family == AF_INET
                           ? reinterpret_cast<const unsigned char *>(
                                 &reinterpret_cast<const sockaddr_in *>(&sock_->sa)->sin_port)
                           : reinterpret_cast<const unsigned char *>(
                                 &reinterpret_cast<const sockaddr_in6 *>(&sock_->sa)->sin6_port);
    EXPECT_EQ(port[0], 0x00);
    EXPECT_EQ(port[1], 0x6E);
    EXPECT_TRUE(
        logged(std::string("TRACE csocket_resolve(): address 1 of ") + c.host + ": " + c.host));
    EXPECT_EQ(csocket_close(log_, sock_), 0);
  }
}

TEST_F(CsocketTest, NullArgumentsAreRefusedWithTheirLine) {
  struct Case {
    const char *name;
    int got;
    const char *want_line;
  };
  sock_ = csocket_new(log_);
  const Case cases[] = {
      {"set_port", csocket_set_port(log_, nullptr, 1), "ERROR csocket_set_port(): sock was NULL"},
      {"set_timeout", csocket_set_timeout(log_, nullptr, 1),
       "ERROR csocket_set_timeout(): sock was NULL"},
      {"set_type", csocket_set_type(log_, nullptr, 1), "ERROR csocket_set_type(): sock was NULL"},
      {"socket", csocket_socket(log_, nullptr),
       "ERROR csocket_socket(): socket parameter was NULL"},
      {"resolve no server", csocket_resolve(log_, sock_, nullptr),
       "ERROR csocket_resolve(): server was NULL"},
      {"resolve no sock", csocket_resolve(log_, nullptr, "127.0.0.1"),
       "ERROR csocket_resolve(): sock was NULL"},
      {"socket without an address", csocket_socket(log_, sock_),
       "ERROR csocket_socket(): no address to connect to"},
      {"close", csocket_close(log_, nullptr), "ERROR csocket_close(): sock was NULL"},
      {"read", csocket_read(log_, sock_, nullptr, 10), "TRACE csocket_read(): buffer was NULL"},
      {"write", csocket_write(log_, sock_, nullptr, 10), "TRACE csocket_write(): buffer was NULL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, -1);
    EXPECT_TRUE(logged(c.want_line));
  }
  csocket_destroy(log_, nullptr);  // accepted
}

// Releasing a connected record closes it: the peer reads the end of the
// stream, and the caller's pointer is cleared.
TEST_F(CsocketTest, DestroyClosesAnOpenConnection) {
  int peer = connect_peer(5);
  ASSERT_GE(peer, 0);
  csocket_destroy(log_, &sock_);
  EXPECT_EQ(sock_, nullptr);
  EXPECT_TRUE(logged("DEBUG csocket_close(): socket closed"));
  EXPECT_TRUE(logged("TRACE csocket_free(): finished free'ing malloc'd socket memory"));
  char byte = 0;
  EXPECT_EQ(peer_recv(peer, &byte, 1), 0);
  close_socket(peer);
  csocket_destroy(log_, &sock_);  // null now: accepted
}

TEST_F(CsocketTest, UnresolvableNameFailsWithTheResolverText) {
  sock_ = csocket_new(log_);
  EXPECT_EQ(csocket_resolve(log_, sock_, "no-such-host.invalid"), -1);
  const std::string prefix = "ERROR csocket_resolve()::getaddrinfo(no-such-host.invalid): ";
  bool found = false;
  for (const auto &line : captured_lines())
    if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size()) found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(sock_->addrs, nullptr);
}

TEST_F(CsocketTest, ConnectToAClosedPortFails) {
  uint16_t port;
  {
    Listener gone;
    port = gone.port();
  }
  make_socket(port, 1);
  EXPECT_EQ(csocket_connect(log_, sock_), -1);
#ifdef _WIN32
  // Winsock's reason, not the unrelated errno: its text (when the system has
  // one) and its number, WSAECONNREFUSED.
  bool found = false;
  for (const auto &line : captured_lines()) {
    if (line.rfind("ERROR csocket_connect()::connect() ", 0) != 0) continue;
    found = line.size() > 59 && line.compare(line.size() - 20, 20, "Winsock error 10061)") == 0;
    found = found || line == "ERROR csocket_connect()::connect() Winsock error 10061";
    EXPECT_TRUE(found) << line;
  }
  EXPECT_TRUE(found);
#else
  EXPECT_TRUE(logged("ERROR csocket_connect()::connect() Connection refused"));
#endif
}

TEST_F(CsocketTest, ConnectsOverIPv6Loopback) {
  uint16_t port = 0;
  int listener = listen_loopback6(&port);
  if (listener < 0) GTEST_SKIP() << "no IPv6 loopback here";
  make_socket(port, 5, "::1");
  ASSERT_EQ(csocket_connect(log_, sock_), 0);
  int peer = static_cast<int>(accept(listener, nullptr, nullptr));
  ASSERT_GE(peer, 0);
  ASSERT_EQ(peer_send(peer, "+OK v6", 6), 6);
  char dest[16];
  ASSERT_EQ(csocket_read(log_, sock_, dest, 15), 6);
  EXPECT_EQ(std::string(dest), "+OK v6");
  close_socket(peer);
  close_socket(listener);
}

// The addresses of a name are tried in their order, each on a socket of its
// own family, until one accepts; a record connected again starts over.
TEST_F(CsocketTest, AddressesAreTriedInOrderUntilOneAccepts) {
  uint16_t port6 = 0;
  int listener6 = listen_loopback6(&port6);
  if (listener6 < 0) GTEST_SKIP() << "no IPv6 loopback here";
  close_socket(listener6);  // a free port on ::1 (and, most likely, on 127.0.0.1)
  struct order_case {
    const char *name;
    const char *first, *second;  // addresses in the resolver's order
    bool v4_listens, v6_listens;
    int want_at;  // index of the address that connects; -1: none
  };
  const order_case cases[] = {
      {"IPv6 refuses, IPv4 accepts", "::1", "127.0.0.1", true, false, 1},
      {"IPv4 refuses, IPv6 accepts", "127.0.0.1", "::1", false, true, 1},
      {"the first accepts", "::1", "127.0.0.1", true, true, 0},
      {"both refuse", "::1", "127.0.0.1", false, false, -1},
  };
  for (const order_case &c : cases) {
    SCOPED_TRACE(c.name);
    captured_lines().clear();
    uint16_t port = port6;
    int v6 = c.v6_listens ? listen_loopback6(&port) : -1;
    int v4 = -1;
    if (c.v4_listens) {
      v4 = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port);
      int on = 1;
      setsockopt(v4, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
      ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
      ASSERT_EQ(listen(v4, 4), 0);
    }
    make_socket(port, 5, c.first);
    add_address(c.second);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first connection" : "connected again");
      if (round == 1) {
        ASSERT_EQ(csocket_close(log_, sock_), 0);
        ASSERT_EQ(csocket_socket(log_, sock_), 0);
        EXPECT_EQ(sock_->addr_at, 0);
      }
      int got = csocket_connect(log_, sock_);
      const std::string gave_way = std::string("WARN  csocket_connect()::connect() ") + c.first +
                                   " port " + std::to_string(port) + ", trying the next address:";
      if (c.want_at < 0) {
        EXPECT_EQ(got, -1);
        EXPECT_TRUE(logged_prefix(gave_way));
#ifndef _WIN32
        EXPECT_TRUE(logged("ERROR csocket_connect()::connect() Connection refused"));
#endif
        break;
      }
      ASSERT_EQ(got, 0);
      EXPECT_EQ(sock_->addr_at, c.want_at);
      EXPECT_EQ(sock_->sa.ss_family, sock_->addrs[c.want_at].sa.ss_family);
      EXPECT_EQ(logged_prefix(gave_way), c.want_at == 1);
      int accepted =
          static_cast<int>(accept(sock_->sa.ss_family == AF_INET6 ? v6 : v4, nullptr, nullptr));
      ASSERT_GE(accepted, 0);
      ASSERT_EQ(csocket_write(log_, sock_, "NOOP", 4), 4);
      char got_bytes[8] = {};
      ASSERT_EQ(peer_recv(accepted, got_bytes, 4), 4);
      EXPECT_EQ(std::string(got_bytes), "NOOP");
      close_socket(accepted);
    }
    csocket_destroy(log_, &sock_);
    if (v4 >= 0) close_socket(v4);
    if (v6 >= 0) close_socket(v6);
  }
}

// A close cut short by a signal has released the descriptor already: it is
// not closed a second time (that could close a file another thread has just
// opened under the same number) and counts as closed.
TEST_F(CsocketTest, InterruptedCloseIsNotRepeated) {
#if !defined(__linux__)
  GTEST_SKIP() << "needs the Linux close() of this test program";
#else
  int peer = connect_peer(5);
  ASSERT_GE(peer, 0);
  g_close_calls = 0;
  g_close_eintr_fd = static_cast<int>(sock_->fd);
  int got = csocket_close(log_, sock_);
  g_close_eintr_fd = -1;
  EXPECT_EQ(got, 0);
  EXPECT_EQ(g_close_calls.load(), 1);
  EXPECT_EQ(sock_->fd, 0);
  EXPECT_TRUE(logged("DEBUG csocket_close(): socket closed"));
  char byte;
  EXPECT_EQ(peer_recv(peer, &byte, 1), 0);  // the peer sees the connection end
  close_socket(peer);
#endif
}

TEST_F(CsocketTest, ReadStopsAtSizeAndTerminatesTheBytes) {
  int peer = connect_peer(5);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(peer_send(peer, "0123456789abcdef", 16), 16);
  char dest[16];
  memset(dest, 'X', sizeof dest);
  ASSERT_EQ(csocket_read(log_, sock_, dest, 10), 10);
  EXPECT_EQ(std::string(dest), "0123456789");
  EXPECT_EQ(dest[11], 'X');  // nothing written past size + 1
  EXPECT_TRUE(logged("DEBUG csocket_read(): read 10 bytes"));
  close_socket(peer);
  EXPECT_EQ(csocket_read(log_, sock_, dest, 10), 6);
  EXPECT_EQ(csocket_read(log_, sock_, dest, 10), 0);
  EXPECT_EQ(dest[0], '\0');
}

TEST_F(CsocketTest, SilentServerTimesOutAndConnectionStaysUsable) {
  int peer = connect_peer(1);
  ASSERT_GE(peer, 0);
  char dest[8];
  EXPECT_EQ(csocket_read(log_, sock_, dest, 7), -1);
  EXPECT_TRUE(logged("WARN  csocket_read()::select timed out"));
  ASSERT_EQ(peer_send(peer, "late", 4), 4);
  EXPECT_EQ(csocket_read(log_, sock_, dest, 7), 4);
  EXPECT_EQ(std::string(dest), "late");
  close_socket(peer);
}

#ifndef _WIN32
// A wait interrupted by a signal is resumed, even when writing its ERROR
// line changed errno (as a failing log file write does).
std::atomic<bool> g_wait_interrupted{false};

int capture_clobbering_errno(int level, const char *text) {
  capture_line(level, text);
  if (strncmp(text, "csocket_read()::select():", 25) == 0) {
    g_wait_interrupted = true;
    errno = EIO;
  }
  return 0;
}

void on_signal(int) {}
#endif

TEST_F(CsocketTest, InterruptedWaitIsResumed) {
#ifdef _WIN32
  GTEST_SKIP() << "needs POSIX signals (pthread_kill, sigaction)";
#else
  struct sigaction action {};
  action.sa_handler = on_signal;  // no SA_RESTART: select fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int peer = connect_peer(30);
  ASSERT_GE(peer, 0);
  clog_setcallback(log_, capture_clobbering_errno);
  g_wait_interrupted = false;
  pthread_t reader = pthread_self();
  std::thread interrupter([&] {
    // Signals the reader until one has cut its wait short, then sends.
    for (int i = 0; i < 20000 && !g_wait_interrupted; ++i) {
      pthread_kill(reader, SIGUSR1);
      usleep(1000);
    }
    send(peer, "data", 4, 0);
  });
  char buffer[16];
  int got = csocket_read(log_, sock_, buffer, 15);
  interrupter.join();
  close_socket(peer);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(g_wait_interrupted);
  EXPECT_TRUE(logged("ERROR csocket_read()::select(): Interrupted system call"));
  ASSERT_EQ(got, 4);
  EXPECT_STREQ(buffer, "data");
#endif
}

TEST_F(CsocketTest, ZeroTimeoutReadsOnlyWaitingData) {
  int peer = connect_peer(0);
  ASSERT_GE(peer, 0);
  char dest[8];
  EXPECT_EQ(csocket_read(log_, sock_, dest, 7), -1);
  ASSERT_EQ(peer_send(peer, "x", 1), 1);
  // Data already waiting is read at once; wait for it to have arrived first.
#ifdef _WIN32
  WSAPOLLFD p{sock_->fd, POLLRDNORM, 0};
  ASSERT_EQ(WSAPoll(&p, 1, 10000), 1);
#else
  pollfd p{sock_->fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
#endif
  EXPECT_EQ(csocket_read(log_, sock_, dest, 7), 1);
  close_socket(peer);
}

TEST_F(CsocketTest, WriteSendsEverythingAndSurvivesAClosedPeer) {
  int peer = connect_peer(5);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(csocket_write(log_, sock_, "", 0), 0);

  // Far more than the socket buffers hold, so send() returns short.
  std::string big(8 * 1024 * 1024, 'm');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = peer_recv(peer, chunk, sizeof chunk)) > 0)
      got.append(chunk, static_cast<size_t>(n));
  });
  EXPECT_EQ(csocket_write(log_, sock_, big.data(), static_cast<int>(big.size())),
            static_cast<int>(big.size()));
#ifdef _WIN32
  shutdown(sock_->fd, SD_SEND);
#else
  shutdown(sock_->fd, SHUT_WR);
#endif
  reader.join();
  EXPECT_TRUE(got == big);
  close_socket(peer);

  // The peer is gone: sends fail with -1 instead of ending the process.
  int result = 0;
  for (int i = 0; i < 100 && result != -1; ++i) result = csocket_write(log_, sock_, "QUIT\r\n", 6);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(logged_prefix("ERROR csocket_write():send() "));
}

TEST_F(CsocketTest, CloseIsSafeToRepeatAndFailedCloseLeavesMinusOne) {
  make_socket(server_.port(), 1);
  EXPECT_EQ(csocket_close(log_, sock_), 0);
  EXPECT_EQ(sock_->fd, 0);
  EXPECT_TRUE(logged("DEBUG csocket_close(): socket closed"));
  captured_lines().clear();
  EXPECT_EQ(csocket_close(log_, sock_), 0);  // nothing open: no system call, no line
  EXPECT_FALSE(logged("DEBUG csocket_close(): socket closed"));

#ifdef _WIN32
  csocket_fd spare = socket(AF_INET, SOCK_STREAM, 0);
  closesocket(spare);  // a socket handle that is certainly not open
#else
  int spare = open("/dev/null", O_RDONLY);
  close(spare);  // a descriptor number that is certainly not open
#endif
  sock_->fd = spare;
  EXPECT_EQ(csocket_close(log_, sock_), -1);
  EXPECT_EQ(sock_->fd, -1);
  EXPECT_TRUE(logged_prefix("ERROR csocket_close()::close() "));
  EXPECT_EQ(csocket_close(log_, sock_), -1);
}

TEST_F(CsocketTest, ShutdownMakesLaterSendsFailAndReadsEnd) {
  int peer = connect_peer(1);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(csocket_shutdown(log_, sock_), 0);
  EXPECT_EQ(csocket_write(log_, sock_, "RETR 2\r\n", 8), -1);
  char dest[8];
#ifdef _WIN32
  // Winsock (as wine has it) never reports a shut-down socket readable: the
  // read waits out its time-out instead of seeing the end. Either way
  // nothing more is read from the peer.
  EXPECT_EQ(csocket_read(log_, sock_, dest, 7), -1);
  EXPECT_TRUE(logged("WARN  csocket_read()::select timed out"));
#else
  EXPECT_EQ(csocket_read(log_, sock_, dest, 7), 0);
#endif
  char got[8];
  EXPECT_EQ(peer_recv(peer, got, sizeof got), 0);  // the peer saw the end, no command
  EXPECT_GT(sock_->fd, 0);                         // still open until csocket_close
  close_socket(peer);
}

}  // namespace
