// Unit tests for the kept records of stored copies, the checks a re-import
// makes on a copy, the MARK lines it reads from old logs, and the sweep of
// copies that killed runs left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <map>

#include "driver/requeue.h"
#endif

#include "driver/driver.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "test_support.h"

namespace {

using torvane_test::TempDir;

// Checks the kept-record functions against a real directory, and on POSIX systems also how stored
// copies are opened, how old MARK lines are read and how stale copies are swept. Each fixture test
// gets one stored copy, torvmail_Ab12Cd, whose record is torvkept_Ab12Cd beside it. Log output
// goes through a capture callback into a list that outlives the fixture, so set-up empties it
// before the log is opened. The tests write records, states or logs as raw text, call the
// function, then look at the result, the captured lines and what is left on disk. The sweep tests
// extend this fixture with a run configuration whose spool is the same directory.
class KeptRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test goes on to build paths
    // from an empty directory name.
    ASSERT_FALSE(dir_.path().empty());
    torvane_test::captured_lines().clear();
    log_ = clog_open(nullptr, 0, torvane_test::capture_line, CLOG_TRACE);
    copy_ = dir_.file("torvmail_Ab12Cd");
    torvane_test::write_file(copy_, "Subject: x\r\n\r\nbody\r\n");
  }
  void TearDown() override { clog_destroy(&log_); }

  // The name is spelled out instead of taken from spool_record_path, so a change to the naming
  // rule makes the tests that use it fail.
  std::string record_file() const { return dir_.file("torvkept_Ab12Cd"); }

  TempDir dir_;
  clog_info *log_ = nullptr;
  std::string copy_;
};

// A copy's name is torvmail_ followed by exactly six ASCII letters or digits. The cases miss that
// by one character too few or too many, by a space, newline, dash or non-ASCII byte in the six, by
// another prefix, or by extra text before or after.
TEST(StoredCopyName, OnlyTheShapeMkstempMakes) {
  const struct {
    const char *name;
    bool want;
  } cases[] = {
      {"torvmail_Ab12Cd", true},     {"torvmail_000000", true},       {"torvmail_Ab12C", false},
      {"torvmail_Ab12Cde", false},   {"torvmail_Ab 2Cd", false},      {"torvmail_Ab\n2Cd", false},
      {"torvmail_Ab-2Cd", false},    {"torvkept_Ab12Cd", false},      {"xtorvmail_Ab12Cd", false},
      {"torvmail_Ab12C\xC3", false}, {"torvmail_Ab12Cd.kept", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spool_name_is(c.name, spool_kind::copy), c.want);
  }
}

// The directory part stays and the torvmail_ prefix is swapped for torvkept_. A name without that
// prefix is kept whole behind the new one, so /d/other gives /d/torvkept_other.
TEST(KeptRecordPath, BesideTheCopyWithTheSameCharacters) {
  EXPECT_EQ(spool_record_path("/var/spool/torvane/torvmail_Ab12Cd"),
            "/var/spool/torvane/torvkept_Ab12Cd");
  EXPECT_EQ(spool_record_path("torvmail_Ab12Cd"), "torvkept_Ab12Cd");
  EXPECT_EQ(spool_record_path("/d/other"), "/d/torvkept_other");
}

TEST_F(KeptRecordTest, WrittenRecordReadsBackWithEveryByteOfTheEnvelope) {
  spool_record want;
  want.origin = "pop3 alice@example.org";
  want.first_kept = 1767440000;
  want.last_attempt = 1767443600;
  want.attempts = 3;
  want.has_sender = true;
  want.sender = "";  // the null sender is a value
  want.has_recipient = true;
  // The space after \x7f ends the hex escape; with the e directly behind it, the compiler would
  // read that letter as one more hex digit.
  want.recipient = std::string("odd\n% value\x01\x7f end");
  ASSERT_EQ(spool_record_write(log_, copy_.c_str(), &want), 0);
  const std::string text = torvane_test::read_file(record_file());
  // The exact text pins the key order and the escaping: newline becomes %0A, the percent sign %25,
  // and the bytes 1 and 127 become %01 and %7F, while spaces stay. The empty sender still gets its
  // line, "sender " with nothing behind it, which is how it differs from no sender at all.
  EXPECT_EQ(text,
            "torvane-kept 1\norigin pop3 alice@example.org\nfirst-kept 1767440000\n"
            "last-attempt 1767443600\nattempts 3\nsender \nrecipient odd%0A%25 value%01%7F end\n");
  spool_record got;
  ASSERT_EQ(spool_record_read(log_, copy_.c_str(), &got), 1);
  EXPECT_EQ(got.origin, want.origin);
  EXPECT_EQ(got.first_kept, want.first_kept);
  EXPECT_EQ(got.last_attempt, want.last_attempt);
  EXPECT_EQ(got.attempts, want.attempts);
  EXPECT_TRUE(got.has_sender);
  EXPECT_EQ(got.sender, "");
  EXPECT_TRUE(got.has_recipient);
  EXPECT_EQ(got.recipient, want.recipient);
  // Nothing else is left in the directory: no temporary name.
  EXPECT_EQ(dir_.count(), 2u);
}

