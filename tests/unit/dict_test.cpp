// Unit tests of the ordered multimap.
#include "support/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// strcmp compares bytes as unsigned char, so bytes from 0x80 up sort after ASCII. Every key given
// to a map with this comparison must end in a zero byte.
int compare_text(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// Counts the calls of compare_int across all tests that use it, so a test that measures must set
// it to 0 first.
int g_compares = 0;
int compare_int(const void *a, const void *b) {
  ++g_compares;
  int x = *static_cast<const int *>(a);
  int y = *static_cast<const int *>(b);
  // Gives -1, 0 or 1 without subtracting the values, which could overflow. For 3 and 7 it is 0 - 1
  // = -1.
  return (x > y) - (x < y);
}

// A map created with dict_create, emptied and destroyed at scope end.
struct map_holder {
  dict *d;
  map_holder(uint32_t max, dict_comp_t compare, bool dupes) : d(dict_create(max, compare)) {
    if (dupes) dict_allow_dupes(d);
  }
  ~map_holder() {
    // The nodes must go first: dict_destroy stops the process on a map that still holds any, as
    // the last death test shows.
    dict_free_nodes(d);
    dict_destroy(d);
  }
};

std::vector<std::string> keys_in_order(dict *d) {
  std::vector<std::string> keys;
  for (dnode *n = dict_first(d); n != nullptr; n = dict_next(d, n))
    keys.emplace_back(static_cast<const char *>(dnode_getkey(n)));
  return keys;
}

TEST(Dict, EqualKeysKeepInsertionOrderAndLookupFindsFirst) {
  map_holder m(UINT32_MAX, compare_text, true);
  const char *keys[] = {"b", "a", "b", "c", "b"};
  int values[5] = {0, 1, 2, 3, 4};
  // Each entry is told apart by the address of its value, so equal keys can still be distinguished
  // below.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(dict_alloc_insert(m.d, keys[i], &values[i]), 1);
  EXPECT_EQ(dict_count(m.d), 5u);
  std::vector<std::pair<std::string, int>> got;
  for (dnode *n = dict_first(m.d); n != nullptr; n = dict_next(m.d, n))
    got.emplace_back(static_cast<const char *>(n->dict_key), *static_cast<int *>(dnode_get(n)));
  std::vector<std::pair<std::string, int>> want = {
      {"a", 1}, {"b", 0}, {"b", 2}, {"b", 4}, {"c", 3}};
  EXPECT_EQ(got, want);
  dnode *b = dict_lookup(m.d, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dnode_get(b), &values[0]);
  EXPECT_EQ(dnode_get(dict_next(m.d, b)), &values[2]);
  EXPECT_EQ(dnode_get(dict_next(m.d, dict_next(m.d, b))), &values[4]);
  EXPECT_EQ(dict_lookup(m.d, "bb"), nullptr);
  EXPECT_EQ(dnode_get(dict_lower_bound(m.d, "b")), &values[0]);
  // Unlike std::upper_bound, this finds the last node whose key is not greater than the given one,
  // here the third "b". The lower bound is the first node whose key is not less, so "ba", which is
  // absent, gives "c" from below and the last "b" from above. When no node qualifies, the result
  // is null.
  EXPECT_EQ(dnode_get(dict_upper_bound(m.d, "b")), &values[4]);
  EXPECT_EQ(dnode_get(dict_lower_bound(m.d, "ba")), &values[3]);
  EXPECT_EQ(dnode_get(dict_upper_bound(m.d, "ba")), &values[4]);
  EXPECT_EQ(dict_lower_bound(m.d, "d"), nullptr);
  EXPECT_EQ(dict_upper_bound(m.d, "0"), nullptr);
  EXPECT_EQ(dict_verify(m.d), 1);
}

TEST(Dict, KeysSortByUnsignedBytes) {
  map_holder m(UINT32_MAX, compare_text, false);
  // Capitals come before small letters, "file" before the longer "filename" it begins, and the key
  // starting with byte 0xc3 after all ASCII. A signed byte comparison would put that last key
  // first.
  std::vector<std::string> want = {"Content-Type",     "Zebra", "content-disposition",
                                   "content-type",     "file",  "filename",
                                   "\xc3\xa9t\xc3\xa9"};
  std::vector<std::string> shuffled = want;
  std::mt19937 rng(5);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // The map receives a pointer without a length, so the strings must stay in place while it is
  // read.
  for (const std::string &k : shuffled) ASSERT_EQ(dict_alloc_insert(m.d, k.c_str(), nullptr), 1);
  EXPECT_EQ(keys_in_order(m.d), want);
  std::vector<std::string> backwards;
  for (dnode *n = dict_last(m.d); n != nullptr; n = dict_prev(m.d, n))
    backwards.emplace_back(static_cast<const char *>(n->dict_key));
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, want);
  EXPECT_EQ(dict_next(m.d, dict_last(m.d)), nullptr);
  EXPECT_EQ(dict_prev(m.d, dict_first(m.d)), nullptr);
  ASSERT_NE(dict_lookup(m.d, "file"), nullptr);
  EXPECT_STREQ(static_cast<const char *>(dict_lookup(m.d, "file")->dict_key), "file");
}

