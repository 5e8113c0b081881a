// clmtp_test - the LMTP server's parser, reader and listener on their own.
//
// The parser by a table of command lines and the replies they must get;
// the readers fed whole transcripts and the same transcripts one byte per
// read (a reader right on whole input and wrong on split input is the
// classic streaming fault); the time limits on a real socket pair; the
// listener on a real Unix socket and on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/clmtp.h"
#include "support/cfile.h"
#include "test_support.h"

namespace {

using torvane_test::read_file;
using torvane_test::TempDir;

// One row gives a line without its CR LF and what the parser must make of it. The address and size
// are compared in rows with code 0 alone; in a refused row they are just filled in. A size of -1
// stands for a MAIL without SIZE, or for a command that has none.
struct ParseCase {
  const char *name;
  const char *line;
  int verb;
  int code;  // 0: parsed
  const char *address;
  int64_t size;
};

const ParseCase kParseCases[] = {
    {"lhlo", "LHLO mx.example", CLMTP_LHLO, 0, "mx.example", -1},
    {"lhlo_lower_case", "lhlo mx.example", CLMTP_LHLO, 0, "mx.example", -1},
    {"lhlo_without_name", "LHLO", CLMTP_BAD, 501, "", -1},
    {"lhlo_two_words", "LHLO a b", CLMTP_BAD, 501, "", -1},
    {"helo_is_not_lmtp", "HELO mx.example", CLMTP_BAD, 500, "", -1},
    {"ehlo_is_not_lmtp", "EHLO mx.example", CLMTP_BAD, 500, "", -1},
    {"mail", "MAIL FROM:<a@b.example>", CLMTP_MAIL, 0, "a@b.example", -1},
    {"mail_null_sender", "MAIL FROM:<>", CLMTP_MAIL, 0, "", -1},
    {"mail_size_body", "MAIL FROM:<a@b.example> SIZE=1234 BODY=8BITMIME", CLMTP_MAIL, 0,
     "a@b.example", 1234},
    {"mail_parameter_case", "mail from:<a@b.example> size=7 body=7bit", CLMTP_MAIL, 0,
     "a@b.example", 7},
    {"mail_space_before_path", "MAIL FROM: <a@b.example>", CLMTP_BAD, 501, "", -1},
    {"mail_without_brackets", "MAIL FROM:a@b.example", CLMTP_BAD, 501, "", -1},
    {"mail_unknown_parameter", "MAIL FROM:<a@b.example> SMTPUTF8", CLMTP_BAD, 555, "", -1},
    {"mail_size_twice", "MAIL FROM:<a@b.example> SIZE=1 SIZE=2", CLMTP_BAD, 555, "", -1},
    {"mail_size_not_a_number", "MAIL FROM:<a@b.example> SIZE=12k", CLMTP_BAD, 501, "", -1},
    {"mail_size_too_many_digits", "MAIL FROM:<a@b.example> SIZE=1234567890123456789", CLMTP_BAD,
     501, "", -1},
    {"mail_body_other", "MAIL FROM:<a@b.example> BODY=BINARYMIME", CLMTP_BAD, 501, "", -1},
    {"mail_double_space", "MAIL FROM:<a@b.example>  SIZE=1", CLMTP_BAD, 501, "", -1},
    {"mail_trailing_space", "MAIL FROM:<a@b.example> ", CLMTP_BAD, 501, "", -1},
    {"rcpt", "RCPT TO:<x@intake.example>", CLMTP_RCPT, 0, "x@intake.example", -1},
    {"rcpt_postmaster", "RCPT TO:<Postmaster>", CLMTP_RCPT, 0, "Postmaster", -1},
    {"rcpt_quoted", "RCPT TO:<\"a b\\\"c\"@d.example>", CLMTP_RCPT, 0, "\"a b\\\"c\"@d.example",
     -1},
    {"rcpt_source_route", "RCPT TO:<@one.example,@two.example:x@d.example>", CLMTP_RCPT, 0,
     "x@d.example", -1},
    {"rcpt_literal", "RCPT TO:<x@[127.0.0.1]>", CLMTP_RCPT, 0, "x@[127.0.0.1]", -1},
    {"rcpt_empty", "RCPT TO:<>", CLMTP_BAD, 501, "", -1},
    {"rcpt_parameter", "RCPT TO:<x@d.example> NOTIFY=NEVER", CLMTP_BAD, 555, "", -1},
    {"rcpt_bad_domain", "RCPT TO:<x@-d.example>", CLMTP_BAD, 501, "", -1},
    {"rcpt_empty_domain", "RCPT TO:<x@>", CLMTP_BAD, 501, "", -1},
    {"rcpt_two_ats", "RCPT TO:<x@y@z>", CLMTP_BAD, 501, "", -1},
    {"rcpt_space_inside", "RCPT TO:<x y@d.example>", CLMTP_BAD, 501, "", -1},
    {"rcpt_unterminated_quote", "RCPT TO:<\"x@d.example>", CLMTP_BAD, 501, "", -1},
    {"rcpt_no_closing_bracket", "RCPT TO:<x@d.example", CLMTP_BAD, 501, "", -1},
    {"rcpt_eight_bit", "RCPT TO:<j\xc3\xb6rg@d.example>", CLMTP_BAD, 500, "", -1},
    {"data", "DATA", CLMTP_DATA, 0, "", -1},
    {"data_argument", "DATA now", CLMTP_BAD, 501, "", -1},
    {"rset", "rset", CLMTP_RSET, 0, "", -1},
    {"noop_argument", "NOOP anything at all", CLMTP_NOOP, 0, "", -1},
    {"quit", "QUIT", CLMTP_QUIT, 0, "", -1},
    {"vrfy", "VRFY x", CLMTP_VRFY, 0, "", -1},
    {"unknown", "STARTTLS", CLMTP_BAD, 500, "", -1},
    {"empty", "", CLMTP_BAD, 500, "", -1},
    {"control_byte", "NOOP \x01", CLMTP_BAD, 500, "", -1},
    {"tab", "RCPT\tTO:<x@d.example>", CLMTP_BAD, 500, "", -1},
};

// The fixture holds no state; it exists to carry one table row into the test body.
class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesTheCommandOrItsReply) {
  const ParseCase &c = GetParam();
  clmtp_command cmd{};
  // The length is passed beside the pointer, and the line has no CR LF here, because cutting lines
  // is the reader's work and not the parser's.
  const int got = clmtp_command_parse(c.line, strlen(c.line), &cmd);
  EXPECT_EQ(got, c.code == 0 ? 0 : -1);
  EXPECT_EQ(cmd.verb, c.verb);
  EXPECT_EQ(cmd.code, c.code);
  if (c.code == 0) {
    EXPECT_STREQ(cmd.address, c.address);
    EXPECT_EQ(cmd.size, c.size);
  } else {
    // A refused line must still leave a whole reply in cmd: a status of the permanent class 5, in
    // step with its 5xx code, and a text that is not empty.
    EXPECT_EQ(cmd.status[0], '5');
    EXPECT_NE(cmd.text[0], '\0');
  }
}