// Reading has three results: 1 for a usable record, 0 for none, and -1 for one that is there but
// refused. Having none is normal, so it leaves no log line, and removing a missing record
// succeeds.
TEST_F(KeptRecordTest, NoRecordIsNotAnError) {
  spool_record got;
  EXPECT_EQ(spool_record_read(log_, copy_.c_str(), &got), 0);
  EXPECT_EQ(spool_record_remove(log_, copy_.c_str()), 0);
  EXPECT_TRUE(torvane_test::captured_lines().empty());
}

// A record is refused whole, not used in part. The missing final newline matters because "attempts
// 1" could be the start of "attempts 12", and nothing else would show the cut.
TEST_F(KeptRecordTest, DamagedRecordsAreRefused) {
  const struct {
    const char *name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other header", "torvane-kept 2\norigin pipe\nfirst-kept 1\nattempts 1\n"},
      {"last line cut", "torvane-kept 1\norigin pipe\nfirst-kept 1\nattempts 1"},
      {"no attempts", "torvane-kept 1\norigin pipe\nfirst-kept 1\n"},
      {"no origin", "torvane-kept 1\nfirst-kept 1\nattempts 1\n"},
      {"bad number", "torvane-kept 1\norigin pipe\nfirst-kept 1x\nattempts 1\n"},
      {"bad escape", "torvane-kept 1\norigin pipe\nfirst-kept 1\nattempts 1\nsender %4\n"},
      {"line without value", "torvane-kept 1\norigin pipe\nfirst-kept 1\nattempts 1\nx\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    torvane_test::write_file(record_file(), c.text);
    spool_record got;
    EXPECT_EQ(spool_record_read(log_, copy_.c_str(), &got), -1);
    EXPECT_TRUE(torvane_test::logged_prefix("ERROR DL: The kept record " + record_file() +
                                            " cannot be used: damaged"));
  }
  // A key a later version may add is skipped.
  torvane_test::write_file(record_file(),
                           "torvane-kept 1\norigin pipe\nfirst-kept 5\nattempts 2\nnew-key x\n");
  // This record has no last-attempt line either, so that key may be absent, while origin and
  // attempts may not. An unknown key needs a value to be skipped; the bare x among the cases above
  // counts as damage.
  spool_record got;
  EXPECT_EQ(spool_record_read(log_, copy_.c_str(), &got), 1);
  EXPECT_EQ(got.attempts, 2);
  EXPECT_FALSE(got.has_sender);
}

// The caller passes origin and envelope; the count and times come from the record already on disk
// and the clock. Without a record the count starts at 1; with one it goes up by one and the first
// time is carried over.
TEST_F(KeptRecordTest, KeepCountsAttemptsAndKeepsTheFirstTime) {
  spool_record fresh;
  fresh.origin = "pipe";
  // Read before the call and compared with >=, since the clock may tick to the next second in
  // between.
  const int64_t before = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(spool_record_keep(log_, copy_.c_str(), fresh), 0);
  spool_record first;
  ASSERT_EQ(spool_record_read(log_, copy_.c_str(), &first), 1);
  EXPECT_EQ(first.attempts, 1);
  EXPECT_GE(first.first_kept, before);
  // Equality holds for certain only when both times come from one clock reading; two readings
  // could fall on either side of a second.
  EXPECT_EQ(first.last_attempt, first.first_kept);

  // Written back with an older first time, as if kept long ago.
  first.first_kept = 1000;
  ASSERT_EQ(spool_record_write(log_, copy_.c_str(), &first), 0);
  fresh.has_recipient = true;
  fresh.recipient = "r@example.org";
  ASSERT_EQ(spool_record_keep(log_, copy_.c_str(), fresh), 0);
  spool_record second;
  ASSERT_EQ(spool_record_read(log_, copy_.c_str(), &second), 1);
  EXPECT_EQ(second.attempts, 2);
  EXPECT_EQ(second.first_kept, 1000);
  EXPECT_GE(second.last_attempt, before);
  EXPECT_EQ(second.recipient, "r@example.org");

  EXPECT_EQ(spool_record_remove(log_, copy_.c_str()), 0);
  spool_record gone;
  EXPECT_EQ(spool_record_read(log_, copy_.c_str(), &gone), 0);
}

#ifndef _WIN32

TEST_F(KeptRecordTest, LeftoverTemporaryIsReplacedAndALinkIsNeverFollowed) {
  // A writer that was killed left its temporary file; a link stands where
  // the record goes: the write replaces the link itself, and the file the
  // link pointed at is untouched.
  torvane_test::write_file(record_file() + ".new", "half");
  const std::string target = dir_.file("target");
  torvane_test::write_file(target, "not yours");
  ASSERT_EQ(symlink(target.c_str(), record_file().c_str()), 0);
  spool_record got;
  // The link is refused even though its target is a readable file.
  EXPECT_EQ(spool_record_read(log_, copy_.c_str(), &got), -1);
  EXPECT_TRUE(torvane_test::logged("ERROR DL: The kept record " + record_file() +
                                   " cannot be read: it is a symbolic link"));
  spool_record fresh;
  fresh.origin = "pipe";
  ASSERT_EQ(spool_record_keep(log_, copy_.c_str(), fresh), 0);
  EXPECT_EQ(torvane_test::read_file(target), "not yours");
  struct stat info;
  ASSERT_EQ(lstat(record_file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Only the owner may read or write the record, which holds mail addresses.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(lstat((record_file() + ".new").c_str(), &info), 0);
  ASSERT_EQ(spool_record_read(log_, copy_.c_str(), &got), 1);
  // The link could not be read as a record, so there was no earlier count to carry on and this
  // keep counts as the first.
  EXPECT_EQ(got.attempts, 1);
  // A record with a second name is not taken either.
  ASSERT_EQ(link(record_file().c_str(), dir_.file("second").c_str()), 0);
  // The link call above raised the file's link count to 2, and that alone makes a record that was
  // just readable refused.
  EXPECT_EQ(spool_record_read(log_, copy_.c_str(), &got), -1);
}

// stored_copy_open returns null and an open descriptor for a file it takes, or a text naming the
// problem and the descriptor -1. The two links lead to a file called secret, which must not be
// imported as mail through a copy's name.
TEST_F(KeptRecordTest, StoredCopyOpenTakesOnlyPlainFilesWithOneName) {
  const std::string link_path = dir_.file("torvmail_Link01");
  const std::string hard = dir_.file("torvmail_Hard01");
  const std::string fifo = dir_.file("torvmail_Fifo01");
  const std::string folder = dir_.file("torvmail_Dir001");
  const std::string plain = dir_.file("torvmail_Plain1");
  torvane_test::write_file(plain, "mail");
  torvane_test::write_file(dir_.file("secret"), "password");
  ASSERT_EQ(symlink(dir_.file("secret").c_str(), link_path.c_str()), 0);
  ASSERT_EQ(link(dir_.file("secret").c_str(), hard.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // would block an open without O_NONBLOCK
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const struct {
    const std::string *path;
    const char *want;  // null: taken
  } cases[] = {
      {&plain, nullptr},
      {&link_path, "a symbolic link"},
      {&hard, "a file with more than one name (hard link)"},
      {&fifo, "not a plain file"},
      {&folder, "not a plain file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(*c.path);
    // Starts at -2, so finding -1 after a refusal proves that the function set it.
    int fd = -2;
    struct stat info;
    const char *problem = stored_copy_open(c.path->c_str(), &fd, &info);
    if (c.want == nullptr) {
      EXPECT_EQ(problem, nullptr);
      ASSERT_GE(fd, 0);
      // The file has 4 bytes and the buffer 8 zeroed ones, so the text is still terminated for the
      // string comparison.
      char bytes[8] = {};
      EXPECT_EQ(read(fd, bytes, sizeof bytes), 4);
      EXPECT_STREQ(bytes, "mail");
      // The caller owns the descriptor once the copy is taken.
      close(fd);
    } else {
      ASSERT_NE(problem, nullptr);
      EXPECT_STREQ(problem, c.want);
      EXPECT_EQ(fd, -1);
    }
  }
}

// A MARK line as the log writes it, at local time `when`.
std::string mark_line(time_t when, const std::string &rest) {
  struct tm local;
  localtime_r(&when, &local);
  char prefix[64];
  strftime(prefix, sizeof prefix, "[%Y.%m.%d %H:%M:%S 4242] MARK  ", &local);
  return prefix + rest + "\n";
}

// The ending is what follows the last semicolon of a MARK line, so "exit 70" is found behind the
// quoted reply and the timing. A later line for the same copy replaces the earlier one.
TEST_F(KeptRecordTest, LegacyMarksFromPlainAndCompressedLogs) {
  const time_t when = 1767440000;
  const std::string long_entries(40000, 'e');
  // Three names must come out. The 40000-character entry tests that a long line is read whole, as
  // its ending sits behind it. The line for "-" names no copy, the start line no message, and the
  // WARN line is not a MARK. The last line is cut to 40 characters: the 33 of the prefix and the
  // word "Message", with no name.
  const std::string text =
      mark_line(when,
                "Message torvmail_Aaaaa1: <id@x> 10 bytes; http://h/ refused \"no\" 0.01 s; "
                "exit 70") +
      mark_line(when + 1, "Message torvmail_Bbbbb2: - 5 bytes; exit 70") +
      mark_line(when + 2, "Message torvmail_Bbbbb2: - 5 bytes; " + long_entries + "; exit 0") +
      mark_line(when + 3, "Message torvmail_Ccccc3: - 5 bytes; kept") +
      mark_line(when + 4, "Message -: - 0 bytes; exit 75") +
      mark_line(when + 5, "Torvane Starting...") +
      "[2027.01.03 11:20:00 4242] WARN  Message torvmail_Ddddd4: - 5 bytes; kept\n" +
      mark_line(when + 6, "Message torvmail_Eeeee5: - 5 bytes; kept").substr(0, 40);  // cut
  const struct {
    const char *name;
    bool compressed;
  } forms[] = {{"plain", false}, {"gzip", true}};
  for (const auto &form : forms) {
    SCOPED_TRACE(form.name);
    const std::string path = dir_.file(std::string("log.") + form.name);
    if (form.compressed) {
      gzFile gz = gzopen(path.c_str(), "wb");
      ASSERT_NE(gz, nullptr);
      ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())),
                static_cast<int>(text.size()));
      // Closing writes out the remaining data and the gzip trailer, so it has to come before the
      // log is read.
      ASSERT_EQ(gzclose(gz), Z_OK);
    } else {
      torvane_test::write_file(path, text);
    }
    std::map<std::string, legacy_mark> marks;
    ASSERT_EQ(legacy_marks_read(log_, path.c_str(), &marks), 0);
    // Checked before the lookups below, because operator[] on a map adds a missing key and would
    // change the size.
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks["torvmail_Aaaaa1"].ending, "exit 70");
    EXPECT_EQ(marks["torvmail_Aaaaa1"].when, when);
    EXPECT_EQ(marks["torvmail_Bbbbb2"].ending, "exit 0");  // the last line counts
    EXPECT_EQ(marks["torvmail_Bbbbb2"].when, when + 2);
    EXPECT_EQ(marks["torvmail_Ccccc3"].ending, "kept");
  }
  // A compressed log cut short is an error, not a shorter log.
  const std::string whole = torvane_test::read_file(dir_.file("log.gzip"));
  torvane_test::write_file(dir_.file("cut.gz"), whole.substr(0, whole.size() / 2));
  std::map<std::string, legacy_mark> marks;
  EXPECT_EQ(legacy_marks_read(log_, dir_.file("cut.gz").c_str(), &marks), -1);
  EXPECT_EQ(legacy_marks_read(log_, dir_.file("missing").c_str(), &marks), -1);
  EXPECT_TRUE(
      torvane_test::logged_prefix("ERROR REQUEUE: Cannot read the log " + dir_.file("missing")));
}

// Points the configuration's spool at the fixture's directory, so copies and records made by the
// tests are what the sweep finds. Tear-down releases the configuration before the base class
// destroys the log.
class StaleCopiesSweepTest : public KeptRecordTest {
 protected:
  void SetUp() override {
    KeptRecordTest::SetUp();
    config_.tmp = spool_open(nullptr, (dir_.path() + "/").c_str());
  }
  void TearDown() override {
    config_release(&config_);
    KeptRecordTest::TearDown();
  }
  // Moves both access and modification time back by whole days of 86400 seconds, so the sweep sees
  // an old file without any waiting.
  void age(const std::string &name, int days) const {
    const time_t when = time(nullptr) - days * 86400;
    struct utimbuf times {
      when, when
    };
    ASSERT_EQ(utime(dir_.file(name).c_str(), &times), 0);
  }
  void put(const std::string &name, int days) const {
    torvane_test::write_file(dir_.file(name), "x");
    // Comes after the write, which would set the modification time back to now.
    age(name, days);
  }
  run_config config_{};
};

// The marker torvane-kept-since bounds the sweep from the other side: a copy must be older than a
// day but newer than the marker. With the marker aged 3 days, the copies of 2 days qualify, while
// Older1 at 9 days stays because it dates from before records were kept.
TEST_F(StaleCopiesSweepTest, RemovesOnlyOldCopiesNothingNames) {
  // The first look marks the directory and removes nothing.
  put("torvmail_Older1", 9);
  EXPECT_EQ(stale_copies_sweep(log_, &config_), 0);
  // Must follow the first sweep, which creates the marker. Left at its new age, it would make the
  // 2-day copies older than the marker and keep them too.
  age("torvane-kept-since", 3);
  put("torvmail_Stale1", 2);      // removed
  put("torvmail_Stale2", 2);      // removed
  put("torvmail_Young1", 0);      // too young
  put("torvmail_Kept01", 2);      // has a record
  put("torvkept_Kept01", 2);      //
  put("torvmail_State1", 2);      // a mailbox state names it
  put("torvmail_Imap01", 2);      // a folder's state names it
  put("torvmail_Stat 2", 2);      // not a copy's name
  put("torvkept_Gone01.new", 2);  // an unfinished record write
  put("torvmime_Part01", 2);      // the part-file sweep's business
  torvane_test::write_file(dir_.file("torvane-pop3-h-110-u.state"),
                           "torvane-pop3-state 1\nuid1 stored torvmail_State1\nuid2 delivered\n");
  torvane_test::write_file(dir_.file("torvane-imap-h-993-u-INBOX.state"),
                           "torvane-imap-state 1\n7.1 stored torvmail_Imap01\n");
  // Made without age(), since utime follows links and would try to change the target's times.
  ASSERT_EQ(symlink("/etc/passwd", dir_.file("torvmail_Link01").c_str()), 0);
  // The unfinished .new record is removed as well but not counted; the result covers stored copies
  // only.
  EXPECT_EQ(stale_copies_sweep(log_, &config_), 2);
  // The list is in byte order, where a space sorts before a letter, so "Stat 2" precedes "State1".
  // Missing from it are Stale1, Stale2 and the .new file.
  const std::vector<std::string> want = {"torvane-imap-h-993-u-INBOX.state",
                                         "torvane-kept-since",
                                         "torvane-pop3-h-110-u.state",
                                         "torvkept_Kept01",
                                         "torvmail_Ab12Cd",
                                         "torvmail_Imap01",
                                         "torvmail_Kept01",
                                         "torvmail_Link01",
                                         "torvmail_Older1",
                                         "torvmail_Stat 2",
                                         "torvmail_State1",
                                         "torvmail_Young1",
                                         "torvmime_Part01"};
  EXPECT_EQ(torvane_test::dir_entries(dir_.path()), want);
  EXPECT_TRUE(
      torvane_test::logged_prefix("WARN  DL: Removed 2 stored copies older than a day "
                                  "without a kept record from " +
                                  dir_.path() + "/"));
}

// Without reading every state, the sweep cannot tell which copies are still named, so it removes
// none. Stale1 has the same age and marker as the copies removed in the test above.
TEST_F(StaleCopiesSweepTest, AnUnreadableStateStopsTheSweep) {
  EXPECT_EQ(stale_copies_sweep(log_, &config_), 0);  // the marker
  age("torvane-kept-since", 3);
  put("torvmail_Stale1", 2);
  // A directory under a state file's name cannot be read as a file, whatever rights the test runs
  // with.
  ASSERT_EQ(mkdir(dir_.file("torvane-pop3-h-110-u.state").c_str(), 0700), 0);
  EXPECT_EQ(stale_copies_sweep(log_, &config_), 0);
  EXPECT_EQ(access(dir_.file("torvmail_Stale1").c_str(), F_OK), 0);
}

#endif  // !_WIN32

}  // namespace
