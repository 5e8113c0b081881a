// Unit tests of the levelled log, against real files in a temporary folder.
#include "support/clog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/raii.h"
#include "test_support.h"

namespace {

// Lines handed to the recording callback.
std::vector<std::pair<int, std::string>> g_seen;

// Keeps a copy of the text, so the tests can look at it after the log call has returned. The list
// is shared by the whole program: the fixture empties it before each of its tests, and a plain
// TEST has to do so itself.
int record(int level, const char *text) {
  g_seen.emplace_back(level, text);
  return 0;
}

// The current local time in the log's own form. Each part has a fixed width and the largest unit
// comes first, so comparing two stamps as strings compares their times.
std::string local_stamp() {
  time_t now = time(nullptr);
  struct tm local;
#ifdef _WIN32
  // The Windows function takes its two arguments in the reverse order of localtime_r.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y.%m.%d %H:%M:%S", &local);
  return stamp;
}

class ClogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so no test writes to a path
    // without a folder.
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    path_ = dir_ + torvane_test::kSeparator + "run.log";
    g_seen.clear();
  }
  // The file's lines, split at the platform's line end (CR LF on Windows);
  // a stray CR stays in the line and fails the comparisons.
  std::vector<std::string> file_lines() const {
    std::string bytes = torvane_test::read_file(path_);
    const std::string end = torvane_test::kLineEnd;
    std::vector<std::string> lines;
    // With LF as the line end, "a\nb\n" gives "a" at 0 and "b" at 2, then at is 4 and the loop
    // stops, so the last line end adds no empty line. A last line without an end is still
    // returned.
    for (size_t at = 0, next; at < bytes.size(); at = next + end.size()) {
      next = bytes.find(end, at);
      if (next == std::string::npos) next = bytes.size();
      lines.push_back(bytes.substr(at, next - at));
    }
    return lines;
  }
  torvane_test::TempDir temp_{"clog_test"};
  std::string dir_, path_;
};