// The row's name becomes the end of the test's name, so a new row needs a name of its own made of
// letters, digits and underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Clmtp, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The bound counts the whole address without its brackets. In the first line CLMTP_MAX_ADDRESS - 2
// letters and the two characters "@d" make exactly the bound; the second has one letter more and
// must give 501, not a shortened address.
TEST(ClmtpParse, AddressOverItsBoundIsRefused) {
  const std::string fits = "RCPT TO:<" + std::string(CLMTP_MAX_ADDRESS - 2, 'a') + "@d>";
  const std::string over = "RCPT TO:<" + std::string(CLMTP_MAX_ADDRESS - 1, 'a') + "@d>";
  clmtp_command cmd{};
  EXPECT_EQ(clmtp_command_parse(fits.data(), fits.size(), &cmd), 0);
  EXPECT_EQ(strlen(cmd.address), static_cast<size_t>(CLMTP_MAX_ADDRESS));
  EXPECT_EQ(clmtp_command_parse(over.data(), over.size(), &cmd), -1);
  EXPECT_EQ(cmd.code, 501);
}

// --- a session fed from memory ------------------------------------------------

struct Feed {
  std::string input;
  // Count of input bytes already handed out; it never passes input.size(), so the subtraction in
  // feed_read cannot wrap.
  size_t at = 0;
  size_t step = 0;  // bytes a read gives at most; 0: all there is
  std::string output;
};

