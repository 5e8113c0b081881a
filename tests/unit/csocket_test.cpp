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
#include "support/clog.h"
#include "test_support.h"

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

class CsocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_lines().clear();
    log_ = clog_open(nullptr, 0, capture_line, CLOG_TRACE);
  }
  void TearDown() override {
    if (sock_ != nullptr) {
      csocket_close(log_, sock_);
      csocket_free(log_, sock_);
    }
    clog_close(log_);
  }
  // A record set up for 127.0.0.1:port the way the POP3 client does it.
  void make_socket(uint16_t port, int timeout) {
    sock_ = csocket_new(log_);
    ASSERT_NE(sock_, nullptr);
    ASSERT_EQ(csocket_set_port(log_, sock_, port), 0);
    ASSERT_EQ(csocket_set_timeout(log_, sock_, timeout), 0);
    ASSERT_EQ(csocket_gethostbyname(log_, sock_, "127.0.0.1"), 0);
    ASSERT_EQ(csocket_set_hptosa(log_, sock_), 0);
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
  Listener server_;
  clog_info *log_ = nullptr;
  csocket *sock_ = nullptr;
};

TEST_F(CsocketTest, NewRecordHasDefaultsAndSettersCheckTheirInput) {
  sock_ = csocket_new(log_);
  ASSERT_NE(sock_, nullptr);
  EXPECT_EQ(sock_->timeout, 30);
  EXPECT_EQ(sock_->fd, 0);
  EXPECT_EQ(sock_->hp, nullptr);
  EXPECT_EQ(sock_->addr, nullptr);
  const sockaddr_in zero{};
  EXPECT_EQ(memcmp(&sock_->sa, &zero, sizeof zero), 0);

  EXPECT_EQ(csocket_set_port(log_, sock_, 110), 0);
  const auto *port = reinterpret_cast<const unsigned char *>(&sock_->sa.sin_port);
  EXPECT_EQ(port[0], 0x00);
  EXPECT_EQ(port[1], 0x6E);
  EXPECT_TRUE(logged("DEBUG csocket_set_port(): port set to 110"));

  EXPECT_EQ(csocket_set_timeout(log_, sock_, -5), -1);
  EXPECT_EQ(sock_->timeout, 30);
  EXPECT_TRUE(logged("WARN  csocket_set_timeout(): timeout was negative, returning"));
  EXPECT_EQ(csocket_set_timeout(log_, sock_, 0), 0);
  EXPECT_EQ(sock_->timeout, 0);

  EXPECT_EQ(csocket_gethostbyname(log_, sock_, "127.0.0.1"), 0);
  ASSERT_EQ(sock_->addr_len, 4);
  EXPECT_EQ(sock_->addr_type, AF_INET);
  EXPECT_EQ(csocket_set_hptosa(log_, sock_), 0);
  EXPECT_EQ(sock_->sa.sin_family, AF_INET);
  EXPECT_EQ(sock_->sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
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
      {"hptosa", csocket_set_hptosa(log_, nullptr),
       "ERROR csocket_set_hptosa(): socket parameter was NULL"},
      {"socket", csocket_socket(log_, nullptr),
       "ERROR csocket_socket(): socket parameter was NULL"},
      {"resolve no server", csocket_gethostbyname(log_, sock_, nullptr),
       "ERROR csocket_gethostbyname(): server was NULL"},
      {"resolve no sock", csocket_gethostbyname(log_, nullptr, "127.0.0.1"),
       "ERROR csocket_gethostbyname(): sock was NULL"},
      {"close", csocket_close(log_, nullptr), "ERROR csocket_close(): sock was NULL"},
      {"read", csocket_read(log_, sock_, nullptr, 10), "TRACE csocket_read(): buffer was NULL"},
      {"write", csocket_write(log_, sock_, nullptr, 10), "TRACE csocket_write(): buffer was NULL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, -1);
    EXPECT_TRUE(logged(c.want_line));
  }
  csocket_free(log_, nullptr);  // accepted
}

TEST_F(CsocketTest, UnresolvableNameFailsWithTheResolverText) {
  sock_ = csocket_new(log_);
  EXPECT_EQ(csocket_gethostbyname(log_, sock_, "no-such-host.invalid"), -1);
  const std::string prefix = "ERROR csocket_gethostbyname()::gethostbyname(no-such-host.invalid): ";
  bool found = false;
  for (const auto &line : captured_lines())
    if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size()) found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(sock_->addr, nullptr);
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