TEST(Dict, EmptyMapAndRefillAfterFreeNodes) {
  map_holder m(UINT32_MAX, compare_text, true);
  EXPECT_EQ(dict_first(m.d), nullptr);
  EXPECT_EQ(dict_last(m.d), nullptr);
  EXPECT_EQ(dict_lookup(m.d, "x"), nullptr);
  EXPECT_EQ(dict_isempty(m.d), 1);
  EXPECT_EQ(dict_verify(m.d), 1);
  for (const char *k : {"x", "y", "x"}) dict_alloc_insert(m.d, k, nullptr);
  dict_free_nodes(m.d);
  EXPECT_EQ(dict_count(m.d), 0u);
  EXPECT_EQ(dict_first(m.d), nullptr);
  EXPECT_EQ(dict_verify(m.d), 1);
  dict_alloc_insert(m.d, "z", nullptr);
  EXPECT_EQ(keys_in_order(m.d), std::vector<std::string>{"z"});
  // The holder frees the nodes once more at scope end, so that call must also work on a map
  // already emptied.
  dict_free(m.d);
  EXPECT_EQ(dict_isempty(m.d), 1);
}

// Seeded random inserts and deletes with many equal keys, checked after
// every step against a plain reference sequence.
TEST(Dict, RandomChangesKeepEveryInvariant) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    map_holder m(UINT32_MAX, compare_int, true);
    static int keys[64];
    for (int i = 0; i < 64; ++i) keys[i] = i;
    // Sized for one insertion per step before any address is taken. Growing it later could move
    // the elements and leave the map with dangling value pointers.
    std::vector<int> serials(3000);
    // reference: (key, serial) in map order
    std::vector<std::pair<int, int>> ref;
    int serial = 0;
    for (int step = 0; step < 3000; ++step) {
      // The empty case must insert, since picking a victim below would otherwise divide by zero.
      // Otherwise about two steps in three insert, so the map grows while deletions keep mixing
      // in.
      bool insert = ref.empty() || rng() % 3 != 0;
      if (insert) {
        int k = static_cast<int>(rng() % 40);
        serials[static_cast<size_t>(serial)] = serial;
        ASSERT_EQ(dict_alloc_insert(m.d, &keys[k], &serials[static_cast<size_t>(serial)]), 1);
        // Pairing the key with INT32_MAX lands behind every entry of that key, where the map puts
        // a new equal key. With (3,0), (3,5), (4,1) and k = 3, the new pair goes to index 2.
        auto at = std::upper_bound(ref.begin(), ref.end(), std::make_pair(k, INT32_MAX));
        ref.insert(at, {k, serial});
        ++serial;
      } else {
        size_t victim = rng() % ref.size();
        dnode *n = dict_first(m.d);
        // Walking by position, not looking up by key, lets the deletion hit any node of an equal
        // run, not just its first.
        for (size_t i = 0; i < victim; ++i) n = dict_next(m.d, n);
        ASSERT_EQ(*static_cast<int *>(dnode_get(n)), ref[victim].second);
        dict_delete_free(m.d, n);
        ref.erase(ref.begin() + static_cast<long>(victim));
      }
      ASSERT_EQ(dict_verify(m.d), 1) << "step " << step;
      ASSERT_EQ(dict_count(m.d), ref.size());
      // The full comparison walks the whole map and looks up every key, so it runs only on every
      // 97th step, starting with step 0.
      if (step % 97 == 0) {
        std::vector<std::pair<int, int>> got;
        for (dnode *n = dict_first(m.d); n != nullptr; n = dict_next(m.d, n))
          got.emplace_back(*static_cast<const int *>(n->dict_key),
                           *static_cast<int *>(n->dict_value));
        ASSERT_EQ(got, ref);
        for (int k = 0; k < 40; ++k) {
          // INT32_MIN sorts before every serial, so this is the oldest remaining entry of key k,
          // the one dict_lookup must return. If the position is the end or holds another key, k is
          // absent.
          auto first = std::lower_bound(ref.begin(), ref.end(), std::make_pair(k, INT32_MIN));
          dnode *found = dict_lookup(m.d, &keys[k]);
          if (first == ref.end() || first->first != k) {
            ASSERT_EQ(found, nullptr);
          } else {
            ASSERT_NE(found, nullptr);
            ASSERT_EQ(*static_cast<int *>(found->dict_value), first->second);
          }
        }
      }
    }
  }
}