// Stands in for a socket read: it gives the smallest of what is left, the step and the room. With
// 8 bytes of input, at = 6 and step = 3 it gives 2, and the call after that gives 0, which the
// session takes for a closed connection.
int feed_read(void *context, char *dest, int room) {
  auto *f = static_cast<Feed *>(context);
  size_t n = f->input.size() - f->at;
  if (f->step != 0 && n > f->step) n = f->step;
  if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
  memcpy(dest, f->input.data() + f->at, n);
  f->at += n;
  return static_cast<int>(n);
}

// Takes all bytes at once and says so, so these tests do not cover a write that is accepted in
// part.
int feed_write(void *context, const char *bytes, int size) {
  static_cast<Feed *>(context)->output.append(bytes, static_cast<size_t>(size));
  return size;
}

// The session gets -1 for its socket and does its input and output through the two functions
// above. It keeps a bare pointer to the feed, so the feed must outlive it; the tests declare the
// feed first for that reason.
clmtp_owner fed_session(Feed *feed) {
  clmtp_owner s(clmtp_new(-1, 5, 5));
  s->source = feed_read;
  s->sink = feed_write;
  s->io_context = feed;
  return s;
}

// What one clmtp_data_read stored into a fresh file: its result, the file's
// bytes, and the size and errno it gave.
struct stored_data {
  int result;
  std::string bytes;
  // Both start at -1, a value no good read leaves behind, so a later check for error 0 passes only
  // when the read has really stored it.
  int64_t size = -1;
  int error = -1;
};

// Each call writes to a file in a new temporary folder, so no bytes of an earlier message can be
// mistaken for this one's. A limit of 0 means no limit, as the tests that pass 0 rely on.
stored_data read_data(clmtp *s, int64_t limit) {
  stored_data got{};
  TempDir dir;
  const std::string path = dir.file("copy");
  cfile_owner file(cfile_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC));
  EXPECT_NE(file, nullptr);
  // The read wants the address of a plain handle, which the owner cannot give, so a copy of the
  // pointer is passed while the owner goes on to close the file.
  cfile *f = file.get();
  got.result = clmtp_data_read(nullptr, s, &f, limit, &got.size, &got.error);
  // The file is closed before it is read back; bytes still held in a buffer would otherwise be
  // absent from the comparison.
  file.reset();
  got.bytes = read_file(path);
  return got;
}

// The parameter is the feed's step: 0 hands over as much as the reader has room for, another
// number at most that many bytes per read.
class Split : public ::testing::TestWithParam<size_t> {};