// True when `text` starts with `pattern`, where 'd' stands for any digit.
bool starts_like(const std::string &text, const std::string &pattern) {
  if (text.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char
    // above 0x7f can have. A letter d in the pattern can never stand for itself.
    bool ok = pattern[i] == 'd' ? isdigit(static_cast<unsigned char>(text[i])) != 0
                                : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The bracket and 19 characters of time, 20 in all. The closing bracket is left out because a file
// line goes on with the pid where the standard-error form closes at once.
const char kStampPattern[] = "[dddd.dd.dd dd:dd:dd";

// The longest text of one line: 1022 characters (1023 in the Windows build).
#ifdef _WIN32
constexpr size_t kLongestText = 1023;
#else
constexpr size_t kLongestText = 1022;
#endif

// A log-file line "[YYYY.MM.DD hh:mm:ss pid] LEVEL text", split up.
struct file_line {
  std::string stamp, pid, level, text;
};

// Works by fixed positions up to the pid and from its closing bracket on. In "[2004.03.07 09:05:01
// 1] MARK  x" the pid starts at 21, the bracket is at 22, the level fills 24 to 28, a space is at
// 29 and the text starts at 30. On false, out may be partly filled.
bool parse_file_line(const std::string &line, file_line *out) {
  if (!starts_like(line, std::string(kStampPattern) + " d")) return false;
  out->stamp = line.substr(1, 19);
  size_t close = line.find("] ", 21);
  // The length is checked before line[close + 7] is read; it also keeps the substr for the text in
  // range, which may be empty.
  if (close == std::string::npos || line.size() < close + 8 || line[close + 7] != ' ') return false;
  out->pid = line.substr(21, close - 21);
  for (char c : out->pid)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  // The level takes five places, so a four-letter name such as MARK keeps its filling space.
  out->level = line.substr(close + 2, 5);
  out->text = line.substr(close + 8);
  return true;
}

// The short standard-error form "[YYYY.MM.DD hh:mm:ss] LEVEL text" with
// the line end `end`.
bool is_stderr_line(const std::string &out, const std::string &level_and_text,
                    const std::string &end = "\n") {
  // 22 is the 20 characters of the stamp pattern and "] ". The rest must match to the last byte,
  // so a second line or a doubled CR makes this false.
  return starts_like(out, std::string(kStampPattern) + "] ") &&
         out.substr(22) == level_and_text + end;
}

// Runs `body` with standard error going into the file `path` and returns
// what was written there, byte for byte. The file is opened the way the
// runtime hands standard error to a program: in text mode on Windows.
template <typename Body>
std::string stderr_bytes(const std::string &path, Body body) {
  // Anything still buffered belongs to the old standard error and must leave before the descriptor
  // is exchanged.
  fflush(stderr);
#ifdef _WIN32
  int file = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
  int saved = _dup(2);
  _dup2(file, 2);
  _close(file);
  body();
  fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
#else
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 2 itself is redirected and the old one kept in saved, so output reaches the file
  // whichever way the code under test writes it. Once dup2 has made 2 a copy, the first descriptor
  // is no longer needed.
  int saved = dup(2);
  dup2(file, 2);
  close(file);
  // A failed ASSERT inside the body returns from the lambda alone, so standard error is still put
  // back.
  body();
  // Flushed while 2 is still the file; later, the buffered rest would go to the real standard
  // error and be absent from the result.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
#endif
  return torvane_test::read_file(path);
}

// The levels run from MARK at 0 to TRACE at 5, and a line is written when its level is not above
// the file's. With CLOG_ERROR, which is 2, levels 0 to 2 give three lines and a result of 1, the
// others 0.
TEST_F(ClogTest, FileLinesCarryPrefixAndObeyFileLevel) {
  // The stamps taken before and after the calls enclose those in the file, so the test holds even
  // when the second changes in between.
  std::string before = local_stamp();
  clog_owner log(clog_open(path_.c_str(), CLOG_ERROR, nullptr, 0));
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(g_clog_pid, static_cast<int32_t>(torvane_test::process_id()));
  const char *names[] = {"MARK ", "FATAL", "ERROR", "WARN ", "DEBUG", "TRACE"};
  for (int level = CLOG_MARK; level <= CLOG_TRACE; ++level)
    EXPECT_EQ(clog(log.get(), level, "line %d", level), level <= CLOG_ERROR ? 1 : 0);
  std::string after = local_stamp();
  std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int level = 0; level < 3; ++level) {
    file_line m;
    ASSERT_TRUE(parse_file_line(lines[level], &m)) << lines[level];
    EXPECT_GE(m.stamp, before);
    EXPECT_LE(m.stamp, after);
    EXPECT_EQ(m.pid, std::to_string(torvane_test::process_id()));
    EXPECT_EQ(m.level, names[level]);
    EXPECT_EQ(m.text, "line " + std::to_string(level));
  }
}

// Both outputs are set to MARK, the narrowest level, so 9 and -1 get through only if they are
// turned into 0; taken as it is, 9 would be dropped. FATAL is dropped because 1 is above 0. The
// callback must get the corrected level too.
TEST_F(ClogTest, LevelsOutOfRangeAreMark) {
  clog_owner log(clog_open(path_.c_str(), CLOG_MARK, record, CLOG_MARK));
  clog(log.get(), 9, "nine");
  clog(log.get(), -1, "minus one");
  clog(log.get(), CLOG_FATAL, "dropped");
  std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Of the two spaces one fills MARK up to five places and the other separates it from the text.
  EXPECT_NE(lines[0].find("] MARK  nine"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] MARK  minus one"), std::string::npos) << lines[1];
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0], std::make_pair(0, std::string("nine")));
}

