// Unit tests of the growable strings.
#include "support/cstring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/raii.h"

namespace {

// True when every byte from `from` to the end of the buffer is zero.
bool zero_from(const cstring *s, int32_t from) {
  for (int32_t i = from; i < s->capacity; ++i)
    if (s->buffer[i] != 0) return false;
  return true;
}

// Built from the length and not up to a terminator, so a zero byte inside the content takes part
// in the comparison.
std::string content(const cstring *s) {
  return std::string(s->buffer, static_cast<size_t>(s->length));
}

TEST(CstringCreate, CapacityFollowsHintAndBufferIsZero) {
  struct Case {
    int hint;
    // A positive hint gives one byte more than asked, so 10 becomes 11, which leaves room for a
    // terminator. Zero and negative hints fall back to 64 exactly.
    int32_t want_capacity;
  } cases[] = {{0, 64}, {-5, 64}, {1, 2}, {10, 11}, {1000, 1001}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hint);
    cstring_owner s(cstring_new(c.hint));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->capacity, c.want_capacity);
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(s->allocated, 1);
    EXPECT_TRUE(zero_from(s.get(), 0));
  }
}

TEST(CstringCreate, PackedHoldsExactlyTheBytesBehindItsRecord) {
  struct Case {
    const char *bytes;
    int count;
    // A std::string, because the second case expects a zero byte in its middle, which a plain C
    // string could not show.
    std::string want;
  } cases[] = {{"abc", 3, "abc"},
               {"a\0b", 3, std::string("a\0b", 3)},
               {"abc", 0, ""},
               {"abc", -1, ""},
               {nullptr, 5, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    cstring_owner s(cstring_new_packed(c.bytes, c.count));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(content(s.get()), c.want);
    // A packed string has no spare room: "abc" gives length 3 and capacity 4. A null source or a
    // count of 0 or less gives length 0 and capacity 1, just the terminator.
    EXPECT_EQ(s->capacity, s->length + 1);
    EXPECT_EQ(s->buffer[s->length], '\0');
    EXPECT_EQ(s->allocated, 1);
    // The text starts directly behind the record. CstringAppend.PackedStringMovesOutWhenItGrows
    // compares against this same address to see that the buffer has moved.
    EXPECT_EQ(s->buffer, reinterpret_cast<char *>(s.get() + 1));
  }
}

TEST(CstringAppend, PackedStringMovesOutWhenItGrows) {
  // Ten bytes packed means a capacity of 11 that is already full, so the first append has to grow.
  cstring_owner s(cstring_new_packed("0123456789", 10));
  ASSERT_NE(s, nullptr);
  // A piece of its own buffer, appended while the content moves out.
  ASSERT_EQ(cstring_strcat_imp(s.get(), s->buffer + 2, 3), s.get());
  // Offset 2 and count 3 pick "234". The source pointer lies in the buffer being replaced, so
  // these bytes come out right only if they are read while that buffer still holds them.
  EXPECT_EQ(content(s.get()), "0123456789234");
  EXPECT_NE(s->buffer, reinterpret_cast<char *>(s.get() + 1));
  EXPECT_EQ(s->capacity, 13 + 1 + 64);
  // This call reports success as 0, where cstring_strcat_imp returns the string. The two bytes fit
  // the 78 now available.
  ASSERT_EQ(cstring_append(s.get(), "xy", 2), 0);
  EXPECT_EQ(content(s.get()), "0123456789234xy");
}

TEST(CstringCreate, ImportCopiesBytesIncludingNul) {
  const char bytes[] = {'a', '\0', 'b'};
  cstring_owner s(cstring_import(bytes, 3));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->length, 3);
  // Three bytes plus a margin of 64. An import of no bytes therefore gets 64.
  EXPECT_EQ(s->capacity, 67);
  EXPECT_EQ(content(s.get()), std::string("a\0b", 3));
  EXPECT_TRUE(zero_from(s.get(), 3));

  cstring_owner empty(cstring_import("x", 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->length, 0);
  EXPECT_EQ(empty->capacity, 64);

  // Cleared first, so that the EINVAL seen below must come from the call with the null source.
  errno = 0;
  EXPECT_EQ(cstring_import(nullptr, 3), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(CstringCreate, StrdupGivesLengthPlus64) {
  cstring_owner big(cstring_new(500));
  cstring_strcat_imp(big.get(), "hello", 5);
  cstring_owner copy(cstring_strdup(big.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->buffer, big->buffer);
  EXPECT_EQ(content(copy.get()), "hello");
  // The copy is sized by the 5 bytes in use plus 64, not by the 501 bytes the source holds.
  EXPECT_EQ(copy->capacity, 69);
  EXPECT_TRUE(zero_from(copy.get(), 5));
  EXPECT_EQ(cstring_strdup(nullptr), nullptr);
}

TEST(CstringAppend, GrowsToNeedPlus64OnlyWhenItMust) {
  struct Case {
    // Ten letters and a terminator take 11 bytes. A hint of 10 gives just 11, yet the string grows
    // to 10 + 1 + 64 = 75, while a hint of 11 gives 12 and stays. So one byte beyond the
    // terminator is kept free.
    int hint;  // capacity hint + 1
    int32_t want_capacity;
  } cases[] = {{10, 75}, {11, 12}, {12, 13}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.hint);
    cstring_owner s(cstring_new(c.hint));
    ASSERT_EQ(cstring_strcat_imp(s.get(), "abcde", 5), s.get());
    ASSERT_EQ(cstring_strcat_imp(s.get(), "fghij", 5), s.get());
    EXPECT_EQ(s->capacity, c.want_capacity);
    EXPECT_EQ(content(s.get()), "abcdefghij");
    EXPECT_EQ(s->buffer[10], '\0');
  }
}

TEST(CstringAppend, ResultsForMissingReleasedAndEmptyInputs) {
  cstring_owner s(cstring_import("abc", 3));
  cstring_owner empty(cstring_new(0));
  // Remembered to show that the calls with nothing to append leave the buffer where it was.
  char *before = s->buffer;
  EXPECT_EQ(cstring_strcat_imp(nullptr, "x", 1), nullptr);
  EXPECT_EQ(cstring_strcat_imp(s.get(), nullptr, 4), s.get());
  EXPECT_EQ(cstring_strcat_imp(s.get(), empty->buffer, empty->length), s.get());
  EXPECT_EQ(cstring_strcat_imp(s.get(), "x", 0), s.get());
  EXPECT_EQ(cstring_strcat_imp(s.get(), "x", -1), s.get());
  EXPECT_EQ(s->buffer, before);
  EXPECT_EQ(content(s.get()), "abc");

  char storage[8] = "abc";
  // The last field, allocated, is 0 and marks the record as released. The 8 bytes of storage would
  // have room for one more letter, so it is the mark that makes the append give null.
  cstring released = {storage, 3, 8, 0};
  EXPECT_EQ(cstring_strcat_imp(&released, "x", 1), nullptr);
  EXPECT_EQ(released.length, 3);
  EXPECT_STREQ(storage, "abc");
}

TEST(CstringAppend, SelfAppendSurvivesReallocation) {
  cstring_owner s(cstring_import("0123456789", 10));
  // Source and destination are the same buffer, and the content doubles each round: 10 bytes
  // become 10 * 2^6 = 640 after six.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(cstring_strcat_imp(s.get(), s->buffer, s->length), s.get());
  EXPECT_EQ(s->length, 640);
  std::string want;
  for (int i = 0; i < 64; ++i) want += "0123456789";
  EXPECT_EQ(content(s.get()), want);
  // A piece of itself, while growing.
  cstring_owner t(cstring_new(4));
  cstring_strcat_imp(t.get(), "abcd", 4);
  cstring_strcat_imp(t.get(), t->buffer + 1, 2);
  EXPECT_EQ(content(t.get()), "abcdbc");
}

TEST(CstringAppend, LengthBeyondInt32FailsWithDestinationUnchanged) {
  // A record that claims to be nearly 2 GiB long; the append must refuse
  // before touching the (small) buffer.
  char storage[16] = "tiny";
  cstring huge = {storage, INT32_MAX - 10, INT32_MAX - 5, 1};
  char bytes[32] = {};
  // A refused append returns the destination, just like a successful one, so the unchanged length
  // is what tells them apart.
  EXPECT_EQ(cstring_strcat_imp(&huge, bytes, 20), &huge);
  EXPECT_EQ(huge.length, INT32_MAX - 10);
  EXPECT_EQ(huge.capacity, INT32_MAX - 5);
  EXPECT_EQ(huge.buffer, storage);
  EXPECT_EQ(cstring_strcat_imp(&huge, bytes, INT32_MAX), &huge);
  EXPECT_EQ(huge.length, INT32_MAX - 10);
}

TEST(CstringAppend, LargeStringsGrowGeometrically) {
  cstring_owner s(cstring_new(0));
  std::string piece(100, 'p');
  int reallocations = 0;
  int32_t last = s->capacity;
  std::string want;
  // Reaching 1 MiB in pieces of 100 bytes takes 10486 appends.
  while (s->length < (1 << 20)) {
    ASSERT_EQ(cstring_strcat_imp(s.get(), piece.data(), 100), s.get());
    want += piece;
    if (s->capacity != last) {
      ++reallocations;
      // The capacity before the growth decides which rule applies, so last must be updated after
      // this check. Below the threshold the new size is the length plus a terminator and 64 spare
      // bytes.
      if (last < CSTRING_GEOMETRIC_FROM)
        EXPECT_EQ(s->capacity, s->length + 65) << "small strings keep the 64-byte margin";
      else
        EXPECT_GE(s->capacity, last + last / 2);
      last = s->capacity;
    }
  }
  EXPECT_EQ(content(s.get()), want);
  EXPECT_EQ(s->buffer[s->length], '\0');
  // The fixed margin alone would reallocate on almost every append (~10000).
  EXPECT_LT(reallocations, 120);
}

TEST(CstringCase, StrlowerStopsAtFirstNul) {
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so a range check that is off by one would
  // change them. The "XY" behind the zero byte counts in the length but stays upper case.
  cstring_owner s(cstring_import("AbZ@[\0XY", 8));
  EXPECT_EQ(cstring_strlower(s.get()), s.get());
  EXPECT_EQ(content(s.get()), std::string("abz@[\0XY", 8));
  EXPECT_EQ(cstring_strlower(nullptr), nullptr);
}

TEST(CstringTrim, RemovesOnlyTheFourBlanks) {
  struct Case {
    const char *name;
    std::string in;
    // The operation is part of the case, so one loop covers all three trims. Each returns the
    // record it was given.
    cstring *(*op)(cstring *);
    std::string want;
  } cases[] = {
      {"trim all blanks", "\t \r\n", cstring_trim, ""},
      {"trim keeps inner", " a b ", cstring_trim, "a b"},
      {"ltrim", "\r\n x \n", cstring_ltrim, "x \n"},
      {"rtrim", "\r\n x \n", cstring_rtrim, "\r\n x"},
      {"vertical tab and form feed stay", "\v x\f", cstring_trim, "\v x\f"},
      {"nothing to trim", "abc", cstring_trim, "abc"},
      {"empty", "", cstring_trim, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cstring_owner s(cstring_import(c.in.data(), static_cast<int>(c.in.size())));
    EXPECT_EQ(c.op(s.get()), s.get());
    EXPECT_EQ(content(s.get()), c.want);
    // Bytes given up by trimming must be cleared. When ltrim shortens the text at the front, this
    // would show old bytes left behind its new end.
    EXPECT_TRUE(zero_from(s.get(), s->length));
  }
  EXPECT_EQ(cstring_ltrim(nullptr), nullptr);
  EXPECT_EQ(cstring_rtrim(nullptr), nullptr);
  EXPECT_EQ(cstring_trim(nullptr), nullptr);
}

TEST(CstringDestroy, ClearsThePointerAndSkipsNullOrReleased) {
  cstring *s = cstring_new_packed("packed", 6);
  ASSERT_NE(s, nullptr);
  cstring_destroy(&s);
  EXPECT_EQ(s, nullptr);
  s = cstring_import("grown", 5);
  ASSERT_NE(s, nullptr);
  cstring_destroy(&s);
  EXPECT_EQ(s, nullptr);
  // A null argument and a pointer that is already null are no errors, so errno has to stay 0
  // through both calls.
  errno = 0;
  cstring_destroy(nullptr);
  cstring_destroy(&s);
  EXPECT_EQ(errno, 0);
  // A released record on the stack: freeing it would be an error, so the destroy reports EFAULT
  // instead, and still clears the caller's pointer.
  cstring released = {nullptr, 0, 0, 0};
  cstring *stale = &released;
  cstring_destroy(&stale);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(stale, nullptr);
}

TEST(CstringWipe, ZeroesWholeBuffer) {
  cstring_owner s(cstring_new(40));
  cstring_strcat_imp(s.get(), "PASS secret\r\n", 13);
  EXPECT_EQ(cstring_wipe(s.get()), s.get());
  EXPECT_EQ(s->length, 0);
  // Checked over the whole capacity and not just the 13 bytes used, as a terminator written at
  // index 0 would leave the rest readable.
  EXPECT_TRUE(zero_from(s.get(), 0));
  EXPECT_EQ(cstring_wipe(nullptr), nullptr);
}

}  // namespace