// Commands of a pipelined group, each answered, and the replies sent
// together only when the group's input is used up.
TEST_P(Split, ReadsEveryCommandAndAnswersAGroupInOneGo) {
  Feed feed;
  feed.step = GetParam();
  feed.input = "LHLO a.example\r\nMAIL FROM:<s@a.example>\r\nRCPT TO:<r@b.example>\r\nNOOP\r\n";
  clmtp_owner s = fed_session(&feed);
  const int want[] = {CLMTP_LHLO, CLMTP_MAIL, CLMTP_RCPT, CLMTP_NOOP};
  for (int verb : want) {
    clmtp_command cmd{};
    ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
    EXPECT_EQ(cmd.verb, verb);
    clmtp_reply(s.get(), 250, "2.0.0", "Ok");
    // This can be checked on whole input alone. With a small step the reader runs out of bytes
    // within the group and has to read again, and the replies waiting may go out before that read.
    if (feed.step == 0) {
      EXPECT_EQ(feed.output, "") << "a reply went out inside the group";
    }
  }
  clmtp_command cmd{};
  // The fifth read finds no input left. That is the moment the waiting replies must be sent,
  // before the end of the input is reported as a lost session.
  EXPECT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_LOST);
  EXPECT_STREQ(s->failure, "the client closed the connection");
  std::string want_output;
  for (int i = 0; i < 4; ++i) want_output += "250 2.0.0 Ok\r\n";
  EXPECT_EQ(feed.output, want_output);
}

// The message's bytes as stored: dots unstuffed, bare LF made CR LF, a
// "." with a bare LF not taken for the end, the next command still read.
TEST_P(Split, StoresTheMessageUnstuffedWithCrLf) {
  Feed feed;
  feed.step = GetParam();
  // Line by line: "..one" loses one dot, ".two" loses its only one, "bare" gets its CR, the dot
  // with a bare LF becomes an empty line, ".." becomes ".", and the dot with CR LF is the end.
  // QUIT stands in the same input to show that nothing behind the end is swallowed.
  feed.input = "Subject: x\r\n\r\n..one\r\n.two\r\nbare\n.\nlast line\r\n..\r\n.\r\nQUIT\r\n";
  clmtp_owner s = fed_session(&feed);
  const stored_data got = read_data(s.get(), 0);
  EXPECT_EQ(got.result, CLMTP_DATA_STORED);
  const std::string want = "Subject: x\r\n\r\n.one\r\ntwo\r\nbare\r\n\r\nlast line\r\n.\r\n";
  EXPECT_EQ(got.bytes, want);
  // The size counts stored bytes, not those received: 47 here, against 52 read up to and including
  // the end mark.
  EXPECT_EQ(got.size, static_cast<int64_t>(want.size()));
  EXPECT_EQ(got.error, 0);
  clmtp_command cmd{};
  ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  EXPECT_EQ(cmd.verb, CLMTP_QUIT);
}

// Step 1 splits the input between any two bytes, so also inside CR LF and behind a leading dot; 2,
// 3 and 7 move the split to other places in the lines.
INSTANTIATE_TEST_SUITE_P(Clmtp, Split, ::testing::Values(0, 1, 2, 3, 7));

// A refused line comes back as CLMTP_READ_COMMAND with the verb CLMTP_BAD, so the caller answers
// it and reads on. The megabyte of letters must give one refusal and not one for each bufferful,
// and the NOOP with a bare LF must not take the good NOOP behind it along.
TEST(ClmtpRead, OverlongAndBareLfLinesAreRefusedAndTheSessionGoesOn) {
  Feed feed;
  feed.input = std::string(1024 * 1024, 'A') + "\r\nNOOP\nNOOP\r\n";
  clmtp_owner s = fed_session(&feed);
  clmtp_command cmd{};
  ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  EXPECT_EQ(cmd.verb, CLMTP_BAD);
  EXPECT_EQ(cmd.code, 500);
  EXPECT_STREQ(cmd.text, "Line too long");
  ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  EXPECT_EQ(cmd.verb, CLMTP_BAD) << "a bare LF ended a command";
  ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  EXPECT_EQ(cmd.verb, CLMTP_NOOP);
}

