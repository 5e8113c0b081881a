// Unit tests of the stored copy written on a thread of its own while standard
// input is read (spool_pipe): the same bytes, state, digest, result and
// failure texts as cfile_pipe, with a follower reading the copy as it grows.
#include "spool/spool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "support/cdigest.h"
#include "support/cfile.h"
#include "support/raii.h"
#include "test_support.h"

namespace {

using owned_file = cfile_owner;
using torvane_test::kSeparator;
using torvane_test::read_file;

std::string crlf_reference(const std::string &in) {
  std::string out;
  char previous = 0;
  for (char c : in) {
    if (c == '\n' && previous != '\r') out += '\r';
    out += c;
    previous = c;
  }
  return out;
}

std::string sha256_of(const std::string &bytes) {
  cdigest_owner d(cdigest_new());
  unsigned char sum[CDIGEST_SHA256_SIZE];
  char hex[CDIGEST_SHA256_HEX_SIZE];
  cdigest_update(d.get(), bytes.data(), bytes.size());
  if (cdigest_final(d.get(), sum) != 0) return "";
  cdigest_hex(sum, sizeof sum, hex);
  return hex;
}

class SpoolPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  std::string write_input(const std::string &bytes) {
    std::string path = dir_ + kSeparator + "input";
    torvane_test::write_file(path, bytes);
    return path;
  }
  owned_file new_copy() {
    std::string tmpl = dir_ + kSeparator + "torvmail_XXXXXX";
    return owned_file(cfile_mkstemp(tmpl.c_str()));
  }
  torvane_test::TempDir temp_{"spool_pipe_test"};
  std::string dir_;
};

// Inputs whose line ends fall on every kind of boundary of the reads (128
// KiB), in one call and in stretches, with a follower reading the copy as
// the writer thread writes it, from the file or from the chunks shown to
// it: the copy, the follower's bytes and the digest are those of the
// converted input.
TEST_F(SpoolPipeTest, StoresWhatCfilePipeStores) {
  const size_t read = 131072;
  std::string mixed;
  std::mt19937 rng(7);
  const char *ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n"};
  while (mixed.size() < (5u << 20)) {
    mixed.append(rng() % 100, static_cast<char>('a' + rng() % 26));
    mixed += ends[rng() % 5];
  }
  std::string crlf;
  while (crlf.size() < (3u << 20)) crlf += std::string(rng() % 200, 'q') + "\r\n";
  struct Case {
    const char *name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"bare LFs", "x\ny\r\nz\n"},
      {"CR LF split by a read", std::string(read - 1, 'a') + "\r\nb"},
      {"LF opening a read", std::string(read, 'a') + "\nb"},
      {"CR LF then a bare LF across reads", std::string(read - 1, 'a') + "\r\n\n"},
      {"every byte an LF", std::string(3 * read + 5, '\n')},
      {"megabytes of CR LF lines", crlf},
      {"megabytes of mixed line ends", mixed},
  };
  for (int64_t stretch : {int64_t{0}, int64_t{1}, int64_t{8192}, static_cast<int64_t>(read)}) {
    for (const Case &c : cases) {
      // Every other stretch size shows the chunks to the follower from memory.
      const bool shown = stretch != 1;
      SCOPED_TRACE(std::string(c.name) + ", stretches of " + std::to_string(stretch) +
                   (shown ? ", shown" : ""));
      const std::string want = crlf_reference(c.in);
      owned_file src(cfile_open(write_input(c.in).c_str(), O_RDONLY));
      owned_file dest = new_copy();
      ASSERT_NE(dest, nullptr);
      spool_growth_owner growth(spool_growth_new());
      cfile *d = dest.get();
      ASSERT_EQ(spool_grow(&d, growth.get()), 0);
      owned_file reader(cfile_open(dest->path, O_RDONLY));
      cfile *r = reader.get();
      ASSERT_EQ(spool_follow(&r, growth.get()), 0);
      std::string followed;
      std::thread follower([&] {
        char buffer[50000];
        for (ssize_t got; (got = cfile_read(&r, buffer, sizeof buffer)) > 0;)
          followed.append(buffer, static_cast<size_t>(got));
      });
      cdigest_owner digest(cdigest_new());
      cfile *s = src.get();
      cfile_pipe_state state{};
      state.stop_after = stretch;
      int64_t total = 0;
      for (int calls = 0; !state.ended && calls <= static_cast<int>(c.in.size()) + 2; ++calls) {
        const int64_t got =
            spool_pipe(&d, &s, digest.get(), &state, shown ? growth.get() : nullptr);
        ASSERT_GE(got, 0);
        total += got;
      }
      spool_growth_end(growth.get());
      follower.join();
      EXPECT_EQ(total, static_cast<int64_t>(want.size()));
      EXPECT_EQ(d->offset, static_cast<int64_t>(want.size()));
      EXPECT_TRUE(read_file(d->path) == want);
      EXPECT_TRUE(followed == want) << "the follower got " << followed.size() << " bytes";
      unsigned char sum[CDIGEST_SHA256_SIZE];
      char hex[CDIGEST_SHA256_HEX_SIZE];
      ASSERT_EQ(cdigest_final(digest.get(), sum), 0);
      cdigest_hex(sum, sizeof sum, hex);
      EXPECT_EQ(hex, sha256_of(want));
      if (HasFailure()) return;
    }
  }
}

// The failures cfile_pipe reports, reported alike: a write that fails (a
// full device) and a read that fails, at once or after some bytes (which
// stay in the copy).
TEST_F(SpoolPipeTest, FailuresAsCfilePipeReportsThem) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /dev/full, O_DIRECTORY and a non-blocking POSIX pipe";
#else
  EXPECT_EQ(spool_pipe(nullptr, nullptr, nullptr, nullptr), -1);
  {
    owned_file full(cfile_open("/dev/full", O_WRONLY));
    ASSERT_NE(full, nullptr);
    owned_file src(cfile_open(write_input(std::string(1 << 20, 'a') + "\n").c_str(), O_RDONLY));
    cfile *s = src.get();
    cfile *f = full.get();
    testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(spool_pipe(&f, &s, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cfile_pipe()::write(): No space left on device\n");
  }
  {
    cfile source{};
    source.fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(source.fd, 0);
    owned_file dest = new_copy();
    cfile *s = &source;
    cfile *d = dest.get();
    testing::internal::CaptureStderr();
    EXPECT_EQ(spool_pipe(&d, &s, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cfile_pipe()::read(): Is a directory\n");
    close(source.fd);
  }
  {
    // The writer stays open, so the non-blocking read after the bytes fails
    // with EAGAIN instead of seeing the end of the input.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    const std::string before = "Subject: x\n\npart";
    ASSERT_EQ(write(fds[1], before.data(), before.size()), static_cast<ssize_t>(before.size()));
    cfile source{};
    source.fd = fds[0];
    owned_file dest = new_copy();
    cfile *s = &source;
    cfile *d = dest.get();
    testing::internal::CaptureStderr();
    EXPECT_EQ(spool_pipe(&d, &s, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cfile_pipe()::read(): Resource temporarily unavailable\n");
    EXPECT_EQ(read_file(d->path), "Subject: x\r\n\r\npart");
    close(fds[0]);
    close(fds[1]);
  }
#endif
}

}  // namespace