TEST(Dict, VerifyDetectsDamage) {
  map_holder m(UINT32_MAX, compare_int, false);
  static int keys[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int &k : keys) dict_alloc_insert(m.d, &k, nullptr);
  ASSERT_EQ(dict_verify(m.d), 1);
  // The root hangs as the left child of the map's embedded nil node.
  dnode *root = m.d->dict_nilnode.dict_left;
  root->dict_color = dnode_red;
  EXPECT_EQ(dict_verify(m.d), 0) << "red root";
  // Each damage is undone before the next, so every failed check has one cause and the map is
  // sound again when the holder frees it.
  root->dict_color = dnode_black;
  // Swaps the keys 0 and 9 but leaves the nodes linked as they were, so only the ordering is
  // broken. The same swap restores it, because first and last go by position in the tree.
  std::swap(dict_first(m.d)->dict_key, dict_last(m.d)->dict_key);
  EXPECT_EQ(dict_verify(m.d), 0) << "order";
  std::swap(dict_first(m.d)->dict_key, dict_last(m.d)->dict_key);
  m.d->dict_nodecount++;
  EXPECT_EQ(dict_verify(m.d), 0) << "count";
  m.d->dict_nodecount--;
  EXPECT_EQ(dict_verify(m.d), 1);
}

// Production insertion and lookup cost O(log n) comparisons; the whole-tree
// checks of TORVANE_CHECKING builds would make this O(n) per insertion.
TEST(Dict, InsertionAndLookupAreLogarithmic) {
#ifdef TORVANE_CHECKING
  GTEST_SKIP() << "TORVANE_CHECKING verifies the whole tree on every change";
#else
  const int n = 20000;
  std::vector<int> keys(n);
  // Gives 100 distinct keys with 200 copies each, so the bounds must also hold with long equal
  // runs.
  for (int i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = i % 100;
  map_holder m(UINT32_MAX, compare_int, true);
  g_compares = 0;
  for (int &k : keys) ASSERT_EQ(dict_alloc_insert(m.d, &k, nullptr), 1);
  // A red-black tree of n nodes is at most 2 log2(n + 1) deep (about 29).
  EXPECT_LE(g_compares, 29 * n);
  // Reset so that the lookups are counted apart from the insertions.
  g_compares = 0;
  for (int k = 0; k < 100; ++k) ASSERT_NE(dict_lookup(m.d, &keys[static_cast<size_t>(k)]), nullptr);
  // Allows two comparisons per level: 100 lookups of 2 * 29 make 5800 at most.
  EXPECT_LE(g_compares, 100 * 2 * 29);
  EXPECT_EQ(dict_verify(m.d), 1);
#endif
}

// A node pool with counters, passed through dict_nodectx.
struct pool {
  int allocs = 0;
  int frees = 0;
  bool exhausted = false;
};
dnode *pool_alloc(void *ctx) {
  auto *p = static_cast<pool *>(ctx);
  // Returns before counting, so allocs holds successful allocations only and can be compared with
  // frees.
  if (p->exhausted) return nullptr;
  ++p->allocs;
  return new dnode;
}
void pool_free(dnode *node, void *ctx) {
  ++static_cast<pool *>(ctx)->frees;
  delete node;
}

TEST(Dict, CustomAllocatorAndExhaustion) {
  // Declared before the map so that it outlives it: if an assertion ends the test early, the
  // holder still frees nodes through this pool.
  pool p;
  map_holder m(UINT32_MAX, compare_text, true);
  // Set while the map is empty, so every node goes back to the allocator it came from.
  dict_set_allocator(m.d, pool_alloc, pool_free, &p);
  EXPECT_EQ(m.d->dict_nodectx, &p);
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(dict_alloc_insert(m.d, k, nullptr), 1);
  p.exhausted = true;
  // A failed allocation is reported as 0 and leaves the count at 3, unlike a full map, which stops
  // the process.
  EXPECT_EQ(dict_alloc_insert(m.d, "d", nullptr), 0);
  EXPECT_EQ(dict_count(m.d), 3u);
  dict_delete_free(m.d, dict_lookup(m.d, "b"));
  EXPECT_EQ(p.frees, 1);
  dict_free_nodes(m.d);
  EXPECT_EQ(p.allocs, 3);
  EXPECT_EQ(p.frees, 3);
  // Null functions bring back the default heap. The pool is still exhausted, so the next insertion
  // can only succeed without it.
  dict_set_allocator(m.d, nullptr, nullptr, nullptr);
  ASSERT_EQ(dict_alloc_insert(m.d, "e", nullptr), 1);  // default heap again
  EXPECT_EQ(p.allocs, 3);
}

TEST(Dict, CallerNodesDeleteAndMembership) {
  map_holder m(3, compare_text, false);
  dnode *a = dnode_create(nullptr);
  // This node lives on the stack, so it must leave the map before the scope ends, or the holder
  // would try to free it.
  dnode b;
  dnode_init(&b, nullptr);
  EXPECT_EQ(dnode_is_in_a_dict(a), 0);
  dict_insert(m.d, a, "a");
  dict_insert(m.d, &b, "b");
  dict_alloc_insert(m.d, "c", nullptr);
  EXPECT_EQ(dict_isfull(m.d), 1);
  EXPECT_EQ(dnode_is_in_a_dict(a), 1);
  EXPECT_EQ(dict_contains(m.d, a), 1);
  int value = 7;
  dnode_put(&b, &value);
  EXPECT_EQ(dnode_get(dict_lookup(m.d, "b")), &value);
  // dict_delete only unlinks the node and returns it. The caller still owns it and destroys it
  // below.
  EXPECT_EQ(dict_delete(m.d, a), a);
  EXPECT_EQ(dnode_is_in_a_dict(a), 0);
  EXPECT_EQ(dict_contains(m.d, a), 0);
  EXPECT_EQ(dict_isfull(m.d), 0);
  dnode_destroy(a);
  dict_delete(m.d, &b);
  EXPECT_EQ(keys_in_order(m.d), std::vector<std::string>{"c"});
  EXPECT_EQ(dict_verify(m.d), 1);
}

void delete_if_odd(dict *d, dnode *node, void *ctx) {
  ++*static_cast<int *>(ctx);
  // The node may be gone after this call, so the counter is raised first and dict_process must not
  // need the node once the callback returns.
  if (*static_cast<const int *>(node->dict_key) % 2 != 0) dict_delete_free(d, node);
}

TEST(Dict, ProcessMayDeleteTheNodeItIsGiven) {
  map_holder m(UINT32_MAX, compare_int, false);
  static int keys[50];
  for (int i = 0; i < 50; ++i) {
    // 37 and 50 share no factor, so this yields each of 0 to 49 once, in mixed order: 0, 37, 24,
    // 11 and so on. The map refuses duplicates, so a repeat would stop the process.
    keys[i] = (i * 37) % 50;
    dict_alloc_insert(m.d, &keys[i], nullptr);
  }
  int calls = 0;
  dict_process(m.d, &calls, delete_if_odd);
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(dict_count(m.d), 25u);
  for (dnode *n = dict_first(m.d); n != nullptr; n = dict_next(m.d, n))
    EXPECT_EQ(*static_cast<const int *>(n->dict_key) % 2, 0);
  EXPECT_EQ(dict_verify(m.d), 1);
}

TEST(Dict, BulkLoadBuildsValidTreesOfEverySize) {
  static int keys[1000];
  for (int i = 0; i < 1000; ++i) keys[i] = i / 3;  // ascending, with equal runs
  // Covers the empty load, all small sizes, and full trees of 7 and 15 nodes next to those with
  // one node more.
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 15u, 16u, 100u, 1000u}) {
    SCOPED_TRACE(n);
    map_holder m(UINT32_MAX, compare_int, true);
    dict_load load;
    dict_load_begin(&load, m.d);
    std::vector<int> values(n);
    for (uint32_t i = 0; i < n; ++i) {
      values[i] = static_cast<int>(i);
      // Keys must arrive in ascending order, equal ones included. The nodes come from dnode_create
      // and are freed by the holder.
      dict_load_next(&load, dnode_create(&values[i]), &keys[i]);
    }
    dict_load_end(&load);
    ASSERT_EQ(dict_verify(m.d), 1);
    ASSERT_EQ(dict_count(m.d), n);
    int expect = 0;
    // The values count up in load order, so this also shows that equal keys keep the order in
    // which they were loaded.
    for (dnode *node = dict_first(m.d); node != nullptr; node = dict_next(m.d, node))
      EXPECT_EQ(*static_cast<int *>(node->dict_value), expect++);
    EXPECT_EQ(expect, static_cast<int>(n));
    if (n > 10) {
      EXPECT_EQ(*static_cast<int *>(dict_lookup(m.d, &keys[9])->dict_value),
                9);                               // first of 9,10,11
      dict_alloc_insert(m.d, &keys[9], nullptr);  // still a working tree
      EXPECT_EQ(dict_verify(m.d), 1);
    }
  }
}

