// cimap_test - the IMAP client against scripted peers of its own.
//
// Two peers: a byte source standing in for the socket (whole transcripts,
// also fed one byte per read, for the parser), and a scripted server on
// 127.0.0.1 that reads the client's command lines, records them and
// answers from a script (for the dialogue: which commands go out, and
// that none goes out once a session is lost). Both play the faults a real
// server does not produce: a literal that lies about its length, a BYE in
// the middle of a FETCH, a stall, a tag out of order, an overlong line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/cimap.h"
#include "net/cpop3.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "test_support.h"

namespace {

using torvane_test::capture_line;
using torvane_test::captured_lines;
using torvane_test::read_file;

// --- the scripted server ----------------------------------------------------

struct Step {
  // An expect step waits for one line from the client and a send step writes data. Both stall and
  // drop end the script where they stand, but run looks for a drop only in the last step, so a
  // drop has to come last to close the connection at once.
  enum Kind { expect, send, stall, drop } kind;
  std::string data;
};
Step expect() { return {Step::expect, ""}; }
Step send(std::string s) { return {Step::send, std::move(s)}; }
Step stall() { return {Step::stall, ""}; }
Step drop() { return {Step::drop, ""}; }

// Serves a single connection on a thread of its own. The order is play, connect, close the client,
// join, then lines. A second play needs a new Peer, since join shuts the listening socket and
// assigning over a running std::thread terminates the process.
class Peer {
 public:
  // Listening starts here and not in play, so the port is known before the client is made, and a
  // connection can queue before the thread reaches accept.
  Peer() { listen_fd_ = torvane_test::listen_loopback(1, &port_); }
  ~Peer() {
    join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  void play(std::vector<Step> script) {
    // The script moves into the lambda, so the caller's vector may go away. The captured this
    // means the Peer must outlive the thread, which the join in the destructor ensures.
    thread_ = std::thread([this, s = std::move(script)] { run(s); });
  }
  void join() {
    // Wakes a thread still waiting in accept when no client ever connected. It does not touch an
    // accepted connection, so the client must have closed its end first or the join below waits
    // on. A Peer that was never played, or was joined before, passes straight through.
    shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy under the lock. The list is complete only after join, because until then the
  // thread may still be recording what the client sent.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // Plays the steps in order until one fails, which happens when the client has closed, or until a
  // stall or drop. After any ending but a drop or a failure it keeps reading, so a command sent
  // after the script is still recorded and shows up in lines.
  void run(const std::vector<Step> &script) {
    conn_ = accept(listen_fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    bool open = true;
    for (const auto &step : script) {
      if (!open) break;
      if (step.kind == Step::expect) open = read_line();
      if (step.kind == Step::send) open = send_all(step.data);
      if (step.kind == Step::stall || step.kind == Step::drop) break;
    }
    // A stall (and the end of the script) reads on until the client closes;
    // a drop closes at once.
    const bool dropping = !script.empty() && script.back().kind == Step::drop;
    // An empty body is enough, as read_line itself records each line. The loop ends when the
    // client closes its side and recv returns 0.
    while (open && !dropping && read_line()) {
    }
    close(conn_);
  }
  bool send_all(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      // The kernel may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns a write
      // to a client that has already hung up into an error return; without it SIGPIPE would end
      // the whole test process.
      ssize_t n = ::send(conn_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Records the next line without its CRLF; an empty line is recorded as an empty string. Literals
  // are not counted, so the bytes of a literal appear as a line of their own after the line that
  // announced it. False means that the client closed or failed, and an unfinished line is then not
  // recorded.
  bool read_line() {
    for (;;) {
      // The buffer is searched before reading, because one recv can bring several lines; what
      // follows the first CRLF stays in pending_ for the next call.
      size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        // The lock is for lines_, which the test thread reads through lines; pending_ is used by
        // the peer's thread alone.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(pending_.substr(0, end));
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
  uint16_t port_ = 0;
  std::string pending_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The capabilities steer which commands the client picks: tests that need the way without SASL-IR,
// MOVE or UIDPLUS pass a greeting that leaves them out.
const char kGreeting[] =
    "* OK [CAPABILITY IMAP4rev1 SASL-IR LITERAL+ IDLE UIDPLUS MOVE AUTH=PLAIN] ready\r\n";
// The replies to LOGIN (A1) and SELECT INBOX (A2) of a folder of 3.
std::vector<Step> logged_in_selected() {
  // Two commands are used up here, so the first command of a script appended to this one carries
  // the tag A3.
  return {
      expect(), send("A1 OK Logged in\r\n"), expect(),
      send("* FLAGS (\\Answered \\Seen \\Deleted)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n"
           "* OK [UIDVALIDITY 1700000001] UIDs valid\r\n* OK [UIDNEXT 42] Predicted next UID\r\n"
           "A2 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n")};
}

// Holds one log, one session and one peer per test. A test scripts the peer through start or
// start_selected, calls the client, then calls finish before it looks at the recorded lines. Tests
// that need several sessions call fresh in between or bring their own Peer.
class CimapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured lines are shared by all tests of the process, so those of the test before must
    // go first.
    captured_lines().clear();
    // Trace is the level asked for so that checks for a leaked password or token see as much of
    // the log as possible.
    log_ = clog_open(nullptr, 0, capture_line, CLOG_TRACE);
    file_template_ = temp_.path() + "/torvmail_XXXXXX";
  }
  void TearDown() override {
    finish();
    clog_destroy(&log_);
  }
  // Ends the session, then waits for the peer (which reads until it closes).
  void finish() {
    // The session goes first: the peer reads until the client closes, so joining before that would
    // wait forever. This also runs after a test has destroyed the session itself, and again in
    // TearDown, so it relies on cimap_destroy leaving a null pointer behind and accepting one.
    cimap_destroy(&imap_);
    peer_->join();
  }
  // Ends the session and the peer, and makes a new peer.
  void fresh() {
    cimap_destroy(&imap_);
    // Replacing the pointer destroys the old Peer, whose destructor joins its thread. That is why
    // the session is closed on the line above.
    peer_ = std::make_unique<Peer>();
  }
  // A session on the peer, which greets with `greeting` and plays `script`.
  void start(std::vector<Step> script, const std::string &greeting = kGreeting, int timeout = 5) {
    // The session needs the port at creation, and the peer must be playing before cimap_connect,
    // which waits for the greeting. A failed ASSERT in this helper returns from the helper only,
    // not from the test that called it.
    imap_ = cimap_new(log_, "127.0.0.1", peer_->port(), timeout, CIMAP_TLS_NONE);
    ASSERT_NE(imap_, nullptr);
    script.insert(script.begin(), send(greeting));
    peer_->play(std::move(script));
    ASSERT_EQ(cimap_connect(log_, imap_), 0) << imap_->failure;
  }
  // start, LOGIN and SELECT INBOX, then `script`.
  void start_selected(std::vector<Step> script, int timeout = 5) {
    // The caller's steps follow the two commands of the login, so their first expect receives A3.
    std::vector<Step> all = logged_in_selected();
    all.insert(all.end(), script.begin(), script.end());
    start(std::move(all), kGreeting, timeout);
    ASSERT_EQ(cimap_login(log_, imap_, "user", "secret"), 0) << imap_->failure;
    ASSERT_EQ(cimap_select(log_, imap_, "INBOX"), 0) << imap_->failure;
  }
  // Fetches `uid` into a new file; its bytes go to *bytes.
  int fetch(uint32_t uid, int64_t max_size, std::string *bytes, int64_t *size) {
    // A max_size of 0 means no limit: the command then asks for BODY.PEEK[] without a byte range.
    cfile *file = cfile_mkstemp(file_template_.c_str());
    EXPECT_NE(file, nullptr);
    const int result = cimap_uid_fetch_into(log_, imap_, uid, &file, max_size, size);
    // Closing comes before reading the file back, so that nothing is left unwritten. The object
    // itself survives the close, as its path is still needed by the two lines after it, and
    // cfile_destroy ends it.
    cfile_close(&file);
    *bytes = read_file(file->path);
    cfile_unlink(file->path);
    cfile_destroy(&file);
    return result;
  }
  // Fetches `uids` in one batch into new files; their results, sizes and
  // bytes go to *items and *bytes.
  int fetch_batch(const std::vector<uint32_t> &uids, int64_t max_size,
                  std::vector<cimap_fetch_item> *items, std::vector<std::string> *bytes) {
    // Sized once and never grown: each item keeps a pointer to its element, and a reallocation
    // would leave those pointers dangling.
    std::vector<cfile *> files(uids.size());
    items->clear();
    for (size_t i = 0; i < uids.size(); ++i) {
      files[i] = cfile_mkstemp(file_template_.c_str());
      EXPECT_NE(files[i], nullptr);
      // The size starts at 99, a value no test expects, so a size of 0 for a message that is gone
      // must have been written by the call.
      items->push_back(cimap_fetch_item{uids[i], &files[i], -1, 99});
    }
    // The status speaks for the batch as a whole; what became of each message is in its item's
    // result, so a batch can return 0 with some messages gone or too large.
    const int status = cimap_uid_fetch_batch(log_, imap_, items->data(), items->size(), max_size);
    bytes->clear();
    for (cfile *&file : files) {
      cfile_close(&file);
      bytes->push_back(read_file(file->path));
      cfile_unlink(file->path);
      cfile_destroy(&file);
    }
    return status;
  }
  bool logged_containing(const std::string &text) {
    for (const auto &line : captured_lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  torvane_test::TempDir temp_{"cimap_test"};
  std::string file_template_;
  clog_info *log_ = nullptr;
  cimap *imap_ = nullptr;
  // A peer exists from the start, so the first session of a test needs no call of fresh.
  std::unique_ptr<Peer> peer_ = std::make_unique<Peer>();
};

// Walks one session from greeting to logout and compares the whole dialogue, tags A1 to A6
// included, so an extra, missing or reordered command fails the test.
TEST_F(CimapTest, LoginSelectSearchFetchStoreLogout) {
  const std::string message =
      "From: a@example.org\r\nSubject: x\r\n\r\nbody\0line\r\n)\r\nA3 OK x\r\n";
  const std::string body(message.data(), message.size());
  start_selected({expect(),
                  send("* SEARCH 7 9 12\r\nA3 OK Search completed (0.001 + 0.000 secs).\r\n"),
                  expect(),
                  send("* 2 FETCH (UID 9 RFC822.SIZE " + std::to_string(body.size()) +
                       " FLAGS (\\Seen) BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                       ")\r\nA4 OK Fetch completed.\r\n"),
                  expect(), send("A5 OK Store completed.\r\n"), expect(),
                  send("* BYE Logging out\r\nA6 OK Logout completed.\r\n")});
  EXPECT_EQ(imap_->uidvalidity, 1700000001u);
  EXPECT_EQ(imap_->uidnext, 42u);
  EXPECT_EQ(imap_->exists, 3u);
  // Each capability seen counts 1, so the sum falls short of 4 as soon as one of them is missed.
  EXPECT_EQ(imap_->cap_idle + imap_->cap_uidplus + imap_->cap_move + imap_->cap_sasl_ir, 4);
  std::vector<uint32_t> uids;
  ASSERT_EQ(cimap_uid_search(log_, imap_, "ALL", &uids), 0);
  EXPECT_EQ(uids, (std::vector<uint32_t>{7, 9, 12}));
  std::string got;
  int64_t size = 0;
  ASSERT_EQ(fetch(9, 0, &got, &size), CIMAP_FETCH_STORED) << imap_->failure;
  std::string want = body;
  std::replace(want.begin(), want.end(), '\0', ' ');
  EXPECT_EQ(got, want);
  EXPECT_EQ(size, static_cast<int64_t>(body.size()));
  // The fetch used BODY.PEEK, which in IMAP leaves \Seen unset, so marking the message as read
  // takes a command of its own.
  EXPECT_EQ(cimap_uid_store_flags(log_, imap_, 9, "+FLAGS.SILENT (\\Seen)"), 0);
  // Here the BYE comes before the tagged OK and belongs to a normal logout. The same line in the
  // middle of a FETCH loses the session.
  EXPECT_EQ(cimap_logout(log_, imap_), 0);
  finish();
  EXPECT_EQ(peer_->lines(), (std::vector<std::string>{
                                "A1 LOGIN \"user\" \"secret\"", "A2 SELECT \"INBOX\"",
                                "A3 UID SEARCH ALL", "A4 UID FETCH 9 (UID RFC822.SIZE BODY.PEEK[])",
                                "A5 UID STORE 9 +FLAGS.SILENT (\\Seen)", "A6 LOGOUT"}));
  // The password did go out in the LOGIN line, so this shows that the log leaves it out even at
  // trace level.
  EXPECT_FALSE(logged_containing("secret"));
}

// Arguments go as quoted strings with escapes, 8-bit text as a literal that
// waits for the server's "+"; a line break is never sent.
TEST_F(CimapTest, LoginArgumentsQuotedOrLiteral) {
  // The first expect takes the command up to the announced length, the "+ OK" lets the client go
  // on, and the second expect takes the literal itself.
  start({expect(), send("+ OK\r\n"), expect(), send("A1 OK Logged in\r\n")},
        "* OK [CAPABILITY IMAP4rev1] ready\r\n");
  // The password is 6 bytes long, since the 8-bit letter takes two, hence {6} below. Its backslash
  // goes unescaped in the literal, while the quote in the user name, sent as a quoted string, gets
  // one.
  EXPECT_EQ(cimap_login(log_, imap_, "us\"er", "p\xc3\xa4ss\\"), 0);
  finish();
  EXPECT_EQ(peer_->lines(),
            (std::vector<std::string>{"A1 LOGIN \"us\\\"er\" {6}", "p\xc3\xa4ss\\"}));
}

TEST_F(CimapTest, LoginRefusedWithoutSending) {
  // The peer stands ready to accept the login, so the -1 can only come from the client heeding
  // LOGINDISABLED; a LOGIN that went out would be answered with OK.
  start({expect(), send("A1 OK x\r\n")},
        "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED STARTTLS] ready\r\n");
  EXPECT_EQ(cimap_login(log_, imap_, "user", "secret"), -1);
  fresh();
  start({expect(), send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")});
  // The line break would let the password smuggle in a second command. Refusing it uses up no tag,
  // so the login after it still goes out as A1.
  EXPECT_EQ(cimap_login(log_, imap_, "user", "pass\r\nA2 DELETE INBOX"), -1);
  EXPECT_EQ(cimap_login(log_, imap_, "user", "wrong"), -1);
  EXPECT_STREQ(imap_->failure, "Authentication failed.");
  // A NO is an ordinary answer to a wrong password: the call fails but the session remains in step
  // and usable.
  EXPECT_EQ(imap_->lost, 0);
  finish();
  EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"A1 LOGIN \"user\" \"wrong\""}));
}

TEST_F(CimapTest, AuthenticateWithAndWithoutInitialResponse) {
  start({expect(), send("A1 OK Logged in\r\n")});
  EXPECT_EQ(cimap_authenticate(log_, imap_, "XOAUTH2", "dG9rZW4="), 0);
  finish();
  EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2 dG9rZW4="}));
  // Without SASL-IR the response follows the first "+"; a refusal's
  // challenge is answered with the empty line XOAUTH2 asks for.
  fresh();
  // Three lines are due from the client: the command alone, the response after the first "+", and
  // an empty line after the challenge. Only then does the tagged NO arrive.
  start({expect(), send("+ \r\n"), expect(), send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), expect(),
         send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
        "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n");
  EXPECT_EQ(cimap_authenticate(log_, imap_, "XOAUTH2", "dG9rZW4="), -1);
  EXPECT_EQ(imap_->lost, 0);
  EXPECT_STREQ(imap_->code, "AUTHENTICATIONFAILED");
  // The challenge carries the server's reason for the refusal, so it must be kept in the failure
  // text and not be lost when the NO comes.
  EXPECT_NE(strstr(imap_->failure, "eyJzdGF0dXMiOiI0MDEifQ=="), nullptr) << imap_->failure;
  finish();
  EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2", "dG9rZW4=", ""}));
  // The log is cleared only in SetUp, so this covers both sessions: the response sent on the
  // command line and the one sent on its own line.
  EXPECT_FALSE(logged_containing("dG9rZW4"));
}

// The bearer responses: XOAUTH2's as its documentation gives it, and
// OAUTHBEARER's with the name's ',' and '=' escaped; bad input is not sent.
TEST_F(CimapTest, AuthenticateBearer) {
  start({expect(), send("A1 OK Logged in\r\n")});
  EXPECT_EQ(cimap_authenticate_bearer(log_, imap_, CIMAP_AUTH_XOAUTH2, "someuser@example.com",
                                      "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            0);
  finish();
  EXPECT_EQ(peer_->lines(),
            (std::vector<std::string>{
                "A1 AUTHENTICATE XOAUTH2 "
                "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbG"
                "NrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ=="}));
  fresh();
  start({expect(), send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), expect(),
         send("A1 NO [UNAVAILABLE] Temporary failure.\r\n")});
  // The line break in the user name and then the space in the token are turned down before
  // anything is sent. Only the third call reaches the peer, which is why just two lines are
  // recorded and the command has the tag A1.
  EXPECT_EQ(cimap_authenticate_bearer(log_, imap_, CIMAP_AUTH_XOAUTH2, "u\r\nA2 DELETE x", "t"),
            -1);
  EXPECT_EQ(cimap_authenticate_bearer(log_, imap_, CIMAP_AUTH_OAUTHBEARER, "u", "bad token"), -1);
  EXPECT_EQ(cimap_authenticate_bearer(log_, imap_, CIMAP_AUTH_OAUTHBEARER, "a,b=c", "tok"), -1);
  EXPECT_STREQ(imap_->code, "UNAVAILABLE");
  // Copied now because finish destroys the session, and the port is part of the expected response
  // below.
  const uint16_t port = imap_->port;
  finish();
  const auto lines = peer_->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The challenge is answered with a line that is not empty, unlike the empty line sent for
  // XOAUTH2.
  EXPECT_EQ(lines[1], "AQ==");
  const std::string prefix = "A1 AUTHENTICATE OAUTHBEARER ";
  // Must hold before the substr below, which throws if the line is shorter than the prefix.
  ASSERT_EQ(lines[0].compare(0, prefix.size(), prefix), 0);
  const std::string encoded = lines[0].substr(prefix.size());
  // Base64 turns four characters into at most three bytes, so a buffer as long as the encoded text
  // is large enough; it is cut to the decoded length afterwards.
  std::string decoded(encoded.size(), '\0');
  const int n = cpop3_base64_decode(encoded.data(), static_cast<int>(encoded.size()),
                                    reinterpret_cast<unsigned char *>(decoded.data()));
  // A failure must stop here, since a negative length cast to size_t would ask for an enormous
  // string.
  ASSERT_GT(n, 0);
  decoded.resize(static_cast<size_t>(n));
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the a of "auth" would be read as part of it.
  EXPECT_EQ(decoded, "n,a=a=2Cb=3Dc,\x01host=127.0.0.1\x01port=" + std::to_string(port) +
                         "\x01"
                         "auth=Bearer tok\x01\x01");
}

// With a limit only its first max_size + 1 bytes are asked for; a server
// that sends the whole body anyway has it read past (the session stays in
// step); a UID no longer there answers OK with no FETCH.
TEST_F(CimapTest, FetchTooLargeAndGone) {
  // With a limit of 4096 the client asks for 4097 bytes; the extra byte is what tells a message
  // over the limit from one that just fits.
  const std::string body(5000, 'x');
  start_selected({expect(),
                  send("* 1 FETCH (UID 7 RFC822.SIZE 5000 BODY[]<0> {4097}\r\n" +
                       body.substr(0, 4097) + ")\r\nA3 OK Fetch completed.\r\n"),
                  expect(),
                  send("* 1 FETCH (UID 7 RFC822.SIZE 5000 BODY[] {5000}\r\n" + body +
                       ")\r\nA4 OK Fetch completed.\r\n"),
                  expect(),
                  send("* 2 FETCH (UID 8 RFC822.SIZE 4100 BODY[]<0> {4096}\r\n" +
                       body.substr(0, 4096) + ")\r\nA5 OK Fetch completed.\r\n"),
                  expect(), send("A6 OK Fetch completed.\r\n"), expect(), send("A7 OK NOOP\r\n")});
  std::string got;
  int64_t size = 0;
  // UID 7 is answered first with the range asked for, then with all 5000 bytes. UID 8 brings just
  // 4096 bytes, which would fit, but states a size of 4100, so the stated size alone must make it
  // too large.
  for (uint32_t uid : {7u, 7u, 8u}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(fetch(uid, 4096, &got, &size), CIMAP_FETCH_TOO_LARGE);
    EXPECT_EQ(size, uid == 7 ? 5000 : 4100);
  }
  EXPECT_EQ(fetch(9, 4096, &got, &size), CIMAP_FETCH_GONE);
  // A NOOP answered under A7 shows that no bytes of the bodies passed over were left behind to be
  // taken for replies.
  EXPECT_EQ(cimap_noop(log_, imap_), 0);
  finish();
  EXPECT_EQ(peer_->lines()[2], "A3 UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[]<0.4097>)");
}

// Faults of a hostile server during a FETCH: each loses the session, the
// fetch fails, and no later command reaches the server.
TEST_F(CimapTest, HostileFetchLosesTheSession) {
  struct Case {
    const char *name;
    // Played once the FETCH, tagged A3, has been read.
    std::vector<Step> reply;
    const char *failure;  // a part of the session's reason
  };
  // Twice the 1048576 bytes that the client accepts for a line.
  const std::string two_mib(2 * 1024 * 1024, 'x');
  // Announcing 5 bytes for "Hello, world" leaves ", world)" where the next item or the closing
  // parenthesis is due. Announcing 500 makes the tagged line count as body, so the client waits
  // for bytes that never come. A body that came whole does not save the fetch: in the case of the
  // BYE no tagged reply follows, and in the case of the other UID the number that contradicts the
  // request comes only after the body.
  const Case cases[] = {
      {"literal longer than announced",
       {send("* 1 FETCH (UID 7 BODY[] {5}\r\nHello, world)\r\nA3 OK done\r\n")},
       "protocol error"},
      {"literal shorter than announced (the tagged line swallowed, then nothing)",
       {send("* 1 FETCH (UID 7 BODY[] {500}\r\nHello)\r\nA3 OK Fetch completed.\r\n"), stall()},
       "no reply within"},
      {"BYE mid-FETCH",
       {send("* 1 FETCH (UID 7 BODY[] {5}\r\nHello)\r\n* BYE Server shutting down.\r\n")},
       "ended the session: Server shutting down."},
      {"BYE and close mid-literal",
       {send("* 1 FETCH (UID 7 BODY[] {50}\r\nHel"), drop()},
       "closed"},
      {"stall", {stall()}, "no reply within"},
      {"tag out of order", {send("A9 OK Fetch completed.\r\n")}, "tagged A9 where A3 was due"},
      {"reply sent twice (an old tag)", {send("A2 OK done\r\n")}, "tagged A2 where A3 was due"},
      {"overlong line", {send("* OK " + two_mib + "\r\nA3 OK done\r\n")}, "longer than 1048576"},
      {"body of another UID",
       {send("* 1 FETCH (BODY[] {3}\r\nabc UID 8)\r\nA3 OK x\r\n")},
       "another UID"},
      {"body twice",
       {send("* 1 FETCH (UID 7 BODY[] {1}\r\na BODY[] {1}\r\nb)\r\nA3 OK x\r\n")},
       "twice"},
      {"lists nested too deep",
       {send("* 1 FETCH (X " + std::string(40, '(') + std::string(40, ')') + ")\r\nA3 OK x\r\n")},
       "too deep"},
      {"bare LF", {send("* OK fine\nA3 OK done\r\n")}, "bare line feed"},
      {"a continuation not asked for", {send("+ go on\r\n")}, "not asked for"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    std::vector<Step> script = {expect()};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    // A timeout of 1 keeps the cases short in which the peer falls silent.
    start_selected(script, 1);
    std::string got;
    int64_t size = 0;
    EXPECT_EQ(fetch(7, 0, &got, &size), CIMAP_FETCH_FAILED);
    EXPECT_EQ(imap_->lost, 1);
    EXPECT_NE(strstr(imap_->failure, c.failure), nullptr) << imap_->failure;
    // Deleting on the server after a failed fetch would lose a message that was never stored. Both
    // calls must fail without sending anything.
    EXPECT_EQ(cimap_uid_store_flags(log_, imap_, 7, "+FLAGS.SILENT (\\Deleted)"), -1);
    EXPECT_EQ(cimap_uid_expunge(log_, imap_, 7), -1);
    cimap_destroy(&imap_);
    finish();
    const auto lines = peer_->lines();
    // LOGIN, SELECT and the FETCH. The peer goes on recording after its script, so a store or
    // expunge that slipped out would make it four.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "A3 UID FETCH 7 (UID RFC822.SIZE BODY.PEEK[])");
  }
}

// A batch goes in one command and each body to its own file, whatever the
// order of the replies; a body for a UID not asked for, or a flag change,
// is passed over; a body before its UID and a UID left out are asked for
// on their own (the latter is gone only then); a refusal keeps the bodies
// that came whole and asks for the others on their own.
TEST_F(CimapTest, BatchFetchEachBodyToItsFile) {
  const std::string big(4097, 'x');
  // The first reply covers 12, 3, 5 and 7 out of order, with 12 as a quoted string instead of a
  // literal. UID 5 is named after its body and 8 is missing, so A4 and A5 ask for these two again.
  start_selected({expect(),
                  send("* 6 FETCH (UID 12 RFC822.SIZE 2 BODY[]<0> \"hi\")\r\n"
                       "* 1 FETCH (UID 3 RFC822.SIZE 5 BODY[]<0> {5}\r\nHello)\r\n"
                       "* 2 FETCH (RFC822.SIZE 5 BODY[]<0> {5}\r\nWorld UID 5)\r\n"
                       "* 9 FETCH (UID 99 BODY[]<0> {3}\r\nabc)\r\n"
                       "* 4 FETCH (FLAGS (\\Seen))\r\n"
                       "* 3 FETCH (UID 7 RFC822.SIZE 5000 BODY[]<0> {4097}\r\n" +
                       big + ")\r\nA3 OK Fetch completed.\r\n"),
                  expect(),
                  send("* 2 FETCH (UID 5 RFC822.SIZE 5 BODY[]<0> {5}\r\nWorld)\r\n"
                       "A4 OK Fetch completed.\r\n"),
                  expect(), send("A5 OK Fetch completed.\r\n"), expect(),
                  send("* 1 FETCH (UID 3 BODY[] {3}\r\nabc)\r\n"
                       "A6 NO Some messages could not be FETCHed (Failure)\r\n"),
                  expect(), send("* 2 FETCH (UID 4 BODY[] {2}\r\nde)\r\nA7 OK done\r\n"), expect(),
                  send("A8 OK NOOP\r\n")});
  std::vector<cimap_fetch_item> items;
  std::vector<std::string> bytes;
  ASSERT_EQ(fetch_batch({3, 5, 7, 8, 12}, 4096, &items, &bytes), 0) << imap_->failure;
  // In the order of the UIDs asked for, not of the replies. UID 7 sends 4097 bytes against a limit
  // of 4096, so it is too large and its file stays empty.
  const int want_result[] = {CIMAP_FETCH_STORED, CIMAP_FETCH_STORED, CIMAP_FETCH_TOO_LARGE,
                             CIMAP_FETCH_GONE, CIMAP_FETCH_STORED};
  const int64_t want_size[] = {5, 5, 5000, 0, 2};
  const char *want_bytes[] = {"Hello", "World", "", "", "hi"};
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].uid);
    EXPECT_EQ(items[i].result, want_result[i]);
    EXPECT_EQ(items[i].size, want_size[i]);
    EXPECT_EQ(bytes[i], want_bytes[i]);
  }
  // The NO comes after UID 3 arrived whole, so only UID 4 is asked for again, and the batch still
  // succeeds.
  ASSERT_EQ(fetch_batch({3, 4}, 0, &items, &bytes), 0) << imap_->failure;
  EXPECT_EQ(items[0].result, CIMAP_FETCH_STORED);
  EXPECT_EQ(items[1].result, CIMAP_FETCH_STORED);
  EXPECT_EQ(bytes, (std::vector<std::string>{"abc", "de"}));
  // Not ascending: nothing is sent.
  EXPECT_EQ(fetch_batch({5, 4}, 0, &items, &bytes), -1);
  EXPECT_EQ(imap_->lost, 0);
  // This goes out as A8, directly after the A7 of the batch before, which shows that the
  // descending batch used up no tag.
  EXPECT_EQ(cimap_noop(log_, imap_), 0);
  finish();
  const auto lines = peer_->lines();
  // LOGIN and SELECT are skipped. UIDs 7 and 8 are neighbours and share a range, while 3, 5 and 12
  // stand alone.
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 2, lines.end()),
      (std::vector<std::string>{"A3 UID FETCH 3,5,7:8,12 (UID RFC822.SIZE BODY.PEEK[]<0.4097>)",
                                "A4 UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[]<0.4097>)",
                                "A5 UID FETCH 8 (UID RFC822.SIZE BODY.PEEK[]<0.4097>)",
                                "A6 UID FETCH 3:4 (UID RFC822.SIZE BODY.PEEK[])",
                                "A7 UID FETCH 4 (UID RFC822.SIZE BODY.PEEK[])", "A8 NOOP"}));
}

// Faults of a hostile server in a batch: each loses the session, every
// message fails (also one whose body came whole), and nothing more is sent.
TEST_F(CimapTest, HostileBatchFetchLosesTheSession) {
  struct Case {
    const char *name;
    std::string reply;
    const char *failure;
  };
  // A whole and valid answer for UID 3. Put before a fault, it shows that a message already
  // received fails along with the rest once the session is lost.
  const std::string first = "* 1 FETCH (UID 3 BODY[] {5}\r\nHello)\r\n";
  // A second body for a UID is a fault even if the first came before its UID, a form that is
  // otherwise just asked for again. In the case of the bad UID, the number that follows the body
  // contradicts the one it was already being written for.
  const Case cases[] = {
      {"literal longer than announced",
       first + "* 2 FETCH (UID 5 BODY[] {5}\r\nHello, world)\r\nA3 OK done\r\n", "protocol error"},
      {"a body twice for one UID", first + first + "A3 OK done\r\n", "twice"},
      {"a body before its UID, then its body again",
       "* 2 FETCH (BODY[] {1}\r\na UID 5)\r\n* 2 FETCH (UID 5 BODY[] {1}\r\nb)\r\nA3 OK x\r\n",
       "twice"},
      {"a body without a UID", first + "* 2 FETCH (BODY[] {1}\r\na)\r\nA3 OK x\r\n",
       "without its UID"},
      {"a body taken for one UID then named another",
       "* 1 FETCH (UID 3 BODY[] {1}\r\na UID 5)\r\nA3 OK x\r\n", "bad UID"},
      {"BYE mid-batch", first + "* BYE Server shutting down.\r\n", "Server shutting down."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    start_selected({expect(), send(c.reply)}, 1);
    std::vector<cimap_fetch_item> items;
    std::vector<std::string> bytes;
    EXPECT_EQ(fetch_batch({3, 5}, 0, &items, &bytes), -1);
    EXPECT_EQ(imap_->lost, 1);
    EXPECT_NE(strstr(imap_->failure, c.failure), nullptr) << imap_->failure;
    for (const cimap_fetch_item &item : items) EXPECT_EQ(item.result, CIMAP_FETCH_FAILED);
    // The session must refuse even a harmless command, and the count of three lines below shows
    // that it never reached the peer.
    EXPECT_EQ(cimap_noop(log_, imap_), -1);
    finish();
    const auto lines = peer_->lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "A3 UID FETCH 3,5 (UID RFC822.SIZE BODY.PEEK[])");
  }
}

// A set of UIDs goes in one command, its runs written as ranges.
TEST_F(CimapTest, ActionsOnASetOfUids) {
  start_selected({expect(), send("A3 OK Store completed.\r\n"), expect(),
                  send("* 1 EXPUNGE\r\n* 1 EXPUNGE\r\nA4 OK Expunge completed.\r\n"), expect(),
                  send("A5 OK Moved UIDs.\r\n")});
  // Two runs and a single UID: 3, 4, 5 become 3:5, 9 stays as it is, and 11, 12 become 11:12.
  const std::vector<uint32_t> uids = {3, 4, 5, 9, 11, 12};
  EXPECT_EQ(cimap_uid_store_flags(log_, imap_, uids, "+FLAGS.SILENT (\\Deleted)"), 0);
  EXPECT_EQ(cimap_uid_expunge(log_, imap_, uids), 0);
  // The explicit vector picks the overload for sets; a set of one is written as a plain number
  // without a range.
  EXPECT_EQ(cimap_uid_move(log_, imap_, std::vector<uint32_t>{20}, "Done"), 0);
  EXPECT_EQ(cimap_uid_expunge(log_, imap_, std::vector<uint32_t>{}), -1);  // nothing sent
  cimap_destroy(&imap_);
  finish();
  auto lines = peer_->lines();
  // Guards the iterator arithmetic below, which would step before the beginning of a shorter list.
  ASSERT_GE(lines.size(), 3u);
  // Keeps the last three lines. An extra command at the end would push A3 out of this window, so
  // it would still be noticed.
  lines.erase(lines.begin(), lines.end() - 3);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"A3 UID STORE 3:5,9,11:12 +FLAGS.SILENT (\\Deleted)",
                                      "A4 UID EXPUNGE 3:5,9,11:12", "A5 UID MOVE 20 \"Done\""}));
}

TEST_F(CimapTest, MoveWithAndWithoutMove) {
  // COPYUID gives the target folder's UIDVALIDITY, then the source UID, then the new UID: 99, 7
  // and 15.
  start_selected({expect(), send("A3 OK [COPYUID 99 7 15] Moved UIDs.\r\n")});
  EXPECT_EQ(cimap_uid_move(log_, imap_, 7, "Done"), 0);
  EXPECT_EQ(imap_->copyuid_validity, 99u);
  EXPECT_EQ(imap_->copyuid_uid, 15u);
  cimap_destroy(&imap_);
  finish();
  EXPECT_EQ(peer_->lines().back(), "A3 UID MOVE 7 \"Done\"");

  // Without MOVE: COPY (the folder created on TRYCREATE), \Deleted, UID EXPUNGE.
  Peer second;
  imap_ = cimap_new(log_, "127.0.0.1", second.port(), 5, CIMAP_TLS_NONE);
  // The greeting is part of the script here, because this session does not go through start, which
  // would add it.
  std::vector<Step> script = {send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready\r\n")};
  for (const Step &s : logged_in_selected()) script.push_back(s);
  // The first COPY is refused with TRYCREATE, so the client creates the folder and copies again.
  // Each reply is sent only after one more line from the client, which keeps the tags A3 to A7 in
  // step.
  for (const char *reply :
       {"A3 NO [TRYCREATE] Mailbox doesn't exist: Done\r\n", "A4 OK Create completed.\r\n",
        "A5 OK [COPYUID 99 7 1] Copy completed.\r\n", "A6 OK Store completed.\r\n",
        "* 1 EXPUNGE\r\nA7 OK Expunge completed.\r\n"}) {
    script.push_back(expect());
    script.push_back(send(reply));
  }
  second.play(script);
  ASSERT_EQ(cimap_connect(log_, imap_), 0);
  ASSERT_EQ(cimap_login(log_, imap_, "user", "secret"), 0);
  ASSERT_EQ(cimap_select(log_, imap_, "INBOX"), 0);
  EXPECT_EQ(cimap_uid_move(log_, imap_, 7, "Done"), 0) << imap_->failure;
  // SELECT reported 3 messages, and the untagged EXPUNGE takes one off.
  EXPECT_EQ(imap_->exists, 2u);
  // As in finish, the session has to close before the join.
  cimap_destroy(&imap_);
  second.join();
  auto lines = second.lines();
  lines.erase(lines.begin(), lines.begin() + 2);
  // The order matters: the message is flagged and expunged only after a COPY has succeeded, so a
  // failure on the way leaves the original in place.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "A3 UID COPY 7 \"Done\"", "A4 CREATE \"Done\"", "A5 UID COPY 7 \"Done\"",
                       "A6 UID STORE 7 +FLAGS.SILENT (\\Deleted)", "A7 UID EXPUNGE 7"}));
}

