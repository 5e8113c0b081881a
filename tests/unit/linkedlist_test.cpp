// Unit tests of the linked list.
#include "support/linkedlist.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// Runs the linked list through its calls and also reads head, tail, cursor and limit directly, so
// return values and internal links are both pinned. Entries are addresses of local ints that are
// compared but never read, which is why the ints stay uninitialized. The release callback takes no
// context, so it appends to the shared g_released, and a test must empty that vector before the
// call it measures.
std::vector<int *> g_released;
void record_release(void *data) { g_released.push_back(static_cast<int *>(data)); }

// Walks the next links from head instead of calling linkedlist_next, so taking a snapshot in the
// middle of a test leaves the cursor where it was.
std::vector<int *> entries(const linkedlist *list) {
  std::vector<int *> out;
  for (linkedlist_node *n = list->head; n != nullptr; n = n->next)
    out.push_back(static_cast<int *>(n->data));
  return out;
}

TEST(Linkedlist, FreshListIsAQueueThatGrowsWhileRead) {
  linkedlist *list = linkedlist_new(0);
  ASSERT_NE(list, nullptr);
  // A limit of 0 selects the largest one, 2^31 - 1.
  EXPECT_EQ(list->limit, 2147483647u);
  int v[4];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(linkedlist_add(list, &v[i]), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(linkedlist_next(list), &v[i]);
  EXPECT_EQ(linkedlist_next(list), nullptr);
  // The cursor has already run off the end; adding now must place it on the new entry, so reading
  // resumes without linkedlist_iterate.
  ASSERT_EQ(linkedlist_add(list, &v[3]), 1);
  EXPECT_EQ(linkedlist_next(list), &v[3]);
  EXPECT_EQ(linkedlist_next(list), nullptr);
  linkedlist_iterate(list);
  EXPECT_EQ(linkedlist_next(list), &v[0]);
  EXPECT_EQ(linkedlist_size(list), 4u);
  linkedlist_del(list, nullptr);
}

TEST(Linkedlist, LimitAndRangeErrors) {
  linkedlist *list = linkedlist_new(2);
  int v[3];
  linkedlist_add(list, &v[0]);
  linkedlist_add(list, &v[1]);
  // errno is zeroed before each checked call, otherwise a value left by an earlier failure could
  // satisfy the check.
  errno = 0;
  EXPECT_EQ(linkedlist_add(list, &v[2]), 0);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // Index 0 is valid here, so ERANGE can only come from the full list.
  EXPECT_EQ(linkedlist_insert(list, 0, &v[2]), 0);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(linkedlist_get(list, 2), nullptr);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // Unlike linkedlist_get, removing past the end returns null without setting errno.
  EXPECT_EQ(linkedlist_remove(list, 2), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(linkedlist_get(list, 0), &v[0]);
  EXPECT_EQ(linkedlist_get(list, 1), &v[1]);
  EXPECT_EQ(linkedlist_get_last(list), &v[1]);
  linkedlist_del(list, nullptr);
}

TEST(Linkedlist, NullListAndNullDataErrors) {
  int v;
  struct Case {
    const char *name;
    // Captureless lambdas convert to this plain function pointer, and each folds its own failure
    // value (0 or null) into a bool.
    bool (*call)(int *);
  } cases[] = {
      {"add", [](int *p) { return linkedlist_add(nullptr, p) == 0; }},
      {"insert", [](int *p) { return linkedlist_insert(nullptr, 0, p) == 0; }},
      {"get", [](int *) { return linkedlist_get(nullptr, 0) == nullptr; }},
      {"get_last", [](int *) { return linkedlist_get_last(nullptr) == nullptr; }},
      {"remove", [](int *) { return linkedlist_remove(nullptr, 0) == nullptr; }},
      {"remove_last", [](int *) { return linkedlist_remove_last(nullptr) == nullptr; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_TRUE(c.call(&v));
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(linkedlist_next(nullptr), nullptr);
  EXPECT_EQ(linkedlist_size(nullptr), 0u);
  EXPECT_EQ(linkedlist_is_empty(nullptr), 1);
  // No result is examined for these three calls; the check is that they return at all.
  linkedlist_iterate(nullptr);
  linkedlist_clear(nullptr, record_release);
  linkedlist_del(nullptr, record_release);
  linkedlist *list = linkedlist_new(0);
  errno = 0;
  EXPECT_EQ(linkedlist_insert(list, 0, nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(linkedlist_add(list, nullptr), 1);  // add stores null like any entry
  EXPECT_EQ(linkedlist_size(list), 1u);
  linkedlist_del(list, nullptr);
}

TEST(Linkedlist, RemoveLastKeepsEndsAndCursorRight) {
  linkedlist *list = linkedlist_new(0);
  int a, b;
  // An empty list is not an error: null comes back and errno stays 0, whereas a null list gives
  // EINVAL.
  errno = 0;
  EXPECT_EQ(linkedlist_remove_last(list), nullptr);
  EXPECT_EQ(errno, 0);
  linkedlist_add(list, &a);
  EXPECT_EQ(linkedlist_remove_last(list), &a);
  // Removing the sole entry must reset all three pointers, or one would still refer to the removed
  // node.
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->cursor, nullptr);
  EXPECT_EQ(linkedlist_is_empty(list), 1);
  linkedlist_add(list, &a);
  linkedlist_add(list, &b);
  EXPECT_EQ(linkedlist_next(list), &a);  // cursor now on b, the tail
  EXPECT_EQ(linkedlist_remove_last(list), &b);
  // The cursor stood on the removed tail, which has no successor, so it becomes null instead of
  // falling back to a.
  EXPECT_EQ(list->cursor, nullptr);
  EXPECT_EQ(list->tail, list->head);
  EXPECT_EQ(linkedlist_get_last(list), &a);
  linkedlist_del(list, nullptr);
}

TEST(Linkedlist, InsertAndRemoveByIndexMoveTheCursor) {
  linkedlist *list = linkedlist_new(0);
  int v[6];
  linkedlist_add(list, &v[0]);
  linkedlist_add(list, &v[2]);
  ASSERT_EQ(linkedlist_insert(list, 1, &v[1]), 1);
  ASSERT_EQ(linkedlist_insert(list, 3, &v[3]), 1);  // at the end
  EXPECT_EQ(entries(list), (std::vector<int *>{&v[0], &v[1], &v[2], &v[3]}));
  EXPECT_EQ(list->tail->data, &v[3]);
  linkedlist_iterate(list);
  linkedlist_next(list);                            // cursor on v[1]
  // The list becomes v[0], v[4], v[1], v[2], v[3]. Inserting at the cursor's index moves the
  // cursor back to the new entry, so v[4] is read next and not skipped.
  ASSERT_EQ(linkedlist_insert(list, 1, &v[4]), 1);  // right before the cursor
  EXPECT_EQ(linkedlist_next(list), &v[4]);          // cursor on v[1] again
  // Removing the entry under the cursor advances the cursor to its successor, v[2], so the
  // iteration loses nothing.
  EXPECT_EQ(linkedlist_remove(list, 2), &v[1]);     // the cursor's entry
  EXPECT_EQ(linkedlist_next(list), &v[2]);
  EXPECT_EQ(linkedlist_remove(list, 0), &v[0]);
  EXPECT_EQ(list->head->data, &v[4]);
  EXPECT_EQ(linkedlist_remove(list, 2), &v[3]);  // the tail
  EXPECT_EQ(list->tail->data, &v[2]);
  EXPECT_EQ(entries(list), (std::vector<int *>{&v[4], &v[2]}));
  errno = 0;
  // Two entries remain, so index 2 would append, but 3 leaves a gap and is refused.
  EXPECT_EQ(linkedlist_insert(list, 3, &v[5]), 0);
  EXPECT_EQ(errno, ERANGE);
  linkedlist *fresh = linkedlist_new(0);
  ASSERT_EQ(linkedlist_insert(fresh, 0, &v[5]), 1);  // at the end with null cursor
  EXPECT_EQ(linkedlist_next(fresh), &v[5]);
  linkedlist_del(fresh, nullptr);
  linkedlist_del(list, nullptr);
}

TEST(Linkedlist, ClearAndDelCallRelease) {
  // A limit other than the default shows that linkedlist_clear empties the list but keeps its
  // limit.
  linkedlist *list = linkedlist_new(5);
  int v[2];
  linkedlist_add(list, &v[0]);
  linkedlist_add(list, nullptr);
  linkedlist_add(list, &v[1]);
  g_released.clear();
  linkedlist_clear(list, record_release);
  // Release runs from head to tail, and linkedlist_clear passes the null entry to the callback
  // too, while linkedlist_del below skips it.
  EXPECT_EQ(g_released, (std::vector<int *>{&v[0], nullptr, &v[1]}));
  EXPECT_EQ(linkedlist_size(list), 0u);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->cursor, nullptr);
  EXPECT_EQ(list->limit, 5u);
  linkedlist_add(list, &v[1]);
  linkedlist_add(list, nullptr);
  g_released.clear();
  linkedlist_del(list, record_release);
  EXPECT_EQ(g_released, (std::vector<int *>{&v[1]}));  // non-null entries only
}

}  // namespace
