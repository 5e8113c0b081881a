// Unit tests of the stack.
#include "support/stack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// Drives a stack of untyped pointers through growth, shrinking, empty and null arguments, and
// release of its items. Capacity is read straight from the size, sp and limit fields, while
// contents are checked through push, pop and peek. Release order is seen through this list, which
// record_release appends to and which is shared by the whole file, so a test empties it before the
// calls it measures.
std::vector<void *> g_released;
void record_release(void *item) { g_released.push_back(item); }

// Adding 1 keeps item(0) from being null, which pop and peek return for an empty stack.
void *item(uintptr_t i) { return reinterpret_cast<void *>(i + 1); }

TEST(Stack, LimitOf128GrowsByDoublingAndRefusesThe129th) {
  stack *s = stack_new(128, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 32u);
  std::vector<uint32_t> sizes;
  for (uintptr_t i = 0; i < 128; ++i) {
    ASSERT_EQ(stack_push(s, item(i)), 1);
    // Notes a capacity only when it changes, so 128 pushes leave just three entries.
    if (sizes.empty() || sizes.back() != s->size) sizes.push_back(s->size);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{32, 64, 128}));
  // Cleared first so that ERANGE can only come from the refused push, which must also leave
  // item(127) on top.
  errno = 0;
  EXPECT_EQ(stack_push(s, item(999)), 0);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(stack_size(s), 128u);
  EXPECT_EQ(stack_peek(s), item(127));
  // Shrinks to 64 once fewer than 32 entries remain, never below.
  for (uintptr_t i = 128; i > 0; --i) ASSERT_EQ(stack_pop(s), item(i - 1));
  EXPECT_EQ(s->size, 64u);
  EXPECT_EQ(stack_pop(s), nullptr);
  EXPECT_EQ(stack_size(s), 0u);
  stack_destroy(&s);
}

TEST(Stack, ShrinkHappensBeforeRemovingAtAQuarter) {
  stack *s = stack_new(0, nullptr);
  // A limit of 0 selects the largest one, 2^31 - 1.
  EXPECT_EQ(s->limit, 2147483647u);
  for (uintptr_t i = 0; i < 1000; ++i) ASSERT_EQ(stack_push(s, item(i)), 1);
  EXPECT_EQ(s->size, 1024u);
  while (s->sp > 256) stack_pop(s);
  EXPECT_EQ(s->size, 1024u);
  stack_pop(s);  // sp 256 is not below 1024 / 4
  EXPECT_EQ(s->size, 1024u);
  EXPECT_EQ(stack_pop(s), item(254));  // sp 255 < 256: halve first
  EXPECT_EQ(s->size, 512u);
  stack_destroy(&s);
}

TEST(Stack, EmptyAndNullStacks) {
  stack *s = stack_new(3, nullptr);
  // The limit of 3 caps the starting capacity, which is 32 under larger limits.
  EXPECT_EQ(s->size, 3u);
  EXPECT_EQ(stack_pop(s), nullptr);
  EXPECT_EQ(stack_peek(s), nullptr);
  EXPECT_EQ(stack_pop(nullptr), nullptr);
  EXPECT_EQ(stack_peek(nullptr), nullptr);
  EXPECT_EQ(stack_size(nullptr), 0u);
  errno = 0;
  EXPECT_EQ(stack_push(nullptr, item(0)), 0);
  EXPECT_EQ(errno, EINVAL);
  stack_clear(nullptr);
  stack_destroy(nullptr);
  stack_destroy(&s);
  EXPECT_EQ(s, nullptr);
  stack_destroy(&s);
}

TEST(Stack, ClearAndDestroyReleaseTopDown) {
  stack *s = stack_new(0, record_release);
  for (uintptr_t i = 0; i < 3; ++i) stack_push(s, item(i));
  g_released.clear();
  stack_clear(s);
  EXPECT_EQ(g_released, (std::vector<void *>{item(2), item(1), item(0)}));
  EXPECT_EQ(stack_size(s), 0u);
  // A cleared stack stays usable, so destroy has new items to release.
  stack_push(s, item(8));
  stack_push(s, item(9));
  g_released.clear();
  stack_destroy(&s);
  EXPECT_EQ(g_released, (std::vector<void *>{item(9), item(8)}));
  EXPECT_EQ(s, nullptr);
  // Without a release function the items are only dropped.
  s = stack_new(0, nullptr);
  stack_push(s, item(7));
  g_released.clear();
  stack_clear(s);
  EXPECT_EQ(stack_size(s), 0u);
  stack_push(s, item(6));
  stack_destroy(&s);
  EXPECT_TRUE(g_released.empty());
}

}  // namespace