// CLMTP_MAX_LINE includes the CR LF: 5 characters of "NOOP ", CLMTP_MAX_LINE - 7 letters and 2 for
// the line end make exactly the limit. The second line has one letter more and is refused.
TEST(ClmtpRead, ALineOfTheLongestLengthIsStillACommand) {
  Feed feed;
  const std::string noop = "NOOP " + std::string(CLMTP_MAX_LINE - 7, 'x') + "\r\n";
  ASSERT_EQ(noop.size(), static_cast<size_t>(CLMTP_MAX_LINE));
  feed.input = noop + "NOOP " + std::string(CLMTP_MAX_LINE - 6, 'x') + "\r\n";
  clmtp_owner s = fed_session(&feed);
  clmtp_command cmd{};
  ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  EXPECT_EQ(cmd.verb, CLMTP_NOOP);
  ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  EXPECT_EQ(cmd.verb, CLMTP_BAD);
}

// The first line takes 102 bytes with its CR LF and the second would bring the message to 204, so
// the limit of 150 is passed in the second. The rest must still be read up to the dot, or the
// message's text would be taken for commands.
TEST(ClmtpData, TooLargeIsReadToItsEndAndNotStoredWhole) {
  Feed feed;
  feed.input = std::string(100, 'x') + "\r\n" + std::string(100, 'y') + "\r\n.\r\nQUIT\r\n";
  clmtp_owner s = fed_session(&feed);
  const stored_data got = read_data(s.get(), 150);
  EXPECT_EQ(got.result, CLMTP_DATA_TOO_LARGE);
  // The check leaves open how much was stored by then, as long as it is within the limit.
  EXPECT_LE(got.size, 150);
  clmtp_command cmd{};
  ASSERT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  EXPECT_EQ(cmd.verb, CLMTP_QUIT);
}

// A dot after CR LF is the end mark only once its own CR LF has come. Here the input stops right
// behind the dot, so the message is incomplete and must not count as stored.
TEST(ClmtpData, AnInputThatEndsBeforeTheDotLosesTheSession) {
  Feed feed;
  feed.input = "Subject: x\r\n\r\nbody\r\n.";
  clmtp_owner s = fed_session(&feed);
  EXPECT_EQ(read_data(s.get(), 0).result, CLMTP_DATA_LOST);
  EXPECT_NE(s->lost, 0);
}

// --- time limits on a real connection -------------------------------------------

TEST(ClmtpTime, ACommandAndADataThatNeverEndTimeOut) {
  // The same unfinished text serves both readers: neither a command nor a message can be complete
  // without its line end.
  for (const bool in_data : {false, true}) {
    SCOPED_TRACE(in_data ? "DATA" : "command");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The session has limits of one second and owns pair[0]. The other end stays open until the
    // checks are done, so the wait can end by the time limit but not by a closed connection.
    clmtp_owner s(clmtp_new(pair[0], 1, 1));
    const char partial[] = "NOOP and no line end";
    ASSERT_EQ(write(pair[1], partial, sizeof partial - 1),
              static_cast<ssize_t>(sizeof partial - 1));
    const auto start = std::chrono::steady_clock::now();
    if (in_data) {
      TempDir dir;
      cfile_owner file(cfile_open(dir.file("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC));
      cfile *f = file.get();
      int64_t size = 0;
      int error = 0;
      EXPECT_EQ(clmtp_data_read(nullptr, s.get(), &f, 0, &size, &error), CLMTP_DATA_LOST);
    } else {
      clmtp_command cmd{};
      EXPECT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_LOST);
    }
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A time limit and a closed connection give the same result, LOST; this flag tells them apart.
    EXPECT_EQ(s->timed_out, 1);
    // The lower bound shows that the reader really waited, with a little slack for the clock; the
    // upper one is wide enough for a slow machine.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    s.reset();  // closes pair[0]
    close(pair[1]);
  }
}

// Answers yes from the first question on, as if the end of the run had been asked for before the
// read began.
bool always(void *) { return true; }

TEST(ClmtpTime, AnEndRequestEndsTheWaitForACommandOnly) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Limits of 30 seconds are far longer than the test needs, so a prompt return comes from the end
  // request and not from a time limit.
  clmtp_owner s(clmtp_new(pair[0], 30, 30));
  s->ending = always;
  clmtp_command cmd{};
  EXPECT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_ENDING);
  // Once part of a command has come, the command is waited for.
  const char line[] = "NOOP\r\n";
  // Sends "NO" alone. The thread adds the other 4 bytes, "OP" and CR LF, 300 ms later: sizeof line
  // is 7 with the closing NUL, less the 2 sent and the NUL.
  ASSERT_EQ(write(pair[1], line, 2), 2);
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!write(pair[1], line + 2, sizeof line - 3);
  });
  // This must not be an ASSERT: leaving the function before the join would destroy a running
  // thread and end the whole program.
  EXPECT_EQ(clmtp_command_read(nullptr, s.get(), &cmd), CLMTP_READ_COMMAND);
  rest.join();
  EXPECT_EQ(cmd.verb, CLMTP_NOOP);
  s.reset();
  close(pair[1]);
}