TEST(Dict, MergePutsSourceFirstOnEqualKeysAndEmptiesIt) {
  map_holder dest(UINT32_MAX, compare_text, true);
  map_holder source(UINT32_MAX, compare_text, true);
  int d_vals[3] = {1, 2, 3}, s_vals[3] = {10, 20, 30};
  const char *d_keys[] = {"a", "c", "e"};
  const char *s_keys[] = {"b", "c", "f"};
  for (int i = 0; i < 3; ++i) {
    dict_alloc_insert(dest.d, d_keys[i], &d_vals[i]);
    dict_alloc_insert(source.d, s_keys[i], &s_vals[i]);
  }
  EXPECT_EQ(dict_similar(dest.d, source.d), 1);
  dict_merge(dest.d, source.d);
  EXPECT_EQ(dict_count(source.d), 0u);
  EXPECT_EQ(dict_verify(source.d), 1);
  EXPECT_EQ(dict_verify(dest.d), 1);
  std::vector<int> got;
  for (dnode *n = dict_first(dest.d); n != nullptr; n = dict_next(dest.d, n))
    got.push_back(*static_cast<int *>(n->dict_value));
  // The key order is a, b, c, c, e, f. The source's "c" (20) comes before the destination's (2).
  EXPECT_EQ(got, (std::vector<int>{1, 10, 20, 2, 3, 30}));
  // Merging a map into itself must change nothing, neither emptying it nor doubling its entries.
  dict_merge(dest.d, dest.d);
  EXPECT_EQ(dict_count(dest.d), 6u);
}