// Without UIDPLUS a plain EXPUNGE would take along what others flagged.
TEST_F(CimapTest, ExpungeWithoutUidplus) {
  struct Case {
    const char *deleted;
    int want;
    size_t want_lines;
  };
  // If only UID 7 is flagged as deleted, a plain EXPUNGE removes nothing else and goes out as the
  // fourth line. If UID 3 is flagged as well, the call fails after the search, and three lines
  // remain.
  for (const Case &c : {Case{"* SEARCH 7\r\n", 0, 4}, Case{"* SEARCH 3 7\r\n", -1, 3}}) {
    SCOPED_TRACE(c.deleted);
    Peer peer;
    cimap_destroy(&imap_);
    imap_ = cimap_new(log_, "127.0.0.1", peer.port(), 5, CIMAP_TLS_NONE);
    std::vector<Step> script = {send("* OK [CAPABILITY IMAP4rev1] ready\r\n")};
    for (const Step &s : logged_in_selected()) script.push_back(s);
    script.push_back(expect());
    script.push_back(send(std::string(c.deleted) + "A3 OK Search completed.\r\n"));
    // In the second case this line never comes: the client closes instead, the read fails and the
    // peer ends without sending the reply.
    script.push_back(expect());
    script.push_back(send("* 1 EXPUNGE\r\nA4 OK Expunge completed.\r\n"));
    peer.play(script);
    ASSERT_EQ(cimap_connect(log_, imap_), 0);
    ASSERT_EQ(cimap_login(log_, imap_, "user", "secret"), 0);
    ASSERT_EQ(cimap_select(log_, imap_, "INBOX"), 0);
    EXPECT_EQ(cimap_uid_expunge(log_, imap_, 7), c.want);
    cimap_destroy(&imap_);
    peer.join();
    EXPECT_EQ(peer.lines().size(), c.want_lines);
    EXPECT_EQ(peer.lines()[2], "A3 UID SEARCH DELETED");
  }
}