TEST_F(ClogTest, LongMessageIsCutAndPercentSignsStayLiteral) {
  clog_owner log(clog_open(path_.c_str(), CLOG_DEBUG, record, CLOG_DEBUG));
  std::string long_text(2000, 'L');
  clog(log.get(), CLOG_DEBUG, "%s", long_text.c_str());
  // The percent signs are in the argument, not in the format, so they must come out unchanged.
  // Formatting the finished text a second time would read arguments that do not exist.
  clog(log.get(), CLOG_DEBUG, "Subject: %s", "100%s off %d%%n");
  std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  file_line m;
  ASSERT_TRUE(parse_file_line(lines[0], &m));
  EXPECT_EQ(m.text, std::string(kLongestText, 'L'));
  ASSERT_TRUE(parse_file_line(lines[1], &m));
  EXPECT_EQ(m.text, "Subject: 100%s off %d%%n");
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].second.size(), kLongestText);
  EXPECT_EQ(g_seen[1].second, "Subject: 100%s off %d%%n");
}

// Outside text must never break a line in two or forge one: every control
// byte is written escaped, in the file and to the callback alike, and the
// escaped text still obeys the length limit without cutting an escape.
TEST_F(ClogTest, ControlBytesAreEscaped) {
  struct Case {
    const char *name;
    std::string text;
    std::string want;
  };
  // The last two rows differ in the room left. Two free places cannot hold the four characters of
  // "\\x1b", so it is dropped whole; four hold "\\x01" exactly, and the z behind it is cut. With a
  // limit of 1022 that is 1018 letters and 4.
  const Case cases[] = {
      {"PHP error page", "<b>Fatal</b>\r\nline 2\n", "<b>Fatal</b>\\r\\nline 2\\n"},
      {"forged line", "ok\n[2004.03.07 09:05:01 1] MARK x", "ok\\n[2004.03.07 09:05:01 1] MARK x"},
      {"terminal escape, tab, DEL", "\x1b[31mred\tx\x7f", "\\x1b[31mred\\tx\\x7f"},
      {"bytes above 0x7f stay", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"backslash stays", "C:\\tmp", "C:\\tmp"},
      {"cut before an escape", std::string(kLongestText - 2, 'a') + "\x1b",
       std::string(kLongestText - 2, 'a')},
      {"cut after a whole escape", std::string(kLongestText - 4, 'a') + "\x01z",
       std::string(kLongestText - 4, 'a') + "\\x01"},
  };
  clog_owner log(clog_open(path_.c_str(), CLOG_DEBUG, record, CLOG_DEBUG));
  // The text goes in as an argument of "%s", and one log takes the cases in order, so line i and
  // callback entry i belong to case i.
  for (const auto &c : cases) clog(log.get(), CLOG_ERROR, "%s", c.text.c_str());
  std::vector<std::string> lines = file_lines();
  // As many lines as cases means that no line feed in a text has started a line of its own.
  ASSERT_EQ(lines.size(), std::size(cases));
  ASSERT_EQ(g_seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    file_line m;
    ASSERT_TRUE(parse_file_line(lines[i], &m));
    EXPECT_EQ(m.text, cases[i].want);
    EXPECT_EQ(g_seen[i].second, cases[i].want);
  }
}

TEST_F(ClogTest, PerrorAppendsSystemText) {
  clog_owner log(clog_open(nullptr, 0, record, CLOG_TRACE));
  // errno is set right before each call, since opening the log or an earlier call may have changed
  // it.
  errno = ENOENT;
  clog_perror(log.get(), CLOG_ERROR, "csocket_connect()::connect()");
  errno = EACCES;
  // An empty or null text leaves the system's message alone, without the space that otherwise
  // joins the two.
  clog_perror(log.get(), CLOG_ERROR, "");
  errno = EACCES;
  clog_perror(log.get(), CLOG_WARN, nullptr);
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0].second, "csocket_connect()::connect() No such file or directory");
  EXPECT_EQ(g_seen[1].second, "Permission denied");
  EXPECT_EQ(g_seen[2], std::make_pair(CLOG_WARN, std::string("Permission denied")));
  g_seen.clear();
  ASSERT_EQ(clog_setcallbacklevel(log.get(), CLOG_ERROR), 1);
  clog_perror(log.get(), CLOG_DEBUG, "quiet");
  EXPECT_TRUE(g_seen.empty());
}

