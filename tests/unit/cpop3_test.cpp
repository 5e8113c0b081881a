// cpop3_test - the POP3 client against a scripted peer of its own on 127.0.0.1.
//
// The peer plays one connection from a script: read a command, send bytes,
// send a piece and wait until the client has read it (so that the client's
// reads end exactly where the test wants them to), stall until the client
// gives up, drop the connection, or flood. Every command the client sends is
// recorded, also those after the script ran out, so a test can tell that a
// DELE or QUIT was never sent.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/cpop3.h"
#include "net/csocket.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

using torvane_test::capture_line;
using torvane_test::captured_lines;
using torvane_test::logged;
using torvane_test::logged_prefix;

// Runs the cpop3 client on the test's thread while a Peer thread plays a list of steps on the
// other end of a loopback connection. A test creates the session first, because the peer needs its
// descriptor, then starts the script, and only then connects. The fixture holds the session, log,
// peer and spool directory that the tests share; tests with a table of cases use a new Peer for
// each case. To check what was sent, the session is destroyed first, which ends the peer's
// reading, then the peer is joined, and then its record is compared.
struct Step {
  enum Kind { expect, send, piece, stall, drop, flood, trickle } kind;
  std::string data;
};
// An expect step takes whatever command comes next without judging it. The text is checked at the
// end against the recorded list, so a wrong command shows up there and not as a stuck script.
Step expect() { return {Step::expect, ""}; }
Step send(std::string s) { return {Step::send, std::move(s)}; }
Step piece(std::string s) { return {Step::piece, std::move(s)}; }
Step stall() { return {Step::stall, ""}; }
Step drop() { return {Step::drop, ""}; }
Step flood(std::string s) { return {Step::flood, std::move(s)}; }
// `s` one byte every 200 ms, then on with the script.
Step trickle(std::string s) { return {Step::trickle, std::move(s)}; }

// Every byte of `s` as a piece of its own.
std::vector<Step> byte_pieces(const std::string &s) {
  // With a wait after every byte, the client's reads can end at any point of the text, including
  // between CR and LF or just after a dot.
  std::vector<Step> steps;
  for (char c : s) steps.push_back(piece(std::string(1, c)));
  return steps;
}

