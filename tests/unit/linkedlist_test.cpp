// Unit tests of the linked list.
#include "support/linkedlist.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// Checks the list's contract through its public calls, and reads head, tail, cursor and limit
// directly where a return value cannot show the state. Entries are addresses of local ints that
// are compared but never read through, so the ints stay uninitialised. Release calls are recorded
// in one global vector shared by the whole process, so a test has to clear it right before the
// call it wants to observe.
std::vector<int *> g_released;
void record_release(void *data) { g_released.push_back(static_cast<int *>(data)); }

// Walks the next pointers itself instead of calling linkedlist_next, so looking at the contents
// leaves the list's cursor where it was.
std::vector<int *> entries(const linkedlist *list) {
  std::vector<int *> out;
  for (linkedlist_node *n = list->head; n != nullptr; n = n->next)
    out.push_back(static_cast<int *>(n->data));
  return out;
}

TEST(Linkedlist, FreshListIsAQueueThatGrowsWhileRead) {
  linkedlist *list = linkedlist_new(0, nullptr);
  ASSERT_NE(list, nullptr);
  // A limit of 0 is stored as 2147483647, so zero means practically unlimited rather than a list
  // that takes nothing.
  EXPECT_EQ(list->limit, 2147483647u);
  int v[4];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(linkedlist_add(list, &v[i]), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(linkedlist_next(list), &v[i]);
  EXPECT_EQ(linkedlist_next(list), nullptr);
  // The cursor has already run off the end here. An entry added now must still be the next one
  // returned, so reaching the end is not final.
  ASSERT_EQ(linkedlist_add(list, &v[3]), 1);
  EXPECT_EQ(linkedlist_next(list), &v[3]);
  EXPECT_EQ(linkedlist_next(list), nullptr);
  linkedlist_iterate(list);
  EXPECT_EQ(linkedlist_next(list), &v[0]);
  EXPECT_EQ(linkedlist_size(list), 4u);
  linkedlist_destroy(&list);
}

TEST(Linkedlist, LimitAndRangeErrors) {
  linkedlist *list = linkedlist_new(2, nullptr);
  int v[3];
  linkedlist_add(list, &v[0]);
  linkedlist_add(list, &v[1]);
  errno = 0;
  EXPECT_EQ(linkedlist_add(list, &v[2]), 0);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // Index 2 is one past the last entry (0 and 1 exist). The result is null with errno left at 0,
  // unlike the full list above, which sets ERANGE.
  EXPECT_EQ(linkedlist_remove(list, 2), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(entries(list), (std::vector<int *>{&v[0], &v[1]}));
  linkedlist_destroy(&list);
}

TEST(Linkedlist, NullListAndNullDataErrors) {
  int v;
  struct Case {
    const char *name;
    bool (*call)(int *);
  } cases[] = {
      {"add", [](int *p) { return linkedlist_add(nullptr, p) == 0; }},
      {"remove", [](int *) { return linkedlist_remove(nullptr, 0) == nullptr; }},
      {"remove_last", [](int *) { return linkedlist_remove_last(nullptr) == nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so that EINVAL left by the previous call cannot satisfy the check.
    errno = 0;
    EXPECT_TRUE(c.call(&v));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(linkedlist_next(nullptr), nullptr);
  EXPECT_EQ(linkedlist_size(nullptr), 0u);
  EXPECT_EQ(linkedlist_is_empty(nullptr), 1);
  linkedlist_iterate(nullptr);
  linkedlist_clear(nullptr);
  linkedlist_destroy(nullptr);
  linkedlist *none = nullptr;
  // Destroy takes the address of the caller's pointer, so both a null address and the address of a
  // null pointer must be accepted.
  linkedlist_destroy(&none);
  linkedlist *list = linkedlist_new(0, nullptr);
  EXPECT_EQ(linkedlist_add(list, nullptr), 1);  // add stores null like any entry
  EXPECT_EQ(linkedlist_size(list), 1u);
  linkedlist_destroy(&list);
}

TEST(Linkedlist, RemoveLastKeepsEndsAndCursorRight) {
  linkedlist *list = linkedlist_new(0, nullptr);
  int a, b;
  errno = 0;
  EXPECT_EQ(linkedlist_remove_last(list), nullptr);
  EXPECT_EQ(errno, 0);
  linkedlist_add(list, &a);
  EXPECT_EQ(linkedlist_remove_last(list), &a);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->cursor, nullptr);
  EXPECT_EQ(linkedlist_is_empty(list), 1);
  linkedlist_add(list, &a);
  linkedlist_add(list, &b);
  // The call returns a and steps on, so the removal that follows takes away the very node the
  // cursor stands on.
  EXPECT_EQ(linkedlist_next(list), &a);  // cursor now on b, the tail
  EXPECT_EQ(linkedlist_remove_last(list), &b);
  EXPECT_EQ(list->cursor, nullptr);
  EXPECT_EQ(list->tail, list->head);
  EXPECT_EQ(list->tail->data, &a);
  linkedlist_destroy(&list);
}

TEST(Linkedlist, RemoveByIndexMovesTheCursor) {
  linkedlist *list = linkedlist_new(0, nullptr);
  int v[5];
  for (int &x : v) linkedlist_add(list, &x);
  linkedlist_iterate(list);
  linkedlist_next(list);                         // cursor on v[1]
  EXPECT_EQ(linkedlist_remove(list, 1), &v[1]);  // the cursor's entry
  // Removing v[1] moved the cursor on to v[2] instead of leaving it on a released node. This call
  // returns v[2] and leaves the cursor on v[3], where the two removals below must not disturb it.
  EXPECT_EQ(linkedlist_next(list), &v[2]);
  EXPECT_EQ(linkedlist_remove(list, 0), &v[0]);
  EXPECT_EQ(list->head->data, &v[2]);
  EXPECT_EQ(linkedlist_remove(list, 2), &v[4]);  // the tail
  EXPECT_EQ(list->tail->data, &v[3]);
  EXPECT_EQ(entries(list), (std::vector<int *>{&v[2], &v[3]}));
  EXPECT_EQ(linkedlist_next(list), &v[3]);
  linkedlist_destroy(&list);
}

TEST(Linkedlist, ClearAndDestroyCallTheListsRelease) {
  linkedlist *list = linkedlist_new(5, record_release);
  int v[2];
  linkedlist_add(list, &v[0]);
  linkedlist_add(list, nullptr);
  linkedlist_add(list, &v[1]);
  g_released.clear();
  linkedlist_clear(list);
  // Clear calls the release function in list order and for the null entry too, whereas destroy
  // below skips null entries.
  EXPECT_EQ(g_released, (std::vector<int *>{&v[0], nullptr, &v[1]}));
  EXPECT_EQ(linkedlist_size(list), 0u);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->cursor, nullptr);
  EXPECT_EQ(list->limit, 5u);
  linkedlist_add(list, &v[1]);
  linkedlist_add(list, nullptr);
  g_released.clear();
  linkedlist_destroy(&list);
  EXPECT_EQ(g_released, (std::vector<int *>{&v[1]}));  // non-null entries only
  EXPECT_EQ(list, nullptr);
}

}  // namespace