TEST(Dict, InitLikeCopiesSettings) {
  pool p;
  map_holder model(42, compare_text, true);
  dict_set_allocator(model.d, pool_alloc, pool_free, &p);
  dict copy;
  dict_init_like(&copy, model.d);
  EXPECT_EQ(dict_similar(&copy, model.d), 1);
  EXPECT_EQ(copy.dict_maxcount, 42u);
  EXPECT_EQ(dict_isempty(&copy), 1);
  dict plain;
  dict_init(&plain, 5, compare_text);
  // The comparison function is the same, but this map has the default allocator and does not allow
  // duplicates.
  EXPECT_EQ(dict_similar(&plain, model.d), 0);
  // In an empty map the nil node is its own left child, so there is no null root to test for.
  EXPECT_EQ(plain.dict_nilnode.dict_left, &plain.dict_nilnode);
  EXPECT_EQ(plain.dict_nilnode.dict_color, dnode_black);
}

TEST(DictDeathTest, ContractBreachesStopTheProcess) {
  // The threadsafe style runs the test program anew for each death statement instead of continuing
  // in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        map_holder m(UINT32_MAX, compare_text, false);
        dict_alloc_insert(m.d, "same", nullptr);
        dict_alloc_insert(m.d, "same", nullptr);
      },
      "dict_dupes");
  // Duplicates are allowed and the keys differ, so only the limit of one node can stop the second
  // insertion.
  EXPECT_DEATH(
      {
        map_holder m(1, compare_text, true);
        dict_alloc_insert(m.d, "a", nullptr);
        dict_alloc_insert(m.d, "b", nullptr);
      },
      "dict_isfull");
  // Uses dict_create directly, because a map_holder would empty the map before destroying it and
  // the check would not fire.
  EXPECT_DEATH(
      {
        dict *d = dict_create(UINT32_MAX, compare_text);
        dict_alloc_insert(d, "a", nullptr);
        dict_destroy(d);
      },
      "dict_isempty");
}

}  // namespace