TEST_F(CimapTest, IdleExistsTimeoutAndBye) {
  // The first IDLE stays quiet until the client sends DONE. The second gets a notice, a new
  // message count and then, in a send of its own, the BYE.
  start_selected({expect(), send("+ idling\r\n"), expect(), send("A3 OK Idle completed.\r\n"),
                  expect(), send("+ idling\r\n* OK Still here\r\n* 4 EXISTS\r\n"),
                  send("* BYE Disconnected for inactivity.\r\n")});
  // Starts as true, so that the false expected after the quiet wait must have been set by the
  // call.
  bool exists = true;
  ASSERT_EQ(cimap_idle_start(log_, imap_), 0);
  EXPECT_EQ(cimap_idle_wait(log_, imap_, 1, &exists), 0);  // nothing within 1 s
  EXPECT_FALSE(exists);
  EXPECT_EQ(cimap_idle_done(log_, imap_), 0);
  ASSERT_EQ(cimap_idle_start(log_, imap_), 0);
  // The untagged OK ahead of the EXISTS must not be reported as new mail or end the session.
  EXPECT_EQ(cimap_idle_wait(log_, imap_, 5, &exists), 1);
  EXPECT_TRUE(exists);
  EXPECT_EQ(imap_->exists, 4u);
  // The BYE may have arrived together with the EXISTS, so it has to be kept for this call rather
  // than lost with the wait before.
  EXPECT_EQ(cimap_idle_wait(log_, imap_, 5, &exists), -1);
  EXPECT_EQ(imap_->lost, 1);
  EXPECT_NE(strstr(imap_->failure, "Disconnected for inactivity."), nullptr);
  finish();
  // DONE carries no tag. None follows A4, because the BYE had already ended the session.
  EXPECT_EQ(peer_->lines(),
            (std::vector<std::string>{"A1 LOGIN \"user\" \"secret\"", "A2 SELECT \"INBOX\"",
                                      "A3 IDLE", "DONE", "A4 IDLE"}));
}