// --- listening ------------------------------------------------------------------

TEST(ClmtpListen, UnixSocketGetsItsModeAndReplacesOnlyAnOldSocket) {
  TempDir dir;
  const std::string path = dir.file("lmtp");
  clmtp_listen_at where{path.c_str(), 0660, nullptr, false};
  csocket_fd fd = clmtp_listen(nullptr, where);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mode must be exactly the one asked for, whatever the umask of the process running the test
  // takes away from new files.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(clmtp_listen(nullptr, where), -1) << "a live socket was taken over";
  close(fd);  // the old socket stays on disk, as after a crash
  fd = clmtp_listen(nullptr, where);
  ASSERT_GE(fd, 0) << "an old socket was not replaced";
  // A client connects and is accepted.
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  // One thread is enough, as connect on a Unix stream socket succeeds once the connection is
  // queued, before it is accepted.
  const csocket_fd accepted = clmtp_accept(nullptr, fd, 1000);
  EXPECT_GE(accepted, 0);
  close(accepted);
  close(client);
  // Unlike the plain close above, this also removes the path.
  clmtp_unlisten(fd, path.c_str());
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // Anything else at the path is left alone.
  torvane_test::write_file(path, "not a socket");
  EXPECT_EQ(clmtp_listen(nullptr, where), -1);
  EXPECT_EQ(read_file(path), "not a socket");
}

TEST(ClmtpListen, TcpOnlyOnLoopbackUnlessAllowed) {
  struct {
    const char *address;
    bool any;
    bool opens;
  } cases[] = {
      {"127.0.0.1:0", false, false},                                      // port 0 is no port
      {"127.0.0.1:x", false, false},   {"localhost:2424", false, false},  // names are not looked up
      {"0.0.0.0:24241", false, false}, {"192.0.2.1:24241", false, false},
      {"[::]:24241", false, false},    {"::1:24241", false, false},
  };
  // The rows are refusals throughout, so none depends on a port being free; the openings that must
  // succeed follow with a port found at run time.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    clmtp_listen_at where{c.address, 0, nullptr, c.any};
    const csocket_fd fd = clmtp_listen(nullptr, where);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) close(fd);
  }
  uint16_t port = 0;
  const int probe = torvane_test::listen_loopback(1, &port);
  close(probe);  // a port that was free a moment ago
  const std::string address = "127.0.0.1:" + std::to_string(port);
  clmtp_listen_at where{address.c_str(), 0, nullptr, false};
  const csocket_fd fd = clmtp_listen(nullptr, where);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // Another address opens only when allowed.
  const std::string any = "0.0.0.0:" + std::to_string(port);
  clmtp_listen_at allowed{any.c_str(), 0, nullptr, true};
  const csocket_fd other = clmtp_listen(nullptr, allowed);
  EXPECT_GE(other, 0);
  if (other >= 0) close(other);
}

}  // namespace