// One letter decides, in either case. An unknown word, an empty one and a null pointer give 0, the
// level MARK.
TEST(Clog, GetlevelUsesFirstCharacter) {
  struct Case {
    const char *word;
    int want;
  } cases[] = {{"debug", 4}, {"Debug", 4}, {"D", 4},    {"error", 2}, {"Fatal", 1},
               {"trace", 5}, {"T", 5},     {"warn", 3}, {"W", 3},     {"mark", 0},
               {"none", 0},  {"xyz", 0},   {"", 0},     {nullptr, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word ? c.word : "(null)");
    EXPECT_EQ(clog_getlevel(c.word), c.want);
  }
}

TEST(Clog, NullHandleIsHarmless) {
  EXPECT_EQ(clog(nullptr, CLOG_MARK, "x %d", 1), 0);
  EXPECT_EQ(clog_perror(nullptr, CLOG_MARK, "x"), 0);
  EXPECT_EQ(clog_setcallback(nullptr, record), 0);
  EXPECT_EQ(clog_setcallbacklevel(nullptr, 3), 0);
  clog_fileclose(nullptr);
  // clog_destroy takes the address of a handle, so there are two empty forms to allow: no address
  // at all, and the address of a handle that is null.
  clog_destroy(nullptr);
  clog_info *none = nullptr;
  clog_destroy(&none);
}

// A level counts only with an output behind it: the 5s given at opening become 0, as there is
// neither file nor callback. Setting a callback later leaves the level at 0 until
// clog_setcallbacklevel raises it; that returns 1 for 3, but 0 for 6 and -1, and then changes
// nothing.
TEST(Clog, CallbackSettersAndLevels) {
  clog_owner log(clog_open(nullptr, 5, nullptr, 5));
  EXPECT_EQ(log->file_level, 0);      // no file
  EXPECT_EQ(log->callback_level, 0);  // no callback
  EXPECT_EQ(clog_setcallback(log.get(), record), 0);
  EXPECT_EQ(log->callback_level, 0);
  EXPECT_EQ(clog_setcallbacklevel(log.get(), 6), 0);
  EXPECT_EQ(log->callback_level, 0);
  EXPECT_EQ(clog_setcallbacklevel(log.get(), -1), 0);
  EXPECT_EQ(clog_setcallbacklevel(log.get(), 3), 1);
  EXPECT_EQ(log->callback_level, 3);
  // A plain TEST has no SetUp, so entries left by earlier tests are removed here.
  g_seen.clear();
  clog(log.get(), CLOG_WARN, "w");
  clog(log.get(), CLOG_DEBUG, "d");
  EXPECT_EQ(clog_setcallback(log.get(), nullptr), 0);
  clog(log.get(), CLOG_MARK, "gone");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], std::make_pair(CLOG_WARN, std::string("w")));
}

TEST_F(ClogTest, UnopenableFileFallsBackToStderrCallback) {
  std::string bad = dir_ + "/missing/run.log";
  // Declared outside the lambda so that the handle lives on until standard error has been put
  // back.
  clog_owner log;
  std::string out = stderr_bytes(dir_ + "/stderr.txt", [&] {
    log.reset(clog_open(bad.c_str(), CLOG_TRACE, nullptr, 0));
    ASSERT_NE(log, nullptr);
    // A path that cannot be opened does not make the opening fail: the handle is usable, has no
    // file and can still be given a callback.
    EXPECT_EQ(log->log_file, nullptr);
    EXPECT_EQ(log->file_level, 0);
    clog_setcallback(log.get(), clog_stderr);
    clog_setcallbacklevel(log.get(), CLOG_DEBUG);
    clog(log.get(), CLOG_DEBUG, "XML: %s", "loaded");
    clog(log.get(), CLOG_TRACE, "too detailed");
  });
  const std::string failure = "Could not log to file \"" + bad +
                              "\" - \"No such file or directory\"" + torvane_test::kLineEnd;
  // This has to be an ASSERT, because the substr below would throw if the output were shorter than
  // the failure message. That message comes first and has no stamp.
  ASSERT_EQ(out.substr(0, failure.size()), failure);
  EXPECT_TRUE(
      is_stderr_line(out.substr(failure.size()), "DEBUG XML: loaded", torvane_test::kLineEnd))
      << out;
}

