// Tests of the POP3 collection's state file (what a file must hold to be
// trusted, what is recorded, how it is rewritten) and of the collection
// lock, on real files in a temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/pop3_internal.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "test_support.h"

namespace {

using torvane_test::capture_line;
using torvane_test::captured_lines;
using torvane_test::logged;
using torvane_test::read_file;
using torvane_test::write_file;

class Pop3StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_lines().clear();
    log_ = clog_open(nullptr, 0, capture_line, CLOG_TRACE);
    dir_ = temp_.path() + torvane_test::kSeparator;
    path_ = dir_ + "torvane-pop3-mail.example-995-a%2Fb%20c.state";
  }
  void TearDown() override { clog_destroy(&log_); }
  pop3_state *Open() { return pop3_state_open(log_, dir_, "mail.example", 995, "a/b c"); }

  size_t Live(const pop3_state *state) {
    size_t live = 0;
    for (const auto &r : state->records) live += r.status != pop3_status::gone ? 1 : 0;
    return live;
  }

  clog_info *log_ = nullptr;
  torvane_test::TempDir temp_{"pop3_state_test"};
  std::string dir_, path_;
};

TEST_F(Pop3StateTest, OnlyAWholeFileIsTrusted) {
  const std::string header = "torvane-pop3-state 1\n";
  struct Case {
    const char *name;
    const char *content;  // null for no file
    size_t want_ids;      // SIZE_MAX: the mailbox is not used
    const char *line;     // a log line that must be written
  };
  constexpr size_t kRefused = SIZE_MAX;
  const std::string records =
      header + "u1 stored torvmail_aaaaaa\nu2 delivered\nu1 delivered\nu3 kept torvmail_bbbbbb\n" +
      "u4 kept torvmail_cccccc 3 1767225600\n";
  const std::string cut = header + "u1 delivered\nu2 stor";
  const Case cases[] = {
      {"no file: a new one", nullptr, 0, nullptr},
      {"records, later lines win", records.c_str(), 4, nullptr},
      {"a last record cut short by a crash", cut.c_str(), 1,
       "ends in a line cut short, ignoring it"},
      {"empty", "", kRefused, "is not whole (empty); it stays for inspection"},
      {"header cut short", "torvane-pop3-sta", kRefused,
       "is not whole (header cut short); it stays for inspection"},
      {"header without its line end", "torvane-pop3-state 1", kRefused,
       "is not whole (header cut short); it stays for inspection"},
      {"wrong header", "torvane-pop3-state 2\nu1 delivered\n", kRefused,
       "is damaged at line 1; it stays for inspection"},
      {"no header", "u1 delivered\n", kRefused, "is damaged at line 1; it stays for inspection"},
      {"unknown status", "torvane-pop3-state 1\nu1 gone\n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"stored without file", "torvane-pop3-state 1\nu1 stored\n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"file with a directory", "torvane-pop3-state 1\nu1 kept ../x\n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"delivered with a file", "torvane-pop3-state 1\nu1 delivered torvmail_a\n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"kept with half its numbers", "torvane-pop3-state 1\nu1 kept torvmail_a 3\n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"kept with a word for a number", "torvane-pop3-state 1\nu1 kept torvmail_a x 5\n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"a trailing space", "torvane-pop3-state 1\nu1 delivered \n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"an empty line", "torvane-pop3-state 1\n\nu1 delivered\n", kRefused,
       "is damaged at line 2; it stays for inspection"},
      {"a damaged line among good ones", "torvane-pop3-state 1\nu1 delivered\nnot a record\n",
       kRefused, "is damaged at line 3; it stays for inspection"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    captured_lines().clear();
    unlink(path_.c_str());
    if (c.content != nullptr) write_file(path_, c.content);
    pop3_state *state = Open();
    EXPECT_EQ(state != nullptr, c.want_ids != kRefused);
    if (state != nullptr) {
      EXPECT_EQ(Live(state), c.want_ids);
    } else {
      // Left exactly as it was, for a person to look at.
      EXPECT_EQ(read_file(path_), c.content);
      EXPECT_TRUE(logged(std::string("ERROR POP3: state file ") + path_ + " " + c.line));
    }
#ifndef _WIN32  // Windows rights are the folder's ACL; the runtime's modes are 0666 or 0444
    if (c.content == nullptr) {
      struct stat st {};
      ASSERT_EQ(stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(read_file(path_), header);
    }
#endif
    if (state != nullptr && c.line != nullptr) {
      EXPECT_TRUE(logged(std::string("WARN  POP3: state file ") + path_ + " " + c.line));
    }
    pop3_state_destroy(&state);
  }
}

TEST_F(Pop3StateTest, RecordsSurviveARewrite) {
  write_file(path_, "torvane-pop3-state 1\nold kept torvmail_o1\n");
  pop3_state *state = Open();
  ASSERT_NE(state, nullptr);
  const pop3_state_record *old = pop3_state_find(state, "old");
  ASSERT_NE(old, nullptr);  // an older kept line: never retried, time unknown
  EXPECT_EQ(old->status, pop3_status::kept);
  EXPECT_EQ(old->attempts, 0);
  EXPECT_EQ(old->last_try, 0);
  ASSERT_EQ(pop3_state_set(log_, state, "id-1", pop3_status::stored, "torvmail_x1"), 0);
  ASSERT_EQ(pop3_state_set(log_, state, "id-2", pop3_status::fetched, "torvmail_x2"), 0);
  ASSERT_EQ(pop3_state_set(log_, state, "id-1", pop3_status::delivered, "torvmail_x1"), 0);
  ASSERT_EQ(pop3_state_set(log_, state, "old", pop3_status::kept, "torvmail_o1", 2, 1767225600), 0);
  ASSERT_EQ(pop3_state_sync(log_, state), 0);
  // The appended lines alone already say it all.
  EXPECT_EQ(read_file(path_),
            "torvane-pop3-state 1\nold kept torvmail_o1\nid-1 stored torvmail_x1\n"
            "id-2 fetched torvmail_x2\nid-1 delivered\nold kept torvmail_o1 2 1767225600\n");
  pop3_state_forget(state, "id-2");
  EXPECT_EQ(pop3_state_find(state, "id-2"), nullptr);
  ASSERT_EQ(pop3_state_rewrite(log_, state), 0);
  EXPECT_EQ(read_file(path_),
            "torvane-pop3-state 1\nold kept torvmail_o1 2 1767225600\nid-1 delivered\n");
  pop3_state_destroy(&state);
  state = Open();
  ASSERT_NE(state, nullptr);
  const pop3_state_record *id1 = pop3_state_find(state, "id-1");
  ASSERT_NE(id1, nullptr);
  EXPECT_EQ(id1->status, pop3_status::delivered);
  EXPECT_EQ(pop3_state_file(state, *id1), "");
  const pop3_state_record *kept = pop3_state_find(state, "old");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(pop3_state_file(state, *kept), "torvmail_o1");
  EXPECT_EQ(kept->attempts, 2);
  EXPECT_EQ(kept->last_try, 1767225600);
  pop3_state_destroy(&state);
  // Only the state itself is left: the rewrites' temporary files are gone.
  EXPECT_EQ(temp_.count(), 1u);
}

// Many ids: every one is found again after the table grew, forgotten ones
// stay forgotten through a rewrite, and the memory a record takes is its
// id and a few dozen bytes.
TEST_F(Pop3StateTest, ManyIds) {
  constexpr int kIds = 200000;
  auto uid = [](int i) { return "0123456789abcdef0123456789abcdef-" + std::to_string(i); };
  std::string text = "torvane-pop3-state 1\n";
  size_t uid_bytes = 0;
  for (int i = 0; i < kIds; ++i) {
    text += uid(i) + (i % 3 == 0 ? " stored torvmail_" + std::to_string(100000 + i) : " delivered");
    text += '\n';
    uid_bytes += uid(i).size();
  }
  write_file(path_, text);
#ifdef __GLIBC__
  // Heap in use, large blocks (mapped apart) included.
  auto in_use = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const size_t before = in_use();
#endif
  pop3_state *state = Open();
  ASSERT_NE(state, nullptr);
#ifdef __GLIBC__
  // (A sanitizer's allocator reports nothing here: then nothing is measured.)
  const size_t used = in_use() - before;
  // 39-byte ids, a third with 15-byte file names, read into a text the
  // size of the file (which holds a few more bytes a line); then the
  // record (24 bytes) and its hash slots.
  if (before > 0) {
    EXPECT_LT(used, uid_bytes + kIds * 64u) << used / kIds << " bytes per id";
  }
  RecordProperty("bytes_per_id", static_cast<int>(used / kIds));
#endif
  EXPECT_EQ(Live(state), static_cast<size_t>(kIds));
  for (int i = 0; i < kIds; ++i) {
    const pop3_state_record *r = pop3_state_find(state, uid(i));
    ASSERT_NE(r, nullptr) << i;
    ASSERT_EQ(r->status, i % 3 == 0 ? pop3_status::stored : pop3_status::delivered) << i;
  }
  EXPECT_EQ(pop3_state_find(state, uid(kIds)), nullptr);
  for (int i = 0; i < kIds; i += 2) pop3_state_forget(state, uid(i));
  ASSERT_EQ(pop3_state_rewrite(log_, state), 0);
  pop3_state_destroy(&state);
  state = Open();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(Live(state), static_cast<size_t>(kIds / 2));
  EXPECT_EQ(pop3_state_find(state, uid(0)), nullptr);
  EXPECT_NE(pop3_state_find(state, uid(kIds - 1)), nullptr);
  pop3_state_destroy(&state);
}

#ifndef _WIN32
// Links planted where the state, its temporary file or the lock go: no
// target is read, written, created or has its rights changed.
TEST_F(Pop3StateTest, PlantedLinksAreNotFollowed) {
  torvane_test::TempDir elsewhere{"pop3_link_target"};
  const std::string target = elsewhere.path() + "/target";
  write_file(target, "torvane-pop3-state 1\nu1 delivered\n");
  chmod(target.c_str(), 0644);

  // At the state file itself: not read through.
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(Open(), nullptr);
  EXPECT_TRUE(logged("ERROR POP3: state file " + path_ + " cannot be read: " + strerror(ELOOP)));
  unlink(path_.c_str());

  // At the temporary name rewrites once used (they take a new random
  // name, made exclusively, now).
  ASSERT_EQ(symlink(target.c_str(), (path_ + ".new").c_str()), 0);
  pop3_state *state = Open();
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(pop3_state_set(log_, state, "u2", pop3_status::delivered, ""), 0);
  ASSERT_EQ(pop3_state_rewrite(log_, state), 0);
  pop3_state_destroy(&state);
  EXPECT_EQ(read_file(target), "torvane-pop3-state 1\nu1 delivered\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_file(path_), "torvane-pop3-state 1\nu2 delivered\n");

  // At the lock, dangling: the collection stops and creates nothing.
  run_config config{};
  config.tmp = spool_open(nullptr, dir_.c_str());
  const std::string dangling = elsewhere.path() + "/not-there";
  ASSERT_EQ(symlink(dangling.c_str(), (dir_ + "torvane.lock").c_str()), 0);
  int fd = -2;
  EXPECT_EQ(spool_lock_take(log_, config.tmp, &fd), -1);
  EXPECT_EQ(fd, -1);
  EXPECT_NE(access(dangling.c_str(), F_OK), 0);
  // And at an existing file: neither locked nor changed.
  unlink((dir_ + "torvane.lock").c_str());
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "torvane.lock").c_str()), 0);
  EXPECT_EQ(spool_lock_take(log_, config.tmp, &fd), -1);
  EXPECT_EQ(read_file(target), "torvane-pop3-state 1\nu1 delivered\n");
  // A regular lock file is taken.
  unlink((dir_ + "torvane.lock").c_str());
  ASSERT_EQ(spool_lock_take(log_, config.tmp, &fd), 0);
  EXPECT_GE(fd, 0);
  close(fd);
  config_release(&config);
}
#endif

}  // namespace
