// Unit tests of the spool's part-file writer thread and growing-file
// follower, on real files in a temporary folder, with the threads they run.
#include "spool/spool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/cfile.h"
#include "support/cstring.h"
#include "support/raii.h"
#include "test_support.h"

namespace {

using owned_file = cfile_owner;
using torvane_test::kSeparator;
using torvane_test::read_file;

class SpoolBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  torvane_test::TempDir temp_{"spool_behind_test"};  // removed with all the test made in it
  std::string dir_;
};

// A follower on another thread reads the file while the writer writes it in
// pieces: every line arrives whole and unchanged, a short fill (which the
// line reader takes for the end of the file) never comes before the writer
// has ended, and an early end is an end, not a wait.
TEST_F(SpoolBehindTest, FollowerReadsAFileWhileItIsWritten) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "line " + std::to_string(i) + std::string(i % 97, 'x') + "\r\n";
  struct Case {
    const char *name;
    size_t piece;    // bytes per write (0: pieces of changing sizes)
    size_t stop_at;  // the writer ends after this many bytes
  } cases[] = {
      {"one byte at a time for a while", 1, 5000},
      {"pieces of a buffer less one", CFILE_BUFFER_SIZE - 1, text.size()},
      {"changing pieces", 0, text.size()},
      {"writer ends early, inside a line", 0, text.size() / 3 + 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string tmpl = dir_ + kSeparator + "grow_XXXXXX";
    owned_file writer(cfile_mkstemp(tmpl.c_str()));
    ASSERT_NE(writer, nullptr);
    owned_file reader(cfile_open(writer->path, O_RDONLY));
    spool_growth_owner owned_growth(spool_growth_new());
    ASSERT_NE(owned_growth, nullptr);
    spool_growth *growth = owned_growth.get();
    cfile *w = writer.get();
    cfile *r = reader.get();
    ASSERT_EQ(spool_grow(&w, growth), 0);
    ASSERT_EQ(spool_follow(&r, growth), 0);
    std::thread write_side([&] {
      std::mt19937 rng(11);
      size_t done = 0;
      while (done < c.stop_at) {
        size_t n = c.piece != 0 ? c.piece : 1 + rng() % 30000;
        n = std::min(n, c.stop_at - done);
        EXPECT_EQ(cfile_write(&w, text.data() + done, n), static_cast<ssize_t>(n));
        done += n;
        if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      spool_growth_end(growth);
    });
    std::vector<std::string> want;
    for (size_t at = 0; at < c.stop_at;) {
      size_t end = std::min(text.find("\r\n", at) + 2, c.stop_at);
      want.push_back(text.substr(at, end - at));
      at = end;
    }
    std::vector<std::string> got;
    cstring_owner line(cstring_new(0));
    while (cfile_getline_buffer(&r, "\r\n", line.get()) != nullptr) {
      got.emplace_back(line->buffer, static_cast<size_t>(line->length));
      cfile_getline_next(&r);
    }
    write_side.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "a line came apart or went missing";
  }
}

// Written behind: records of every size (empty, a few bytes, exactly one
// buffer, a buffer and a few bytes, several buffers, writes larger than
// the buffer), two of them open at once, closed in turn. Each close answers
// at once; once the writer is waited for every file holds its bytes, in
// order, and is closed.
TEST_F(SpoolBehindTest, WritingBehindStoresEveryFileWhole) {
  spool_behind *writer = spool_behind_new();
  ASSERT_NE(writer, nullptr);
  std::mt19937 rng(11);
  const size_t buffer = CFILE_WRITE_BUFFER_SIZE;
  const size_t sizes[] = {0, 5, buffer, buffer + 4, 3 * buffer + buffer / 2, 2 * buffer + 7};
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  std::string tmpl = dir_ + kSeparator + "behind_XXXXXX";
  cfile *other = nullptr;
  for (size_t round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      cfile *f = cfile_mkstemp(tmpl.c_str());
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(spool_behind_set(&f, writer), 0);
      std::string bytes;
      while (bytes.size() < size) {
        size_t n = rng() % 8 == 0 ? buffer + rng() % 5000 : rng() % 70000;
        std::string piece(std::min(n, size - bytes.size()), static_cast<char>('a' + rng() % 26));
        ASSERT_EQ(cfile_write(&f, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        bytes += piece;
        ASSERT_EQ(f->offset, static_cast<int64_t>(bytes.size()));
      }
      files.emplace_back(f->path, bytes);
      if (other == nullptr && size == buffer + 4) {
        other = f;  // stays open while the next ones are written
        continue;
      }
      EXPECT_EQ(cfile_close(&f), 0);
      EXPECT_EQ(f->fd, -1);
      cfile_destroy(&f);
    }
  }
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(cfile_close(&other), 0);
  cfile_destroy(&other);
  spool_behind_wait(writer);
  for (const auto &[path, bytes] : files) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(read_file(path) == bytes)
        << "got " << read_file(path).size() << " bytes, want " << bytes.size();
  }
  spool_behind_wait(nullptr);  // no writer: nothing to wait for
  EXPECT_EQ(spool_behind_destroy(&writer), 0);
  EXPECT_EQ(writer, nullptr);
  EXPECT_EQ(spool_behind_destroy(&writer), 0);
  EXPECT_EQ(spool_behind_destroy(nullptr), 0);
}

// Without a writer the record is only buffered and writes by itself: a
// write that fails (a full device) fails at once. With one, the write and
// the close answer at once and the failure shows when the writer ends; an
// explicit flush waits for what was handed over and writes the rest.
TEST_F(SpoolBehindTest, WritingBehindOnlyWhereUsedAndFailuresAtTheEnd) {
  std::string tmpl = dir_ + kSeparator + "behind_XXXXXX";
  EXPECT_EQ(spool_behind_set(nullptr, nullptr), -1);
  spool_behind_owner writer(spool_behind_new());
  ASSERT_NE(writer, nullptr);
  cfile *none = nullptr;
  EXPECT_EQ(spool_behind_set(&none, writer.get()), -1);

  const std::string big(CFILE_WRITE_BUFFER_SIZE + 10, 'b');
  cfile *b = cfile_mkstemp(tmpl.c_str());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(spool_behind_set(&b, writer.get()), 0);
  ASSERT_EQ(cfile_write(&b, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  ASSERT_EQ(cfile_write(&b, "end", 3), 3);
  EXPECT_EQ(cfile_flush(&b), 0);
  EXPECT_TRUE(read_file(b->path) == big + "end");
  EXPECT_EQ(cfile_close(&b), 0);  // before the writer ends
  cfile_destroy(&b);

#ifndef _WIN32
  // The second write fills the buffer, the third does not fit.
  const std::string half(CFILE_WRITE_BUFFER_SIZE / 2, 'f');
  for (bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "with a writer" : "without a writer");
    spool_behind *w = behind ? spool_behind_new() : nullptr;
    cfile *full = cfile_open("/dev/full", O_WRONLY);
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(spool_behind_set(&full, w), 0);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(cfile_write(&full, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    errno = 0;
    EXPECT_EQ(cfile_write(&full, half.data(), half.size()),
              behind ? static_cast<ssize_t>(half.size()) : -1);
    if (!behind) {
      EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(cfile_close(&full), 0);  // nothing is left to fail here
    cfile_destroy(&full);
    errno = 0;
    EXPECT_EQ(spool_behind_destroy(&w), behind ? -1 : 0);
    if (behind) {
      EXPECT_EQ(errno, ENOSPC);
    }
  }
  // A few bytes at the close of a file the writer holds nothing of are
  // written by the closing thread itself; their failure still shows only
  // when the writer ends.
  spool_behind *w = spool_behind_new();
  cfile *few = cfile_open("/dev/full", O_WRONLY);
  ASSERT_NE(few, nullptr);
  ASSERT_EQ(spool_behind_set(&few, w), 0);
  EXPECT_EQ(cfile_write(&few, "abc", 3), 3);
  EXPECT_EQ(cfile_close(&few), 0);
  EXPECT_EQ(few->fd, -1);
  cfile_destroy(&few);
  errno = 0;
  EXPECT_EQ(spool_behind_destroy(&w), -1);
  EXPECT_EQ(errno, ENOSPC);
#endif
}

}  // namespace