// Serves one connection only, since run() accepts once. The connection and the pending input
// belong to the peer's thread; the record of commands is the state both threads touch while the
// script runs, and the mutex guards it.
class Peer {
 public:
  // Listening starts here, before any thread exists, so the port is known at once and a client may
  // connect before the peer's thread has reached accept().
  Peer() { listen_fd_ = torvane_test::listen_loopback(1, &port_); }
  ~Peer() {
    // The thread must have ended before the listening descriptor is closed, or it could still be
    // using that descriptor in accept().
    join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

  // Plays `script` on the next connection; `client_fd` is the client's own
  // descriptor, watched to see when a piece has been read.
  void play(std::vector<Step> script, int client_fd) {
    // Set before the thread starts, so the thread sees it without a lock. It is taken before the
    // connect, and wait_read() counts on it still being the client's socket afterwards.
    client_fd_ = client_fd;
    // The script moves into the thread's own function object, so the caller's vector may go away
    // while it plays.
    thread_ = std::thread([this, s = std::move(script)] { run(s); });
  }
  // Waits for the script to end; a peer never connected to stops waiting.
  void join() {
    // On Linux, shutting down a listening socket wakes a blocked accept() with an error, and run()
    // then returns. It does not touch an accepted connection: with a client still connected the
    // thread may sit in read_command(), so the session has to be closed before join() is called.
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> commands() {
    // Returns a copy made under the lock. The record is complete only after join(), because
    // commands still in the socket are added until the connection ends.
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  void run(const std::vector<Step> &script) {
    conn_ = accept(listen_fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    // Stays true while the connection is usable. Drop, stall and flood clear it, as does a failed
    // send or read; the remaining steps and the final reading loop are then skipped and the
    // connection is closed.
    bool open = true;
    for (const auto &step : script) {
      if (!open) break;
      switch (step.kind) {
        case Step::expect:
          open = read_command();
          break;
        case Step::send:
          open = send_all(step.data);
          break;
        case Step::piece:
          // Goes on only after the client has emptied its socket, so two pieces in a row cannot
          // melt into a single read.
          open = send_all(step.data) && wait_read();
          break;
        case Step::stall:
          // Says nothing but keeps recording, so a command sent after the client's time-out would
          // still be seen. The loop ends when the client closes its side.
          while (read_command()) {
          }
          open = false;
          break;
        case Step::drop:
          open = false;
          break;
        case Step::flood:
          // Blocks whenever the socket buffers are full and ends when a send fails, which happens
          // once the client has closed the connection.
          while (send_all(step.data)) {
          }
          open = false;
          break;
        case Step::trickle:
          for (char c : step.data) {
            // The inner break leaves only the byte loop. The failed send has also cleared `open`,
            // and that is what stops the script.
            if (!(open = send_all(std::string(1, c)))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
          break;
      }
    }
    // Records what the client sends after the last step, without answering, until it disconnects.
    // This is how an unwanted extra command becomes visible.
    while (open && read_command()) {
    }
    close(conn_);
  }
  bool send_all(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      // A send may take only part of the data, so the loop continues from what was taken.
      // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test program. Empty data sends nothing and counts as success.
      ssize_t n = ::send(conn_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits until every byte sent has reached the client and been read by it.
  bool wait_read() {
    // The limit keeps a client that stops reading from hanging the test. When it passes, the
    // script simply goes on.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      int unacked = 0, unread = 0;
      // The order of the two queries matters. Once nothing is unacknowledged, all bytes are in the
      // client's receive queue or already read, so a zero from the second query means read. Asked
      // the other way round, bytes could arrive between the queries and be missed. A failing
      // ioctl, as after the client closed its socket, also ends the wait.
      if (ioctl(conn_, SIOCOUTQ, &unacked) != 0) return true;
      if (ioctl(client_fd_, FIONREAD, &unread) != 0) return true;
      if (unacked == 0 && unread == 0) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // Reads one command line (through CR LF) and records it without its CR LF.
  bool read_command() {
    for (;;) {
      // Looks in the saved input before reading more, since one recv() may bring several commands.
      // With "A\r\nB\r\n" pending, the first call records A and leaves "B\r\n", and the next call
      // records B without touching the socket.
      size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      ssize_t n = recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

  int listen_fd_ = -1;
  int conn_ = -1;
  int client_fd_ = -1;
  uint16_t port_ = 0;
  // Bytes received but not yet recorded as a command; a partial line waits here for its CR LF.
  std::string pending_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

using torvane_test::dir_entries;
using torvane_test::read_file;

// Holds one session at a time in pop3_. Tests that bring their own Peer still store the session
// there, so numbers() and end_session() work for them and TearDown() closes it if an assertion
// leaves the test early.
class Cpop3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured lines outlive a single test, so lines from an earlier one would otherwise
    // satisfy a logged() check here.
    captured_lines().clear();
    // Opened at trace level because some tests look for TRACE and DEBUG lines, and because the
    // password checks must see everything the client logs.
    log_ = clog_open(nullptr, 0, capture_line, CLOG_TRACE);
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    template_ = dir_ + "/torvmail_XXXXXX";
    spool_.reset(spool_open(nullptr, (dir_ + "/").c_str()));
  }
  void TearDown() override {
    // The session goes first: closing it ends the peer's reading, without which join() could wait
    // forever. The log goes last because destroying the session still writes to it. A test may
    // have ended its session already; the second call then passes a pointer to null, which
    // cpop3_destroy accepts.
    end_session();
    peer_.join();
    clog_destroy(&log_);
  }
  // A session on the peer, which plays "+OK ready" and then `script`;
  // connected unless `connect` is false.
  void start(std::vector<Step> script, int timeout = 10, bool connect = true) {
    pop3_ = cpop3_init(log_, "127.0.0.1", peer_.port(), timeout);
    ASSERT_NE(pop3_, nullptr);
    // With `connect` false no greeting is added, so the script has to bring its own if the test
    // connects later.
    if (connect) script.insert(script.begin(), send("+OK ready\r\n"));
    // The peer must be playing before the connect below, which does not return success until it
    // has read a greeting.
    peer_.play(std::move(script), pop3_->sock->fd);
    if (connect) {
      ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    }
  }
  void end_session() {
    // Destroying a session sends no QUIT: tests that never call cpop3_quit find none in the peer's
    // record. It also sets the caller's pointer to null.
    cpop3_destroy(log_, &pop3_);
    EXPECT_EQ(pop3_, nullptr);
  }
  // Takes the place of STAT and LIST for tests about later commands, giving cpop3_retr numbers to
  // ask for. The entries start zeroed apart from the number, and the session's list keeps them.
  void add_numbers(std::initializer_list<int32_t> numbers) {
    for (int32_t n : numbers) {
      auto *entry = static_cast<cpop3_message *>(calloc(1, sizeof(cpop3_message)));
      entry->number = n;
      ASSERT_EQ(linkedlist_add(pop3_->list, entry), 1);
    }
  }
  std::vector<int32_t> numbers() {
    std::vector<int32_t> got;
    // Gives the numbers in list order, which the tests compare with the order of the server's
    // listing.
    for (linkedlist_node *n = pop3_->list->head; n != nullptr; n = n->next)
      got.push_back(static_cast<cpop3_message *>(n->data)->number);
    return got;
  }
  // The peer's record of commands, once the session is over.
  std::vector<std::string> commands_after_end() {
    // Afterwards pop3_ is null, so a test must read fields such as `last` or `failure` before
    // calling this.
    end_session();
    peer_.join();
    return peer_.commands();
  }

  clog_info *log_ = nullptr;
  Peer peer_;
  cpop3 *pop3_ = nullptr;
  torvane_test::TempDir temp_{"cpop3_test"};
  std::string dir_, template_;
  // Declared after temp_, so it is destroyed before the directory it works in.
  spool_owner spool_;
};

using Commands = std::vector<std::string>;

TEST_F(Cpop3Test, ConnectJudgesTheGreeting) {
  struct Case {
    const char *name;
    std::string greeting;
    int want;
  };
  const Case cases[] = {
      {"ok", "+OK POP3 ready\r\n", 0},
      {"error", "-ERR go away\r\n", -1},
      {"nul bytes", "+OK \0\0 ready\r\n"s, 0},
      // A server that closes without a word has not greeted: no session.
      {"empty then closed", "", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Needs a peer per case, because one plays a single connection.
    Peer peer;
    cpop3 *pop3 = cpop3_init(log_, "127.0.0.1", peer.port(), 5);
    ASSERT_NE(pop3, nullptr);
    // Sending the empty greeting puts nothing on the wire, so in the last case the client sees
    // only the end of the connection.
    peer.play({send(c.greeting), drop()}, pop3->sock->fd);
    EXPECT_EQ(cpop3_connect(log_, pop3), c.want);
    cpop3_destroy(log_, &pop3);
  }
  EXPECT_TRUE(logged("DEBUG POP3:: -ERR go away"));
}

TEST_F(Cpop3Test, OverlongReplyLineIsReadToItsEndAndCut) {
  // The tail of a greeting longer than the reply buffer must not be taken for
  // the reply to USER, which here is an error.
  std::string greeting = "+OK " + std::string(3000, 'g') + "\r\n";
  // The script carries its own greeting, so start() is told not to connect and the test does it in
  // the next line.
  start({send(greeting), expect(), send("-ERR no such user\r\n")}, 5, false);
  EXPECT_EQ(cpop3_connect(log_, pop3_), 0);
  EXPECT_EQ(cpop3_user(log_, pop3_, "alice"), -1);
  EXPECT_EQ(commands_after_end(), Commands{"USER alice"});
}

TEST_F(Cpop3Test, ReplyLineThatNeverEndsAbandonsTheSession) {
  // The reply is 1000 bytes at a time with no line end at all. Unlike an overlong line that does
  // end, there is no point from which the client could read on in step, so it has to close the
  // session.
  start({expect(), flood(std::string(1000, 'x'))});
  EXPECT_EQ(cpop3_user(log_, pop3_, "alice"), -1);
  EXPECT_TRUE(logged("ERROR cpop3_abandon(): lost step with the server, closing the session"));
  EXPECT_EQ(cpop3_quit(log_, pop3_), -1);
  EXPECT_EQ(commands_after_end(), Commands{"USER alice"});
}

TEST_F(Cpop3Test, LoginSendsExactCommandsAndNeverLogsThePassword) {
  start({expect(), send("+OK\r\n"), expect(), send("-ERR invalid login\r\n"), expect(),
         send("+OK bye\r\n")});
  // Sent as it stands, this password would reach the server as two commands, PASS and DELE 1. The
  // exact list checked below, which begins with USER, shows that not even the first half went out.
  EXPECT_EQ(cpop3_pass(log_, pop3_, "s3cr3t\r\nDELE 1"), -1);  // refused, nothing sent
  EXPECT_EQ(cpop3_user(log_, pop3_, "alice"), 0);
  EXPECT_EQ(cpop3_pass(log_, pop3_, "s3cr3t-pw"), -1);
  EXPECT_EQ(cpop3_quit(log_, pop3_), 0);
  EXPECT_EQ(commands_after_end(), (Commands{"USER alice", "PASS s3cr3t-pw", "QUIT"}));
  EXPECT_TRUE(logged("DEBUG cpop3_pass(): finished sending password"));
  EXPECT_TRUE(logged("DEBUG POP3:: -ERR invalid login"));
  // Both passwords contain "s3cr3t", so one search over all captured lines covers the refused one
  // and the one that was sent.
  for (const auto &line : captured_lines())
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(Cpop3Test, NullArgumentsAreRefused) {
  // The session is never connected. The peer waits in accept() until TearDown() joins it, and the
  // refusals have to come from the argument checks alone.
  start({}, 10, false);
  EXPECT_EQ(cpop3_user(log_, nullptr, "a"), -1);
  EXPECT_TRUE(logged("ERROR cpop3_user(): pop3 struct or user was NULL"));
  EXPECT_EQ(cpop3_pass(log_, pop3_, nullptr), -1);
  EXPECT_TRUE(logged("ERROR cpop3_pass(): pop3 struct or pass was NULL"));
  EXPECT_EQ(cpop3_dele(log_, nullptr), -1);
  EXPECT_TRUE(logged("ERROR cpop3_dele(): pop3 was NULL"));
  EXPECT_EQ(cpop3_retr(log_, nullptr, spool_.get()), nullptr);
  EXPECT_TRUE(logged_prefix("ERROR cpop3_retr(): pop3 ("));
  EXPECT_EQ(cpop3_retr(log_, pop3_, spool_.get()), nullptr);
  EXPECT_TRUE(logged("DEBUG cpop3_retr(); no message to download"));
  // Two different nulls are accepted: a pointer to a null session here, and a null in place of
  // that pointer three lines below.
  cpop3 *none = nullptr;
  cpop3_destroy(log_, &none);
  EXPECT_TRUE(logged("DEBUG cpop3_disconnect(): failed, was passed a NULL ptr"));
  cpop3_destroy(log_, nullptr);
}

TEST_F(Cpop3Test, StatCountsAndListFillsTheNumbers) {
  const std::string listing = "+OK 3 messages\r\n1 120\r\n2 200\r\n3 340\r\n.\r\n";
  struct Case {
    const char *name;
    std::vector<Step> script;
    int want_count;
    std::vector<int32_t> want_numbers;
    Commands want_commands;
  };
  // The same dialogue as "three messages", but with the STAT reply as one piece and every byte of
  // the listing as its own, so the parser has to join numbers and line ends across reads.
  std::vector<Step> byte_by_byte{expect(), piece("+OK 3 660\r\n"), expect()};
  for (auto &s : byte_pieces(listing)) byte_by_byte.push_back(s);
  byte_by_byte.push_back(expect());
  byte_by_byte.push_back(send("-ERR in step\r\n"));
  // The result is the count STAT gave, even when LIST then fails: "list error" returns 3 with no
  // numbers. A count of 0 means LIST is not sent at all. Listed numbers keep the server's order
  // and lines that do not start with a number are skipped, so "junk lines" yields 7 and 9. A row
  // without QUIT in its commands is one where the session was lost.
  const Case cases[] = {
      {"empty mailbox",
       {expect(), send("+OK 0 0\r\n"), expect(), send("-ERR in step\r\n")},
       0,
       {},
       {"STAT", "QUIT"}},
      {"stat error",
       {expect(), send("-ERR locked\r\n"), expect(), send("-ERR in step\r\n")},
       -1,
       {},
       {"STAT", "QUIT"}},
      {"three messages",
       {expect(), send("+OK 3 660\r\n"), expect(), send(listing), expect(),
        send("-ERR in step\r\n")},
       3,
       {1, 2, 3},
       {"STAT", "LIST", "QUIT"}},
      {"listing fed byte by byte", byte_by_byte, 3, {1, 2, 3}, {"STAT", "LIST", "QUIT"}},
      {"list error",
       {expect(), send("+OK 3 660\r\n"), expect(), send("-ERR no listing\r\n"), expect(),
        send("-ERR in step\r\n")},
       3,
       {},
       {"STAT", "LIST", "QUIT"}},
      {"out of order",
       {expect(), send("+OK 3 30\r\n"), expect(), send("+OK\r\n3 5\r\n1 5\r\n2 5\r\n.\r\n"),
        expect(), send("-ERR in step\r\n")},
       3,
       {3, 1, 2},
       {"STAT", "LIST", "QUIT"}},
      // Fetched twice and deleted by an ambiguous number: a protocol error.
      {"a number listed twice",
       {expect(), send("+OK 3 30\r\n"), expect(), send("+OK\r\n2 5\r\n1 5\r\n2 5\r\n.\r\n"),
        expect(), send("-ERR in step\r\n")},
       -1,
       {},
       {"STAT", "LIST"}},
      {"junk lines and nul bytes skipped",
       {expect(), send("+OK 2 10\r\n"), expect(),
        send("+OK\r\nsize only\r\n7 5\r\n\0\0\r\n9 5\r\n.\r\n"s), expect(),
        send("-ERR in step\r\n")},
       2,
       {7, 9},
       {"STAT", "LIST", "QUIT"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 10);
    ASSERT_NE(pop3_, nullptr);
    std::vector<Step> script = c.script;
    script.insert(script.begin(), send("+OK ready\r\n"));
    peer.play(script, pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    EXPECT_EQ(cpop3_stat(log_, pop3_), c.want_count);
    EXPECT_EQ(numbers(), c.want_numbers);
    // QUIT is answered by an error so that its result differs from a normal goodbye. Whether it
    // was sent is read from the record: a lost session returns -1 too, but without a QUIT there.
    EXPECT_EQ(cpop3_quit(log_, pop3_), -1);  // the QUIT's own "-ERR in step"
    end_session();
    peer.join();
    EXPECT_EQ(peer.commands(), c.want_commands);
  }
  EXPECT_TRUE(logged("DEBUG cpop3_stat(): 3 messages, 660 bytes"));
  EXPECT_TRUE(logged("TRACE cpop3_stat(): Found the end of the 'LIST' output."));
}

// LIST sizes and UIDL ids land in the listing's entries; an id of the wrong
// shape, or for a number not listed, is not stored.
TEST_F(Cpop3Test, ListSizesAndUniqueIds) {
  // RFC 1939 allows an id 70 characters at most, so this is one too many.
  const std::string long_id(71, 'x');
  struct Case {
    const char *name;
    std::string uidl_reply;
    int want_result;
    std::vector<std::string> want_ids;
    int want_lost = 0;
  };
  // Expected ids are in the order of the listing, 1 2 3, whatever order UIDL used, because an id
  // is matched by message number and not by position. In "bad and unknown ids" message 1 has the
  // overlong id, message 2 a control byte and 9 is not in the listing, so only message 3 gets one.
  // The call still succeeds there.
  const Case cases[] = {
      {"ids", "+OK\r\n1 abc\r\n2  <id@host>\r\n3 z\r\n.\r\n", 0, {"abc", "<id@host>", "z"}},
      {"ids in another order", "+OK\r\n3 z\r\n1 abc\r\n2 b\r\n.\r\n", 0, {"abc", "b", "z"}},
      // Message text among the ids: a message listed twice.
      {"a number twice", "+OK\r\n1 abc\r\n2 b\r\n1 again\r\n.\r\n", -1, {"", "", ""}, 1},
      {"bad and unknown ids",
       "+OK\r\n1 " + long_id + "\r\n2 a\x01b\r\n9 nine\r\n3 ok\r\n.\r\n",
       0,
       {"", "", "ok"}},
      {"no UIDL", "-ERR unknown command\r\n", -1, {"", "", ""}},
      // An id of 10 KB costs only its own message its id.
      {"10 KB id",
       "+OK\r\n1 a1\r\n2 " + std::string(10240, 'k') + "\r\n3 c3\r\n.\r\n",
       0,
       {"a1", "", "c3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 10);
    ASSERT_NE(pop3_, nullptr);
    // The second LIST line has a number but no size. The entry is kept with size -1, which tells
    // an unknown size from a real one.
    peer.play({send("+OK ready\r\n"), expect(), send("+OK 3 660\r\n"), expect(),
               send("+OK\r\n1 120\r\n2\r\n3 340\r\n.\r\n"), expect(), send(c.uidl_reply), expect(),
               send("+OK bye\r\n")},
              pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    ASSERT_EQ(cpop3_stat(log_, pop3_), 3);
    EXPECT_EQ(cpop3_uidl(log_, pop3_), c.want_result);
    // The flag follows the command as a whole: it is 1 when the reply was usable, even if some
    // messages ended up without an id.
    EXPECT_EQ(pop3_->has_uidl, c.want_result == 0 ? 1 : 0);
    std::vector<int64_t> sizes;
    std::vector<std::string> ids;
    for (linkedlist_node *n = pop3_->list->head; n != nullptr; n = n->next) {
      sizes.push_back(static_cast<cpop3_message *>(n->data)->size);
      ids.push_back(static_cast<cpop3_message *>(n->data)->uid);
    }
    EXPECT_EQ(sizes, (std::vector<int64_t>{120, -1, 340}));
    EXPECT_EQ(ids, c.want_ids);
    EXPECT_EQ(pop3_->lost, c.want_lost);
    EXPECT_EQ(cpop3_quit(log_, pop3_), c.want_lost != 0 ? -1 : 0);  // in step unless lost
    end_session();
    peer.join();
  }
  EXPECT_TRUE(logged("WARN  cpop3_uidl(): message 1 has no usable unique id"));
  EXPECT_TRUE(logged("WARN  cpop3_uidl(): message 2 has no usable unique id"));
}

// A session whose server has gone sends nothing more: the next command
// fails at once, without reaching any server.
TEST_F(Cpop3Test, LostSessionSendsNothingMore) {
  // Both ways leave DELE without a reply. The session is made with a time-out of one second, so
  // the stalled case ends quickly.
  const Step drops[][1] = {{drop()}, {stall()}};
  for (const auto &how : drops) {
    SCOPED_TRACE(how[0].kind == Step::drop ? "dropped" : "timed out");
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 1);
    ASSERT_NE(pop3_, nullptr);
    peer.play({send("+OK ready\r\n"), expect(), how[0]}, pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    add_numbers({4});
    // Set by hand because DELE names the last message asked for and this test never retrieves one.
    pop3_->last = 4;
    EXPECT_EQ(cpop3_dele(log_, pop3_), -1);
    EXPECT_EQ(pop3_->lost, 1);
    EXPECT_EQ(cpop3_quit(log_, pop3_), -1);
    // Message 4 is still in the list, so there is something to ask for; null comes back because
    // the session is lost, not because the list is empty.
    EXPECT_EQ(cpop3_retr(log_, pop3_, spool_.get()), nullptr);
    end_session();
    peer.join();
    EXPECT_EQ(peer.commands(), Commands{"DELE 4"});
  }
}

// A reply must be "+OK" or "-ERR" and come only when one is due. Anything
// else is a protocol error: the session is lost, nothing more is sent (so
// no DELE can go out on the strength of a line that was no reply to it),
// and `failure` says why.
TEST_F(Cpop3Test, ProtocolErrorsLoseTheSession) {
  const std::string msg = "+OK 12 octets\r\nSubject: a\r\n\r\nbody\r\n.\r\n";
  struct Case {
    const char *name;
    std::vector<Step> script;
    std::string want_failure;
  };
  // The first two rows leave extra bytes behind a complete message, so the trouble is there before
  // DELE has had an answer. The last two deliver the message properly and then answer DELE with a
  // line that is no status line. The failure text tells the two kinds apart.
  const Case cases[] = {
      {"RETR reply sent twice", {expect(), send(msg + msg)}, "protocol error: the server sent"},
      {"stray line after a reply",
       {expect(), send(msg + "+OK\r\n")},
       "protocol error: the server sent"},
      {"message text as the DELE reply",
       {expect(), send(msg), expect(), send("Subject: a\r\n")},
       "protocol error: the reply to DELE"},
      {"near miss as the DELE reply",
       {expect(), send(msg), expect(), send("+OKAY\r\n")},
       "protocol error: the reply to DELE"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 5);
    ASSERT_NE(pop3_, nullptr);
    std::vector<Step> script = c.script;
    script.insert(script.begin(), send("+OK ready\r\n"));
    peer.play(script, pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    add_numbers({1, 2});
    char *path = cpop3_retr(log_, pop3_, spool_.get());
    ASSERT_NE(path, nullptr);  // the first copy is whole
    EXPECT_EQ(read_file(path), "Subject: a\r\n\r\nbody\r\n");
    cfile_unlink(path);
    free(path);
    EXPECT_EQ(cpop3_dele(log_, pop3_), -1);
    EXPECT_EQ(pop3_->lost, 1);
    // rfind with position 0 matches only at the start, so this is a prefix check; the end of the
    // text may quote what the server sent.
    EXPECT_EQ(std::string(pop3_->failure).rfind(c.want_failure, 0), 0u) << pop3_->failure;
    EXPECT_EQ(cpop3_quit(log_, pop3_), -1);
    end_session();
    peer.join();
    const auto sent = peer.commands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "QUIT"), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "RETR 2"), 0);
  }
}

// A stray status line that came after RETR was sent passes for its reply;
// the real reply then begins the message. Such a message is not stored, and
// the session ends there.
TEST_F(Cpop3Test, MessageBeginningWithAStatusLineIsNotStored) {
  const std::string real = "+OK 12 octets\r\nSubject: a\r\n\r\nbody\r\n.\r\n";
  // In all three replies the first "+OK" is taken as the answer to RETR, so the next status line
  // becomes the first line of the message. The rows cover a second full reply, an error line and a
  // bare "+OK".
  const std::string cases[] = {"+OK\r\n" + real, "+OK\r\n-ERR no such message\r\n.\r\n",
                               "+OK\r\n+OK\r\n.\r\n"};
  for (const auto &reply : cases) {
    SCOPED_TRACE(reply);
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 5);
    ASSERT_NE(pop3_, nullptr);
    peer.play({send("+OK ready\r\n"), expect(), send(reply)}, pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    add_numbers({1});
    int result = 0;
    EXPECT_EQ(cpop3_retr(log_, pop3_, spool_.get(), &result), nullptr);
    EXPECT_EQ(result, CPOP3_RETR_FAILED);
    EXPECT_EQ(pop3_->lost, 1);
    EXPECT_STREQ(pop3_->failure, "protocol error: message 1 begins with a status line");
    // A file begun for the message must be gone as well, not just left unreported.
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{});
    end_session();
    peer.join();
  }
  // A first line that only begins like one is an ordinary message.
  start({expect(), send("+OK\r\n+OKish text\r\n.\r\n")});
  add_numbers({1});
  char *path = cpop3_retr(log_, pop3_, spool_.get());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(read_file(path), "+OKish text\r\n");
  cfile_unlink(path);
  free(path);
}

// QUIT and DELE succeed only on a strict "+OK"; "-ERR" fails them and keeps
// the session in step; the server's line is the failure text.
TEST_F(Cpop3Test, QuitAndDeleSucceedOnlyOnOk) {
  struct Case {
    const char *name;
    std::string reply;
    int want;
    int want_lost;
  };
  // `want` and `want_lost` are separate because -1 has two meanings: a proper "-ERR" leaves the
  // session usable, while a line that is no status line loses it.
  const Case cases[] = {
      {"ok", "+OK\r\n", 0, 0},
      {"ok with text", "+OK bye\r\n", 0, 0},
      {"error", "-ERR some deleted messages not removed\r\n", -1, 0},
      {"neither", "OK\r\n", -1, 1},
      {"empty line", "\r\n", -1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both commands go through the same rows, each on a new connection because QUIT ends one.
    for (bool quit : {false, true}) {
      Peer peer;
      pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 5);
      ASSERT_NE(pop3_, nullptr);
      peer.play({send("+OK ready\r\n"), expect(), send(c.reply)}, pop3_->sock->fd);
      ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
      pop3_->last = 3;
      EXPECT_EQ(quit ? cpop3_quit(log_, pop3_) : cpop3_dele(log_, pop3_), c.want);
      EXPECT_EQ(pop3_->lost, c.want_lost);
      // Only the "-ERR" row gets here, so the expected text can be written out in full.
      if (c.want_lost == 0 && c.want != 0) {
        EXPECT_STREQ(pop3_->failure, "the server said \"-ERR some deleted messages not removed\"");
      }
      end_session();
      peer.join();
    }
  }
}

// max_size holds whatever LIST said: storing stops past it, the rest is read
// and dropped (the session goes on), and the result says "too large". A rest
// that never ends loses the session instead of growing without end.
TEST_F(Cpop3Test, RetrStopsStoringAtMaxSize) {
  const std::string body = std::string(90, 'b') + "\r\n";  // 92 bytes a line
  struct Case {
    const char *name;
    std::vector<Step> reply;
    int want;
    bool in_step;
  };
  // With the limit of 184 bytes set below, two lines of 92 fill it exactly and are stored. A third
  // makes 276, so the message is too large but has an end, and the session survives. The endless
  // one has no end to read to.
  const Case cases[] = {
      {"exactly max_size", {send("+OK 500\r\n" + body + body + ".\r\n")}, CPOP3_RETR_STORED, true},
      {"past max_size",
       {send("+OK 500\r\n" + body + body + body + ".\r\n")},
       CPOP3_RETR_TOO_LARGE,
       true},
      {"without end", {send("+OK 500\r\n"), flood(body)}, CPOP3_RETR_FAILED, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 10);
    ASSERT_NE(pop3_, nullptr);
    pop3_->max_size = 2 * static_cast<int64_t>(body.size());
    std::vector<Step> script{send("+OK ready\r\n"), expect()};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    // In the row without end these two steps are never played, since a flood leaves the connection
    // closed.
    script.push_back(expect());
    script.push_back(send("+OK bye\r\n"));
    peer.play(script, pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    add_numbers({1});
    cfile *file = cfile_mkstemp(template_.c_str());
    ASSERT_NE(file, nullptr);
    // Copied now, because the file object is destroyed before the contents are read back.
    const std::string path = file->path;
    EXPECT_EQ(cpop3_retr_into(log_, pop3_, &file), c.want);
    EXPECT_EQ(file->fd, -1);
    cfile_destroy(&file);
    if (c.want == CPOP3_RETR_STORED) {
      EXPECT_EQ(read_file(path), body + body);
    } else {
      // What a failed call leaves in the file is not fixed, only that it never exceeds max_size.
      EXPECT_LE(read_file(path).size(), static_cast<size_t>(pop3_->max_size));
    }
    cfile_unlink(path.c_str());
    EXPECT_EQ(cpop3_quit(log_, pop3_), c.in_step ? 0 : -1);
    end_session();
    peer.join();
  }
  // 67108864 is 64 MiB, so the endless row really sends more than that over loopback before the
  // client gives up.
  EXPECT_TRUE(
      logged("ERROR cpop3_retr(): message 1 goes on past 67108864 bytes more than "
             "max_size"));
}

// A server that trickles a byte now and then never trips the per-read
// time-out; the session's own limit ends it, and says so.
TEST_F(Cpop3Test, SessionTimeLimitEndsATrickle) {
  pop3_ = cpop3_init(log_, "127.0.0.1", peer_.port(), 5);
  ASSERT_NE(pop3_, nullptr);
  // The script would take about 9 seconds: "+OK\r\n" and 40 more bytes are 45, at 200 ms each. No
  // gap comes near the 5 second read time-out, so only this limit can end the call within the 4
  // seconds checked below.
  pop3_->session_timeout = 1;
  peer_.play({send("+OK ready\r\n"), expect(), trickle("+OK\r\n" + std::string(40, 'x'))},
             pop3_->sock->fd);
  ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
  add_numbers({1});
  const auto started = std::chrono::steady_clock::now();
  // The limit strikes inside the message, after the status line, so a file may already have been
  // begun; the empty directory checked below shows it was removed.
  EXPECT_EQ(cpop3_retr(log_, pop3_, spool_.get()), nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(pop3_->lost, 1);
  EXPECT_STREQ(pop3_->failure, "the time limit of the session has passed");
  EXPECT_TRUE(logged("ERROR csocket_read(): the time limit of the session has passed"));
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{});
}

// A server whose connection queue is full never answers the connect; the
// session's limit ends the wait, however long the system would go on.
TEST_F(Cpop3Test, SessionTimeLimitEndsAConnectThatHangs) {
  uint16_t port = 0;
  int listener = torvane_test::listen_loopback(0, &port);
  int queued = socket(AF_INET, SOCK_STREAM, 0);  // fills the queue; never accepted
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  // The ordinary time-out is 30 seconds and the bound below is 10, so a pass shows that the
  // session's limit of one second ended the wait.
  cpop3 *pop3 = cpop3_init(log_, "127.0.0.1", port, 30);
  ASSERT_NE(pop3, nullptr);
  pop3->session_timeout = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(cpop3_connect(log_, pop3), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_STREQ(pop3->failure, "connect: Connection timed out");
  EXPECT_TRUE(logged("ERROR csocket_connect(): the time limit of the session has passed"));
  cpop3_destroy(log_, &pop3);
  close(queued);
  close(listener);
}

// The reason of a failure is kept for the caller's report: the server's
// line or the system's reason, never the password.
TEST_F(Cpop3Test, FailureTextNamesTheReason) {
  // The ESC byte could start a terminal control sequence when the log is displayed. It comes out
  // as "?", while the harmless "[2J" after it stays.
  start(
      {expect(), send("+OK\r\n"), expect(), send("-ERR [AUTH] Authentication\x1b[2J failed.\r\n")});
  EXPECT_EQ(cpop3_user(log_, pop3_, "alice"), 0);
  // A command that succeeds leaves the failure text empty, so text found later belongs to a later
  // command.
  EXPECT_STREQ(pop3_->failure, "");
  EXPECT_EQ(cpop3_pass(log_, pop3_, "s3cr3t"), -1);
  // Control bytes of the server's line are not handed on to the log.
  EXPECT_STREQ(pop3_->failure, "the server said \"-ERR [AUTH] Authentication?[2J failed.\"");
  EXPECT_TRUE(logged("DEBUG POP3:: -ERR [AUTH] Authentication?[2J failed."));
  end_session();

  // A port bound but not listening refuses connections, and stays ours.
  int bound = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one, and getsockname() below reads
  // which. Keeping the socket bound stops another process from taking the port and answering.
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(bound, reinterpret_cast<sockaddr *>(&sa), &len);
  cpop3 *pop3 = cpop3_init(log_, "127.0.0.1", ntohs(sa.sin_port), 5);
  ASSERT_NE(pop3, nullptr);
  EXPECT_EQ(cpop3_connect(log_, pop3), -1);
  EXPECT_STREQ(pop3->failure, "connect: Connection refused");
  cpop3_destroy(log_, &pop3);
  close(bound);
}

// cpop3_retr_into stores into the caller's file and leaves it closed; after
// an error reply the file is closed and empty.
TEST_F(Cpop3Test, RetrIntoTheCallersFile) {
  start({expect(), send("+OK\r\n..dot\r\nend\r\n.\r\n"), expect(), send("-ERR gone\r\n"), expect(),
         send("+OK bye\r\n")});
  add_numbers({1, 2});
  // The first pass gets message 1 with its doubled dot undone, "..dot" to ".dot"; the second gets
  // the error reply. Each uses a new file, so an empty one after the error is not left over from
  // the first.
  for (int want : {0, -1}) {
    cfile *file = cfile_mkstemp(template_.c_str());
    ASSERT_NE(file, nullptr);
    const std::string path = file->path;
    EXPECT_EQ(cpop3_retr_into(log_, pop3_, &file), want);
    // The call closes the descriptor in both outcomes, but the object stays the caller's to
    // destroy.
    EXPECT_EQ(file->fd, -1);
    EXPECT_EQ(read_file(path), want == 0 ? ".dot\r\nend\r\n" : "");
    cfile_destroy(&file);
  }
  EXPECT_EQ(cpop3_quit(log_, pop3_), 0);
  EXPECT_EQ(commands_after_end(), (Commands{"RETR 1", "RETR 2", "QUIT"}));
}

TEST_F(Cpop3Test, StatCountLargerThanTheListing) {
  start({expect(), send("+OK 3 30\r\n"), expect(), send("+OK\r\n4 10\r\n6 10\r\n.\r\n"), expect(),
         send("+OK\r\nfour\r\n.\r\n"), expect(), send("+OK\r\nsix\r\n.\r\n")});
  ASSERT_EQ(cpop3_stat(log_, pop3_), 3);
  std::vector<std::string> stored;
  // STAT promised three messages and LIST named two. The third call finds no number left, sends
  // nothing and returns null, which is why `last` is still 6 and the record ends with RETR 6.
  for (int i = 0; i < 3; ++i) {
    char *path = cpop3_retr(log_, pop3_, spool_.get());
    if (path != nullptr) stored.push_back(read_file(path));
    free(path);
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"four\r\n", "six\r\n"}));
  EXPECT_EQ(pop3_->last, 6);
  EXPECT_TRUE(logged("DEBUG cpop3_retr(): there was not a message number to RETR"));
  EXPECT_EQ(commands_after_end(), (Commands{"STAT", "LIST", "RETR 4", "RETR 6"}));
}

TEST_F(Cpop3Test, ListingThatNeverEndsIsGivenUp) {
  struct Case {
    const char *name;
    Step list_reply;
    std::string want_line;
  };
  // The flood is stopped by the limit on the reply's length, the stall by the one second time-out.
  // In both, the line for message 1 had already arrived, yet no numbers are kept: a partial
  // listing is not used.
  const Case cases[] = {
      {"flood", flood("x 100\r\n"),
       "ERROR cpop3_multiline_read(): LIST reply longer than 2048 bytes, ignoring it"},
      {"stall", stall(), "WARN  csocket_read()::select timed out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the line expected from one row cannot come from the other.
    captured_lines().clear();
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 1);
    ASSERT_NE(pop3_, nullptr);
    peer.play({send("+OK ready\r\n"), expect(), send("+OK 2 200\r\n"), expect(),
               send("+OK\r\n1 100\r\n"), c.list_reply},
              pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    EXPECT_EQ(cpop3_stat(log_, pop3_), -1);  // lost: no listing to go by
    EXPECT_EQ(numbers(), std::vector<int32_t>{});
    EXPECT_TRUE(logged(c.want_line));
    EXPECT_EQ(cpop3_retr(log_, pop3_, spool_.get()), nullptr);
    EXPECT_EQ(cpop3_quit(log_, pop3_), -1);  // abandoned: QUIT never leaves
    end_session();
    peer.join();
    EXPECT_EQ(peer.commands(), (Commands{"STAT", "LIST"}));
  }
}

// How a stored message must look for a given reply to RETR, however the
// reply is cut into reads.
TEST_F(Cpop3Test, RetrStoresTheMessageUnstuffed) {
  std::string big_wire = "+OK big\r\n", big_want;
  // Builds the stored form and the wire form side by side, about 72 KB when stored. Every third
  // line begins with a dot, which the wire form doubles: for i = 3 the line is ".3zzz" and goes
  // out as "..3zzz". The changing length moves line ends to ever different places in the client's
  // buffer.
  for (int i = 0; i < 3000; ++i) {
    std::string line = i % 3 == 0 ? "." : "";
    line += std::to_string(i);
    line.append(i % 37, 'z');
    big_want += line + "\r\n";
    big_wire += (line[0] == '.' ? "." : "") + line + "\r\n";
  }
  big_wire += ".\r\n";
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    std::string want;
  };
  // Covers the dot rules in turn: "..x" loses one dot, "y" is untouched, "..." becomes "..", ".a"
  // loses its only dot, and a line that is just "." ends the message.
  const std::string stuffed = "+OK 20 octets\r\n..x\r\ny\r\n...\r\n.a\r\n.\r\n";
  std::vector<std::string> each_byte;
  for (char ch : stuffed) each_byte.emplace_back(1, ch);
  // Further rules shown by the rows: a zero byte is stored as a blank, a lone LF is kept as it is,
  // and a dot line after a lone LF still ends the message.
  const Case cases[] = {
      {"plain", {"+OK 25 octets\r\nSubject: a\r\n\r\nbody\r\n.\r\n"}, "Subject: a\r\n\r\nbody\r\n"},
      {"dot-stuffing", {stuffed}, ".x\r\ny\r\n..\r\na\r\n"},
      {"dot-stuffing byte by byte", each_byte, ".x\r\ny\r\n..\r\na\r\n"},
      {"empty message", {"+OK 0 octets\r\n.\r\n"}, ""},
      {"nul bytes", {"+OK\r\na\0b\r\n\0\r\n.\r\n"s}, "a b\r\n \r\n"},
      {"terminator split after the dot", {"+OK\r\nline\r\n.", "\r\n"}, "line\r\n"},
      {"terminator split before the dot", {"+OK\r\nline\r\n", ".\r\n"}, "line\r\n"},
      {"terminator split inside", {"+OK\r\nline\r", "\n.", "\r", "\n"}, "line\r\n"},
      {"status line split", {"+O", "K 5\r", "\nabc\r\n.\r\n"}, "abc\r\n"},
      {"lone LF line ends kept", {"+OK\r\na\nb\n.\r\n"}, "a\nb\n"},
      {"big message with stuffed lines", {big_wire}, big_want},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 10);
    ASSERT_NE(pop3_, nullptr);
    std::vector<Step> script{send("+OK ready\r\n"), expect()};
    // Sent as pieces, so the client's reads end where the row cuts the text and the terminator
    // really arrives in parts.
    for (const auto &p : c.pieces) script.push_back(piece(p));
    script.push_back(expect());
    script.push_back(send("-ERR in step\r\n"));
    peer.play(script, pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    add_numbers({2});
    char *path = cpop3_retr(log_, pop3_, spool_.get());
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(std::string(path).rfind(dir_ + "/torvmail_", 0), 0u);
    // Compared inside EXPECT_TRUE so that a failure prints the first 200 bytes and not two copies
    // of the big message.
    EXPECT_TRUE(read_file(path) == c.want) << read_file(path).substr(0, 200);
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
    unlink(path);
    free(path);
    EXPECT_EQ(cpop3_quit(log_, pop3_), -1);  // QUIT's own reply: the terminator was read whole
    end_session();
    peer.join();
    EXPECT_EQ(peer.commands(), (Commands{"RETR 2", "QUIT"}));
  }
  EXPECT_TRUE(logged("DEBUG cpop3_retr(): 20 bytes"));
  EXPECT_TRUE(logged("DEBUG cpop3_retr(): finished getting message 2"));
}

TEST_F(Cpop3Test, FailedRetrLeavesNoFile) {
  struct Case {
    const char *name;
    std::vector<Step> reply;
    bool in_step;  // the session can go on: QUIT reaches the server
  };
  // What decides `in_step` is whether the client saw the reply's end. The error replies are
  // complete, one of them far longer than the buffer, so QUIT can follow. In the terminator row
  // ".\r" has come without its LF, so the message counts as unfinished although its text is
  // complete.
  const Case cases[] = {
      {"error reply", {send("-ERR no such message\r\n")}, true},
      {"stall mid-message", {piece("+OK 100\r\nFrom: a\r\n"), stall()}, false},
      {"dropped mid-message", {piece("+OK 100\r\nFrom: a\r\n"), drop()}, false},
      {"dropped inside the terminator", {piece("+OK\r\nx\r\n.\r"), drop()}, false},
      {"status line without LF", {piece("+OK " + std::string(3000, 's')), stall()}, false},
      // Read to its end and cut: its rest is not taken for the next reply.
      {"error line longer than the buffer",
       {send("-ERR " + std::string(3000, 'e') + "\r\n")},
       true},
      {"nothing at all", {stall()}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    pop3_ = cpop3_init(log_, "127.0.0.1", peer.port(), 1);
    ASSERT_NE(pop3_, nullptr);
    std::vector<Step> script{send("+OK ready\r\n"), expect()};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    script.push_back(expect());
    script.push_back(send("+OK bye\r\n"));
    peer.play(script, pop3_->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3_), 0);
    add_numbers({1, 2});
    EXPECT_EQ(cpop3_retr(log_, pop3_, spool_.get()), nullptr);
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{});
    // The number counts as used once RETR was sent, even though nothing was stored.
    EXPECT_EQ(pop3_->last, 1);
    EXPECT_EQ(cpop3_quit(log_, pop3_), c.in_step ? 0 : -1);
    end_session();
    peer.join();
    EXPECT_EQ(peer.commands(), c.in_step ? (Commands{"RETR 1", "QUIT"}) : Commands{"RETR 1"});
  }
}

TEST_F(Cpop3Test, UnusableTemplateDropsTheMessageAndStaysInStep) {
  start({expect(), send("+OK\r\nlost\r\n.\r\n"), expect(), send("-ERR in step\r\n")});
  add_numbers({1});
  // This spool points into a directory that does not exist, so creating the file fails while the
  // reply is already on its way. The client must still read the message to its end, or QUIT would
  // get message text as its answer.
  spool_owner missing(spool_open(nullptr, (dir_ + "/no-such-dir/").c_str()));
  EXPECT_EQ(cpop3_retr(log_, pop3_, missing.get()), nullptr);
  EXPECT_TRUE(logged("ERROR cpop3_retr(): could not open temp file for saving message"));
  EXPECT_EQ(cpop3_quit(log_, pop3_), -1);  // the QUIT's own reply
  EXPECT_EQ(commands_after_end(), (Commands{"RETR 1", "QUIT"}));
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{});
}

TEST_F(Cpop3Test, DeleSendsTheLastNumber) {
  start({expect(), send("+OK\r\nm\r\n.\r\n"), expect(), send("+OK deleted\r\n"), expect(),
         send("-ERR no\r\n"), expect(), send("-ERR no\r\n")});
  add_numbers({2});
  char *path = cpop3_retr(log_, pop3_, spool_.get());
  ASSERT_NE(path, nullptr);
  free(path);
  EXPECT_EQ(cpop3_dele(log_, pop3_), 0);
  EXPECT_TRUE(logged("DEBUG cpop3_dele(): deleted message 2"));
  // `last` is kept after a deletion, so a second call sends the same number again, and this time
  // the server refuses.
  EXPECT_EQ(cpop3_dele(log_, pop3_), -1);
  EXPECT_TRUE(logged("ERROR cpop3_dele(): failed to delete message 2"));
  pop3_->last = 0;
  EXPECT_EQ(cpop3_dele(log_, pop3_), -1);
  EXPECT_TRUE(logged("ERROR cpop3_dele(): called with no 'last' message"));
  EXPECT_EQ(commands_after_end(), (Commands{"RETR 2", "DELE 2", "DELE 2", "DELE 0"}));
}

// A message bigger than a 64 KiB tmpfs: the write fails with ENOSPC.
TEST_F(Cpop3Test, FullTemporaryDirectoryStoresNothingAndStaysInStep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  // A mount namespace of its own keeps the small file system out of the rest of the machine's
  // view. Making the tree private is needed as well, since shared mounts would pass the new one
  // on.
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "unshare(CLONE_NEWNS): " << strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "mount --make-rprivate /: " << strerror(errno);
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "mount tmpfs: " << strerror(errno);
  std::string big = "+OK\r\n";
  // 4000 lines of 62 bytes are 248000 bytes, well over the 65536 the file system can hold, so the
  // write fails partway through the message.
  for (int i = 0; i < 4000; ++i) big += std::string(60, 'b') + "\r\n";
  big += ".\r\n";
  start({expect(), send(big), expect(), send("+OK\r\nsmall\r\n.\r\n"), expect(),
         send("-ERR in step\r\n")});
  add_numbers({1, 2});
  EXPECT_EQ(cpop3_retr(log_, pop3_, spool_.get()), nullptr);
  EXPECT_TRUE(logged("ERROR cpop3_retr(): could not store the message No space left on device"));
  EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{});
  // The second message can be stored because the partial file of the first was removed and its
  // space freed. That it arrives intact shows the rest of the first one was read off the
  // connection.
  char *path = cpop3_retr(log_, pop3_, spool_.get());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(read_file(path), "small\r\n");
  unlink(path);
  free(path);
  EXPECT_EQ(cpop3_quit(log_, pop3_), -1);
  EXPECT_EQ(commands_after_end(), (Commands{"RETR 1", "RETR 2", "QUIT"}));
  // Unmounted before the fixture goes, so the directory under it can be removed.
  umount(dir_.c_str());
}

// A name that does not resolve is reported by the connect, with its reason,
// so the caller can say which mailbox was not reached.
TEST_F(Cpop3Test, UnresolvableHostFailsAtConnectWithTheReason) {
  // The .invalid domain is reserved and does not resolve. Creating the session succeeds all the
  // same, because the name is looked up only by the connect.
  cpop3 *pop3 = cpop3_init(log_, "no-such-host.invalid", 110, 5);
  ASSERT_NE(pop3, nullptr);
  EXPECT_EQ(cpop3_connect(log_, pop3), -1);
  EXPECT_TRUE(logged("ERROR cpop3_connect(): failed to connect"));
  EXPECT_EQ(std::string(pop3->failure).rfind("name look-up of no-such-host.invalid: ", 0), 0u)
      << pop3->failure;
  cpop3_destroy(log_, &pop3);
}

// Only "+OK" and "-ERR" followed by a space or the line's end are status
// lines; a line of message text or a near miss is neither.
TEST(Cpop3Text, StatusIndicatorIsStrict) {
  struct Case {
    const char *text;
    int want;
  };
  // Upper case is required, nothing may precede the indicator, and a tab does not count as the
  // space after it. Text that ends right after the indicator is accepted without CR LF, and a null
  // pointer is simply a bad line.
  const Case cases[] = {
      {"+OK", CPOP3_OK},
      {"+OK\r\n", CPOP3_OK},
      {"+OK\n", CPOP3_OK},
      {"+OK 2 320\r\n", CPOP3_OK},
      {"-ERR", CPOP3_ERR},
      {"-ERR\r\n", CPOP3_ERR},
      {"-ERR [AUTH] no\r\n", CPOP3_ERR},
      {"+OKAY\r\n", CPOP3_BAD},
      {"+ok\r\n", CPOP3_BAD},
      {" +OK\r\n", CPOP3_BAD},
      {"-ERRx\r\n", CPOP3_BAD},
      {"+OK\t1\r\n", CPOP3_BAD},
      {"From: a@b\r\n", CPOP3_BAD},
      {"\r\n", CPOP3_BAD},
      {"", CPOP3_BAD},
      {nullptr, CPOP3_BAD},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(cpop3_status_of(c.text), c.want);
  }
}

TEST(Cpop3Text, IserrorNextlineAndClean) {
  struct Case {
    const char *text;
    int want_error;
    const char *want_next;  // null: no LF
  };
  // Here anything but the "+OK" row is an error, including empty and cut-off text, so doubt falls
  // on the side of failure. cpop3_nextline points just past the first LF: "+OK\r\nmore" gives
  // "more", a text that ends with its LF gives an empty string, and one without LF gives null.
  const Case cases[] = {
      {"-ERR x\r\n", -1, ""}, {"+OK\r\nmore", 0, "more"}, {"-ER", -1, nullptr},
      {"", -1, nullptr},      {"-ERRx", -1, nullptr},     {"\n", -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpop3_iserror(nullptr, c.text), c.want_error);
    const char *next = cpop3_nextline(c.text);
    if (c.want_next == nullptr) {
      EXPECT_EQ(next, nullptr);
    } else {
      ASSERT_NE(next, nullptr);
      EXPECT_STREQ(next, c.want_next);
    }
  }
  EXPECT_EQ(cpop3_nextline(nullptr), nullptr);
  EXPECT_EQ(cpop3_iserror(nullptr, nullptr), -1);
  // Five bytes of which only four are handed over. The two zero bytes inside become blanks and the
  // fifth stays zero, which shows that the length is respected.
  char bytes[] = {'a', '\0', 'b', '\0', '\0'};
  cpop3_retr_clean(bytes, 4);
  EXPECT_EQ(std::string(bytes, 5), "a b \0"s);
  cpop3_retr_clean(nullptr, 4);
  cpop3_retr_clean(bytes, 0);
}

// A reference base64 encoder of the test's own, for the expected responses.
std::string b64(const std::string &in) {
  static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Packs three bytes into 24 bits and cuts them into four digits; missing bytes count as zero and
  // their digits become "=". For "AB" the group is 0x414200, which splits into 16, 20 and 8, so
  // the result is "QUI=". The casts to uint8_t keep bytes above 0x7F from being extended with sign
  // bits.
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) group |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) group |= static_cast<uint8_t>(in[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += i + 1 < in.size() ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[group & 63] : '=';
  }
  return out;
}

TEST_F(Cpop3Test, AuthDialogues) {
  const std::string token = "ya29.tok-EN_1";
  // The literal is split after \x01 because a hex escape takes all hex digits that follow, and the
  // "a" of "auth" is one.
  const std::string xoauth2 =
      b64("user=alice@example.org\x01"
          "auth=Bearer " +
          token + "\x01\x01");
  const std::string refusal = "+ " + b64(R"({"status":"401","schemes":"bearer"})") + "\r\n";
  struct Case {
    const char *name;
    int mech;
    int initial;
    std::vector<Step> script;
    int want;
    Commands commands;  // "OB" stands for the OAUTHBEARER response
    const char *failure;
  };
  // A refusal takes an extra round: the server sends its reason as a challenge, the client answers
  // with an empty line for XOAUTH2 or "AQ==" (a single byte 1) for OAUTHBEARER, and only then
  // comes "-ERR". A "+OK" counts as a login only directly after the response was sent; before it,
  // or after a refusal's challenge, it is a protocol error, so a login is never assumed.
  const Case cases[] = {
      {"xoauth2 two-line form",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send("+ \r\n"), expect(), send("+OK Logged in.\r\n")},
       CPOP3_AUTH_OK,
       {"AUTH XOAUTH2", xoauth2},
       ""},
      {"bare + continuation",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send("+\r\n"), expect(), send("+OK\r\n")},
       CPOP3_AUTH_OK,
       {"AUTH XOAUTH2", xoauth2},
       ""},
      {"xoauth2 initial response",
       CPOP3_AUTH_XOAUTH2,
       1,
       {expect(), send("+OK Logged in.\r\n")},
       CPOP3_AUTH_OK,
       {"AUTH XOAUTH2 " + xoauth2},
       ""},
      {"xoauth2 refused: empty line ends it",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send("+ \r\n"), expect(), send(refusal), expect(),
        send("-ERR [AUTH] Authentication failed.\r\n")},
       CPOP3_AUTH_REFUSED,
       {"AUTH XOAUTH2", xoauth2, ""},
       R"(the server refused the token: "-ERR [AUTH] Authentication failed." ({"status":"401","schemes":"bearer"}))"},
      {"oauthbearer refused: AQ== ends it",
       CPOP3_AUTH_OAUTHBEARER,
       0,
       {expect(), send("+ \r\n"), expect(), send("+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=\r\n"),
        expect(), send("-ERR [AUTH] Authentication failed.\r\n")},
       CPOP3_AUTH_REFUSED,
       {"AUTH OAUTHBEARER", "OB", "AQ=="},
       "{\"status\":\"invalid_token\"}"},
      {"temporary failure",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send("+ \r\n"), expect(),
        send("-ERR [SYS/TEMP] Temporary authentication failure.\r\n")},
       CPOP3_AUTH_TEMPORARY,
       {"AUTH XOAUTH2", xoauth2},
       "the server could not check the token now: \"-ERR [SYS/TEMP] Temporary"},
      {"mechanism refused",
       CPOP3_AUTH_OAUTHBEARER,
       0,
       {expect(), send("-ERR Unsupported authentication mechanism.\r\n")},
       CPOP3_AUTH_REFUSED,
       {"AUTH OAUTHBEARER"},
       "Unsupported authentication mechanism"},
      {"continuation that is no base64",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send("+ not base64!\r\n"), expect()},
       CPOP3_AUTH_FAILED,
       {"AUTH XOAUTH2"},
       "protocol error"},
      {"+OK before the response was sent",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send("+OK\r\n"), expect()},
       CPOP3_AUTH_FAILED,
       {"AUTH XOAUTH2"},
       "protocol error"},
      {"a challenge where the first continuation belongs",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send(refusal), expect()},
       CPOP3_AUTH_FAILED,
       {"AUTH XOAUTH2"},
       "protocol error"},
      {"+OK after the refusal's challenge",
       CPOP3_AUTH_XOAUTH2,
       0,
       {expect(), send("+ \r\n"), expect(), send(refusal), expect(), send("+OK\r\n"), expect()},
       CPOP3_AUTH_FAILED,
       {"AUTH XOAUTH2", xoauth2, ""},
       "protocol error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    captured_lines().clear();
    Peer peer;
    cpop3 *pop3 = cpop3_init(log_, "127.0.0.1", peer.port(), 5);
    ASSERT_NE(pop3, nullptr);
    std::vector<Step> script = c.script;
    script.insert(script.begin(), send("+OK ready\r\n"));
    peer.play(std::move(script), pop3->sock->fd);
    ASSERT_EQ(cpop3_connect(log_, pop3), 0);
    // The OAUTHBEARER name has "=" and "," in it, which that response must write as =3D and =2C
    // because the comma separates its fields. XOAUTH2 sends the name unchanged.
    const char *user =
        c.mech == CPOP3_AUTH_OAUTHBEARER ? "al=ice,x@example.org" : "alice@example.org";
    EXPECT_EQ(cpop3_auth(log_, pop3, c.mech, user, token.c_str(), c.initial), c.want);
    // A substring check, so a row needs to give only the part that sets its failure apart.
    EXPECT_NE(std::string(pop3->failure).find(c.failure), std::string::npos) << pop3->failure;
    // The OAUTHBEARER response contains the port, and the session that knows it is destroyed
    // before the expected text is built.
    const uint16_t port = pop3->port;
    cpop3_destroy(log_, &pop3);
    peer.join();
    Commands want = c.commands;
    for (auto &command : want)
      if (command == "OB")
        command =
            b64("n,a=al=3Dice=2Cx@example.org,\x01host=127.0.0.1\x01port=" + std::to_string(port) +
                "\x01"
                "auth=Bearer " +
                token + "\x01\x01");
    EXPECT_EQ(peer.commands(), want);
    // The encoded response is searched for as well, because anyone can decode it back to the
    // token.
    for (const auto &line : captured_lines()) {
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_EQ(line.find(xoauth2), std::string::npos) << line;
    }
  }
}

TEST_F(Cpop3Test, AuthRefusesWhatWouldBreakTheResponseAndSendsNothing) {
  start({expect()});
  // A blank, a line break or a control byte could end a field or a command early, and both values
  // must be non-empty. In "to=k" the "=" stands inside the token, where bearer tokens allow it
  // only at the end.
  const char *cases[][2] = {{"alice", "tok en"},  {"alice", "tok\r\nQUIT"}, {"alice", ""},
                            {"al\x01ice", "tok"}, {"alice\r\n", "tok"},     {"", "tok"},
                            {"alice", "to=k"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c[1]);
    EXPECT_EQ(cpop3_auth(log_, pop3_, CPOP3_AUTH_XOAUTH2, c[0], c[1], 0), CPOP3_AUTH_FAILED);
  }
  // The password method is no token mechanism, so this function refuses it even with acceptable
  // arguments.
  EXPECT_EQ(cpop3_auth(log_, pop3_, CPOP3_AUTH_PASSWORD, "alice", "tok", 0), CPOP3_AUTH_FAILED);
  EXPECT_EQ(commands_after_end(), Commands{});
}

TEST(Cpop3Text, AuthLinesAreReadStrictly) {
  struct Case {
    std::string line;
    int want;
    std::string data;
  };
  // The bracketed code decides between the kinds of error: [SYS/TEMP] and [IN-USE] are temporary,
  // while [SYS/PERM] and [AUTH] are not. A challenge may be empty, but one with data must be whole
  // base64 up to the line's end. The text handed back is still encoded.
  const Case cases[] = {
      {"+OK Logged in.\r\n", CPOP3_AUTH_LINE_OK, ""},
      {"+OK\r\n", CPOP3_AUTH_LINE_OK, ""},
      {"-ERR [AUTH] Authentication failed.\r\n", CPOP3_AUTH_LINE_ERR, ""},
      {"-ERR [SYS/TEMP] Temporary authentication failure.\r\n", CPOP3_AUTH_LINE_TEMPORARY, ""},
      {"-ERR [IN-USE] busy\n", CPOP3_AUTH_LINE_TEMPORARY, ""},
      {"-ERR [SYS/PERM] no\r\n", CPOP3_AUTH_LINE_ERR, ""},
      {"+ \r\n", CPOP3_AUTH_LINE_CHALLENGE, ""},
      {"+\r\n", CPOP3_AUTH_LINE_CHALLENGE, ""},
      {"+ eyJhIjoxfQ==\r\n", CPOP3_AUTH_LINE_CHALLENGE, "eyJhIjoxfQ=="},
      {"+ eyJhIjoxfQ=", CPOP3_AUTH_LINE_BAD, ""},        // not a multiple of four
      {"+ eyJh IjoxfQ==\r\n", CPOP3_AUTH_LINE_BAD, ""},  // a space inside
      {"+ eyJhIjoxfQ==x\r\n", CPOP3_AUTH_LINE_BAD, ""},  // text after the padding
      {"+  \r\n", CPOP3_AUTH_LINE_BAD, ""},              // a second space
      {"+OKAY\r\n", CPOP3_AUTH_LINE_BAD, ""},
      {"-ERRx\r\n", CPOP3_AUTH_LINE_BAD, ""},
      {"", CPOP3_AUTH_LINE_BAD, ""},
      {"+ eyJh\0QQ==\r\n"s, CPOP3_AUTH_LINE_BAD, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const char *data = nullptr;
    int size = -1;
    // The length is passed along, so the zero byte in the last row is seen as a bad character and
    // does not cut the line short.
    EXPECT_EQ(cpop3_auth_line_of(c.line.data(), static_cast<int>(c.line.size()), &data, &size),
              c.want);
    if (c.want == CPOP3_AUTH_LINE_CHALLENGE) {
      // Built from pointer and size because the data lies inside the line and is followed by CR
      // LF, not by a zero byte.
      EXPECT_EQ(std::string(data, size), c.data);
    }
  }
  struct Decode {
    std::string text;
    int want;  // bytes, or -1
    std::string bytes;
  };
  // The length must be a multiple of four and padding may stand only at the very end. "Q===" fails
  // because one digit carries 6 bits, too few for a byte. Blanks and line ends are errors here and
  // are not skipped, and empty text decodes to 0 bytes, which is not a failure.
  const Decode decodes[] = {
      {"", 0, ""},          {"QQ==", 1, "A"}, {"QUI=", 2, "AB"},
      {"QUJD", 3, "ABC"},   {"QQ=", -1, ""},  {"Q===", -1, ""},
      {"QQ==QUJD", -1, ""}, {"QU J", -1, ""}, {"QUJD\n", -1, ""},
  };
  for (const auto &d : decodes) {
    SCOPED_TRACE(d.text);
    unsigned char out[16];
    const int got = cpop3_base64_decode(d.text.data(), static_cast<int>(d.text.size()), out);
    EXPECT_EQ(got, d.want);
    if (got >= 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), got), d.bytes);
    }
  }
}

}  // namespace