// --- the byte source --------------------------------------------------------

struct Source {
  std::string bytes;
  // The read position. Once it equals the size of bytes, the client has taken in everything.
  size_t at = 0;
  size_t step = 0;  // bytes per read; 0: as many as fit
};

// Reads like recv: it hands out at most size bytes from the Source passed as context, and returns
// 0 once the transcript is used up.
int source_read(void *context, char *dest, int size) {
  auto *s = static_cast<Source *>(context);
  size_t n = std::min(s->bytes.size() - s->at, static_cast<size_t>(size));
  if (s->step != 0) n = std::min(n, s->step);
  memcpy(dest, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<int>(n);
}

// The same transcript read whole and one byte per read gives the same
// session: a parser right on whole input and wrong on split input fails.
TEST_F(CimapTest, TranscriptSplitAnywhere) {
  // Full of things that would mislead a parser looking inside the body: a literal marker, quotes
  // and an unclosed parenthesis. Only the announced length may decide where it ends.
  const std::string body = "Subject: {5}\r\n\r\n\"quoted\" (paren\r\n";
  // PREAUTH skips the login, so SELECT is already A1. The folder name in the LIST reply is a
  // literal of 5 bytes with a parenthesis in it, and the ENVELOPE nests lists and escaped quotes
  // between the body and its UID.
  const std::string transcript =
      "* PREAUTH [CAPABILITY IMAP4rev1 IDLE] ready\r\n"
      "* LIST (\\HasNoChildren) \"/\" {5}\r\nIN(OX\r\n* STATUS \"x\" (MESSAGES 2)\r\n"
      "* 2 EXISTS\r\n* OK [PERMANENTFLAGS (\\Seen \\*)] ok\r\n* OK [UIDVALIDITY 5] x\r\n"
      "A1 OK [READ-ONLY] done\r\n"
      "* SEARCH 3 1 3 2\r\nA2 OK done\r\n"
      "* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (BODY[] {" +
      std::to_string(body.size()) + "}\r\n" + body +
      " ENVELOPE (NIL \"a \\\"b\\\\\" ((NIL NIL \"x\" \"y\")) NIL) UID 3)\r\nA3 OK done\r\n";
  // 0 hands over as much as fits, 1 splits every token and every CRLF, and 7 puts the breaks at
  // changing places within them.
  for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE(step);
    Source source{transcript, 0, step};
    cimap_destroy(&imap_);
    imap_ = cimap_new(log_, "127.0.0.1", 1, 5, CIMAP_TLS_NONE);
    // Has to be set before cimap_connect, which already reads the greeting from it.
    imap_->source = source_read;
    imap_->source_context = &source;
    ASSERT_EQ(cimap_connect(log_, imap_), 0) << imap_->failure;
    EXPECT_EQ(imap_->state, CIMAP_STATE_AUTHENTICATED);
    ASSERT_EQ(cimap_select(log_, imap_, "INBOX", 1), 0) << imap_->failure;
    EXPECT_EQ(imap_->read_only, 1);
    EXPECT_EQ(imap_->exists, 2u);
    std::vector<uint32_t> uids;
    ASSERT_EQ(cimap_uid_search(log_, imap_, "ALL", &uids), 0) << imap_->failure;
    // The reply was 3 1 3 2, so the result is sorted and the duplicate is dropped.
    EXPECT_EQ(uids, (std::vector<uint32_t>{1, 2, 3}));
    std::string got;
    int64_t size = 0;
    ASSERT_EQ(fetch(3, 0, &got, &size), CIMAP_FETCH_STORED) << imap_->failure;
    EXPECT_EQ(got, body);
    // Nothing may be left over: every byte of the transcript belongs to one of the replies.
    EXPECT_EQ(source.at, source.bytes.size());
  }
}

