// portable_test - the C library functions the Windows build supplies itself
// (explicit_bzero, memmem, memrchr), against one table of edge cases. On
// Linux the same table runs against glibc's, which keeps the table honest.
#include "support/portable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Offset of the result in the haystack, or -1 for null.
long offset_of(const void *found, const std::string &in) {
  return found == nullptr ? -1 : static_cast<const char *>(found) - in.data();
}

TEST(Portable, MemmemFindsTheFirstWholeNeedle) {
  using namespace std::string_literals;
  const struct {
    const char *name;
    std::string haystack, needle;
    long want;
  } cases[] = {
      {"empty needle: the start", "abc", "", 0},
      {"empty needle in empty haystack", "", "", 0},
      {"empty haystack", "", "a", -1},
      {"needle longer than haystack", "ab", "abc", -1},
      {"at the start", "]]>tail", "]]>", 0},
      {"at the very end", "xx]]>", "]]>", 2},
      {"first of two", "a]]>b]]>", "]]>", 1},
      {"partial match before the real one", "]]]>", "]]>", 1},
      {"cut off at the end", "ab]]", "]]>", -1},
      {"NUL bytes are ordinary", "a\0b\0c"s, "\0c"s, 3},
      {"high bytes", "\xff\xfe\xff\xfd", "\xff\xfd", 2},
      {"whole haystack", "abc", "abc", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        offset_of(memmem(c.haystack.data(), c.haystack.size(), c.needle.data(), c.needle.size()),
                  c.haystack),
        c.want);
  }
}

TEST(Portable, MemrchrFindsTheLastByteWithinTheLength) {
  using namespace std::string_literals;
  const struct {
    const char *name;
    std::string bytes;
    size_t length;
    int c;
    long want;
  } cases[] = {
      {"last of several", "user@pass@host", 14, '@', 9},
      {"only the first length bytes count", "a@b@c", 2, '@', 1},
      {"length 0", "@", 0, '@', -1},
      {"absent", "abc", 3, '@', -1},
      {"at offset 0", "@bc", 3, '@', 0},
      {"NUL searched for", "a\0b"s, 3, 0, 1},
      {"int taken as unsigned char", "a\xff", 2, -1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offset_of(memrchr(c.bytes.data(), c.c, c.length), c.bytes), c.want);
  }
}

TEST(Portable, ExplicitBzeroZeroesExactlyTheRange) {
  char bytes[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', '!'};
  explicit_bzero(bytes + 1, 5);
  EXPECT_EQ(std::string(bytes, 8), std::string("s\0\0\0\0\0!!", 8));
  explicit_bzero(bytes, 0);  // nothing, and no fault
  EXPECT_EQ(bytes[0], 's');
}

}  // namespace