TEST_F(ClogTest, FilecloseStopsFileLinesAndAppendKeepsOldOnes) {
  {
    // The inner block ends the first handle, and so closes its file, before the second opens the
    // same path.
    clog_owner log(clog_open(path_.c_str(), CLOG_MARK, nullptr, 0));
    clog(log.get(), CLOG_MARK, "first run");
  }
  clog_owner log(clog_open(path_.c_str(), CLOG_MARK, nullptr, 0));
  clog(log.get(), CLOG_MARK, "second run");
  clog_fileclose(log.get());
  EXPECT_EQ(log->log_file, nullptr);
  // The handle outlives its file; with no callback either, the line goes nowhere and the result is
  // 0.
  EXPECT_EQ(clog(log.get(), CLOG_MARK, "after close"), 0);
  std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first run"), std::string::npos);
  EXPECT_NE(lines[1].find("second run"), std::string::npos);
}

// A long-running run's answer to logrotate: the file renamed away gets no
// line more, a new one is made at the path (0600) at the level given; a
// path that cannot be opened keeps the old file in use.
TEST_F(ClogTest, ReopenFollowsARotatedLog) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not rename a file that is open";
#endif
  clog_owner log(clog_open(path_.c_str(), CLOG_MARK, nullptr, 0));
  clog(log.get(), CLOG_MARK, "before the rotation");
  const std::string rotated = path_ + ".1";
  // A rename does not touch the open file, so without the reopen the handle would go on writing to
  // the renamed one.
  ASSERT_EQ(rename(path_.c_str(), rotated.c_str()), 0);
  ASSERT_EQ(clog_reopen(log.get(), path_.c_str(), CLOG_WARN), 0);
  EXPECT_EQ(log->file_created, 1);
  EXPECT_EQ(log->file_level, CLOG_WARN);
  clog(log.get(), CLOG_WARN, "after the rotation");
  clog(log.get(), CLOG_DEBUG, "above the level");
  std::vector<std::string> lines = file_lines();
  // One line and not two: the WARN line came through at the new level, which the old MARK would
  // have dropped, and the DEBUG line stayed out.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after the rotation"), std::string::npos);
  EXPECT_EQ(torvane_test::read_file(rotated).find("after"), std::string::npos);
#ifndef _WIN32
  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  const std::string bad =
      dir_ + torvane_test::kSeparator + "missing" + torvane_test::kSeparator + "run.log";
  std::string out = stderr_bytes(dir_ + torvane_test::kSeparator + "stderr.txt", [&] {
    EXPECT_EQ(clog_reopen(log.get(), bad.c_str(), CLOG_TRACE), -1);
  });
  EXPECT_NE(out.find("Could not log to file"), std::string::npos) << out;
  // The failed reopen must leave the level alone as well as the file: still WARN and not the TRACE
  // it was called with.
  EXPECT_EQ(log->file_level, CLOG_WARN);
  clog(log.get(), CLOG_WARN, "still here");
  lines = file_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("still here"), std::string::npos);
  EXPECT_EQ(clog_reopen(nullptr, path_.c_str(), CLOG_WARN), -1);
}

// The log handle puts standard error into binary mode, so that its lines
// end in the platform's line end and not, on Windows, in CR CR LF.
TEST_F(ClogTest, StderrCallbackShortFormAndResult) {
  int result = -1;
  std::string out = stderr_bytes(dir_ + torvane_test::kSeparator + "stderr.txt", [&result] {
    // The handle is not used for logging here. It is opened for what that does to standard error,
    // and lives to the end of the lambda.
    clog_owner log(clog_open(nullptr, 0, clog_stderr, CLOG_WARN));
    // Called directly, with percent signs in the text: the callback gets finished text and must
    // not treat it as a format.
    result = clog_stderr(CLOG_WARN, "100% %s");
  });
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(is_stderr_line(out, "WARN  100% %s", torvane_test::kLineEnd)) << out;
}

}  // namespace