// A SEARCH reply of a million UIDs is one line of about 7 MB: taken in one
// pass, past the bound of other lines.
TEST_F(CimapTest, SearchOfAMillion) {
  std::string transcript =
      "* OK [CAPABILITY IMAP4rev1] hi\r\nA1 OK in\r\n"
      "* OK [UIDVALIDITY 5] x\r\nA2 OK done\r\n* SEARCH";
  // The numbers take 5888896 digits and a million spaces, about 6.9 MB on one line, well past the
  // 1048576 bytes at which another line loses the session.
  for (uint32_t uid = 1; uid <= 1000000; ++uid) {
    transcript.push_back(' ');
    transcript.append(std::to_string(uid));
  }
  transcript += "\r\nA3 OK done\r\n";
  Source source{transcript};
  imap_ = cimap_new(log_, "127.0.0.1", 1, 5, CIMAP_TLS_NONE);
  imap_->source = source_read;
  imap_->source_context = &source;
  ASSERT_EQ(cimap_connect(log_, imap_), 0);
  ASSERT_EQ(cimap_login(log_, imap_, "u", "p"), 0);
  ASSERT_EQ(cimap_select(log_, imap_, "INBOX"), 0);
  std::vector<uint32_t> uids;
  ASSERT_EQ(cimap_uid_search(log_, imap_, "ALL", &uids), 0) << imap_->failure;
  ASSERT_EQ(uids.size(), 1000000u);
  EXPECT_EQ(uids.front(), 1u);
  EXPECT_EQ(uids.back(), 1000000u);
}

TEST_F(CimapTest, GreetingRefusedOrMalformed) {
  // A BYE and a NO refuse the client, a tagged line answers a command never sent, and the last is
  // not IMAP at all. Each must end the session before any login.
  for (const char *greeting : {"* BYE Too many connections\r\n", "* NO go away\r\n",
                               "A1 OK hello\r\n", "HTTP/1.1 400 Bad Request\r\n"}) {
    SCOPED_TRACE(greeting);
    Source source{greeting};
    cimap_destroy(&imap_);
    imap_ = cimap_new(log_, "127.0.0.1", 1, 5, CIMAP_TLS_NONE);
    imap_->source = source_read;
    imap_->source_context = &source;
    EXPECT_EQ(cimap_connect(log_, imap_), -1);
    EXPECT_EQ(imap_->lost, 1);
    EXPECT_EQ(cimap_login(log_, imap_, "u", "p"), -1);
  }
}

}  // namespace
