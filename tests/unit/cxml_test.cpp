// cxml_test - the XML tree: building, queries, reading with expat, writing.
#include "xml/cxml_internal.h"

#include <expat.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raii.h"
#include "support/stack.h"
#include "test_support.h"

namespace {

// ---- helpers --------------------------------------------------------------

std::vector<std::pair<int, std::string>> g_lines;  // what the log received

// Handed to clog_open in SetUp as the receiver of log lines. The text is copied, so the stored
// lines do not depend on how long the logger keeps its own.
int capture(int level, const char *text) {
  g_lines.emplace_back(level, text);
  return 0;
}

// A missing string becomes "<null>", so a failed check prints a difference instead of reading
// through a null pointer.
std::string str(const cstring *s) {
  return s == nullptr ? std::string("<null>") : std::string(s->buffer, s->length);
}

std::string fixture(const char *name) { return std::string(TORVANE_FIXTURES) + "/cxml/" + name; }

class Cxml : public ::testing::Test {
 protected:
  // g_lines is shared by the tests of this process, so it is emptied before the log opens. The log
  // is opened at trace level because many tests compare trace lines.
  void SetUp() override {
    g_lines.clear();
    log_ = clog_open(nullptr, 0, capture, CLOG_TRACE);
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  // Runs after the test body, so owners declared there have released their trees while the log
  // handle was still valid.
  void TearDown() override { clog_destroy(&log_); }

  // A file in the test's own temporary directory.
  std::string write_file(const char *name, const std::string &content) {
    std::string path = dir_ + torvane_test::kSeparator + "" + name;
    torvane_test::write_file(path, content);
    return path;
  }

  static size_t count(int level, const std::string &text) {
    size_t n = 0;
    // Adds 1 for a line whose level and whole text both match; a line that merely contains the
    // text does not count.
    for (const auto &[l, t] : g_lines) n += (l == level && t == text);
    return n;
  }
  static bool logged(int level, const std::string &text) { return count(level, text) > 0; }
  static std::vector<std::string> texts() {
    std::vector<std::string> all;
    // Puts the level in front, as in "5 XML: ...", so that one list of literals can check levels,
    // texts and order together.
    for (const auto &[l, t] : g_lines) all.push_back(std::to_string(l) + " " + t);
    return all;
  }
  static std::string dump() {
    std::string all;
    for (const auto &[l, t] : g_lines) all += std::to_string(l) + " " + t + "\n";
    return all;
  }

  // With a null parent the caller owns the new element. With a parent it belongs to that tree,
  // which is why the tests wrap top elements in an owner and keep children as plain pointers.
  xml_node *make(xml_node *parent, const char *name) {
    return cxml_node_create(log_, parent, name, static_cast<int>(strlen(name)));
  }
  // Passes the length along, so text with zero bytes inside arrives whole.
  void add_text(xml_node *n, std::string_view text) {
    cxml_node_adddata(log_, n, text.data(), static_cast<int>(text.size()));
  }

  clog_info *log_ = nullptr;
  torvane_test::TempDir temp_{"cxml_test"};
  std::string dir_;
};

// Parses `xml` with expat alone; gives every piece of character data inside
// the element called `element` joined, untouched.
struct expat_result {
  bool well_formed;
  std::string text;
};

expat_result expat_text(const std::string &xml, const char *element) {
  struct state {
    const char *wanted;
    // Counts open elements from the wanted one inward: 0 is outside, 1 is in the element itself.
    // For <s><b/></s> it runs 1, 2, 1, 0, so the end tag of an inner element does not stop the
    // collecting.
    int inside;
    std::string text;
  } st{element, 0, {}};
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &st);
  // The handlers are plain C callbacks and so capture nothing; they reach the local state through
  // the user data pointer set above.
  XML_SetElementHandler(
      p,
      [](void *u, const XML_Char *name, const XML_Char **) {
        auto *s = static_cast<state *>(u);
        if (s->inside || strcmp(name, s->wanted) == 0) ++s->inside;
      },
      [](void *u, const XML_Char *) {
        auto *s = static_cast<state *>(u);
        if (s->inside) --s->inside;
      });
  XML_SetCharacterDataHandler(p, [](void *u, const XML_Char *t, int len) {
    auto *s = static_cast<state *>(u);
    // Expat may deliver one run of text in several pieces, so they are appended. Text of nested
    // elements is taken as well.
    if (s->inside) s->text.append(t, len);
  });
  // The final 1 marks this as the last piece of input, which makes expat report elements left open
  // as an error.
  bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_ERROR;
  XML_ParserFree(p);
  return {ok, st.text};
}

// ---- building and path lookup ---------------------------------------------

TEST_F(Cxml, PathLookupFollowsNamesFromTheElementItself) {
  cxml_node_owner email(make(nullptr, "email"));
  xml_node *headers = make(email.get(), "headers");
  xml_node *subject = make(headers, "subject");
  xml_node *leaf = make(email.get(), "parser_version");

  struct {
    // Unused places are null and end the list early, since the lookup stops at the first null
    // name.
    const char *names[3];
    xml_node *want;
  } cases[] = {
      {{"email", nullptr, nullptr}, email.get()}, {{"email", "headers", nullptr}, headers},
      {{"email", "headers", "subject"}, subject}, {{"email", "parser_version", nullptr}, leaf},
      {{"headers", nullptr, nullptr}, nullptr},  // first name is the element's
      {{nullptr, nullptr, nullptr}, nullptr},    // no names at all
      {{"email", "subject", nullptr}, nullptr},  // not a direct child
      {{"Email", nullptr, nullptr}, nullptr},    // names compare exactly
  };
  for (const auto &c : cases) {
    // Nulls are replaced here because a std::string cannot be made from a null pointer.
    SCOPED_TRACE(std::string(c.names[0] ? c.names[0] : "(none)") + "/" +
                 (c.names[1] ? c.names[1] : "") + "/" + (c.names[2] ? c.names[2] : ""));
    // The closing nullptr is needed for the case with three names, where no place in the table is
    // left to end the argument list.
    EXPECT_EQ(cxml_node_get(log_, email.get(), c.names[0], c.names[1], c.names[2], nullptr),
              c.want);
  }
}

TEST_F(Cxml, PathLookupLogsEachStepAtTrace) {
  cxml_node_owner email(make(nullptr, "email"));
  make(email.get(), "parser_version");

  // Drops the lines logged while the tree was built, so the list below holds the lookup alone.
  g_lines.clear();
  ASSERT_NE(cxml_node_get(log_, email.get(), "email", "parser_version", nullptr), nullptr);
  // The top element is matched first, then the loop takes one name per round. Its first round
  // finds "parser_version", and its second meets the null that ends the path.
  const std::vector<std::string> want = {
      "5 XML: xml_get_node(), checking the parameters",
      "5 XML: xml_get_node(), start to find the node",
      "5 XML: xml_get_node(), verify the top level node",
      "5 XML: xml_get_node(), top level node matched",
      "5 XML: xml_get_node(), traverse the nodes",
      "5 XML: xml_get_node(), check that parameter is not NULL",
      "5 XML: xml_get_node(), find the correct child of this node",
      "5 XML: xml_get_node(), child found",
      "5 XML: xml_get_node(), check that parameter is not NULL",
      "5 XML: xml_get_node(), parameter was NULL (must have matched)",
      "5 XML: xml_get_node(), done traversing the nodes",
      "5 XML: xml_get_node(), parameters matched, returning the correct node",
  };
  EXPECT_EQ(texts(), want);

  g_lines.clear();
  // The path is one name longer than the tree is deep. The lookup must end with null and not hand
  // back the last element that matched.
  EXPECT_EQ(cxml_node_get(log_, email.get(), "email", "parser_version", "deeper", nullptr),
            nullptr);
  EXPECT_TRUE(logged(CLOG_TRACE, "XML: xml_get_node(), no more children to check")) << dump();
  EXPECT_FALSE(logged(CLOG_TRACE,
                      "XML: xml_get_node(), parameters matched, returning the "
                      "correct node"));

  g_lines.clear();
  // With a null element the log line carries the pointer in printed form, and that form of null
  // differs between runtimes.
  EXPECT_EQ(cxml_node_get(log_, nullptr, "email", nullptr), nullptr);
#ifdef _WIN32
  const char *null_pointer = "0000000000000000";  // the Windows runtime's %p of null
#else
  const char *null_pointer = "(nil)";
#endif
  EXPECT_TRUE(logged(
      CLOG_TRACE, std::string("XML: xml_get_node(), a parameter was bogus (") + null_pointer + ")"))
      << dump();

  g_lines.clear();
  EXPECT_EQ(cxml_node_get(log_, email.get(), "email", "missing", nullptr), nullptr);
  EXPECT_TRUE(logged(CLOG_TRACE, "XML: xml_get_node(), child not found"));
}

TEST_F(Cxml, AttachingNeedsANamedChild) {
  cxml_node_owner parent(make(nullptr, "email"));
  cxml_node_owner nameless(cxml_node_new(log_));
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(nameless->name, nullptr);
  // A refused child stays with its caller. Both elements have their own owner here, so attaching
  // it all the same would release it twice.
  EXPECT_EQ(cxml_node_addnode(log_, parent.get(), nameless.get()), 0);
  EXPECT_EQ(cxml_node_child_count(log_, parent.get()), 0u);
  EXPECT_EQ(cxml_node_first_child(log_, parent.get()), nullptr);

  // A name with a zero byte inside is keyed by the part before it.
  const char odd[] = "sub\0x";
  xml_node *child = cxml_node_create(log_, parent.get(), odd, 5);
  ASSERT_NE(child, nullptr);
  // The name keeps all five bytes, although lookups compare just the three before the zero byte.
  EXPECT_EQ(child->name->length, 5);
  EXPECT_EQ(cxml_node_get(log_, parent.get(), "email", "sub", nullptr), child);
}

TEST_F(Cxml, AdddataAppendsWithoutSeparator) {
  cxml_node_owner n(make(nullptr, "subject"));
  EXPECT_EQ(n->data, nullptr);
  cstring *text = cxml_node_adddata(log_, n.get(), "ab", 2);
  ASSERT_NE(text, nullptr);
  // The same cstring comes back after each append, so a pointer to the text stays usable while the
  // text grows.
  EXPECT_EQ(cxml_node_adddata(log_, n.get(), "cd", 2), text);
  // Null data changes nothing and returns the present text, whatever length is passed with it.
  EXPECT_EQ(cxml_node_adddata(log_, n.get(), nullptr, 5), text);
  // The pieces meet without a space. The joining space seen in
  // CharacterDataIsTrimmedAndJoinedPerChunk is therefore added by the reader, not by this call.
  EXPECT_EQ(str(n->data), "abcd");
  EXPECT_EQ(n->data->length, 4);
  EXPECT_EQ(cxml_node_adddata(log_, nullptr, "ab", 2), nullptr);
}

// ---- attributes -------------------------------------------------------------

TEST_F(Cxml, AttributesKeepDuplicatesAndFindTheFirst) {
  cxml_node_owner n(make(nullptr, "parser"));
  EXPECT_EQ(cxml_node_getattribute(log_, n.get(), "a"), nullptr);  // no map yet
  EXPECT_TRUE(logged(CLOG_TRACE, "XML: xml_get_value(), attribute not found, returning NULL"));

  EXPECT_EQ(cxml_node_addattribute(log_, n.get(), "a", "1"), 1);
  EXPECT_EQ(cxml_node_addattribute(log_, n.get(), "a", "2"), 1);
  EXPECT_EQ(cxml_node_addattribute(log_, n.get(), "b", "3"), 1);
  // A null name or a null value is refused with 0. The later lookup of "c" and the count of 3 show
  // that nothing was stored for either.
  EXPECT_EQ(cxml_node_addattribute(log_, n.get(), nullptr, "4"), 0);
  EXPECT_EQ(cxml_node_addattribute(log_, n.get(), "c", nullptr), 0);

  EXPECT_STREQ(cxml_node_getattribute(log_, n.get(), "a"), "1");
  EXPECT_STREQ(cxml_node_getattribute(log_, n.get(), "b"), "3");
  EXPECT_EQ(cxml_node_getattribute(log_, n.get(), "c"), nullptr);
  EXPECT_EQ(cxml_node_getattribute(log_, n.get(), nullptr), nullptr);
  EXPECT_EQ(cxml_node_getattribute(log_, nullptr, "a"), nullptr);
  EXPECT_EQ(cxml_node_attribute_count(log_, n.get()), 3u);  // both "a" stay
  EXPECT_EQ(cxml_node_child_count(log_, n.get()), 0u);      // attributes are no children

  // A refused call adds nothing.
  cxml_node_owner m(make(nullptr, "x"));
  EXPECT_EQ(cxml_node_addattribute(log_, m.get(), nullptr, nullptr), 0);
  EXPECT_EQ(cxml_node_attribute_count(log_, m.get()), 0u);
  EXPECT_EQ(cxml_node_first_attribute(log_, m.get()), nullptr);
}

TEST_F(Cxml, PasswordsNeverReachTheLog) {
  cxml_node_owner parser(make(nullptr, "parser"));
  // Here the element's name is what matters: its attribute is called "value", yet the value must
  // stay out of the log.
  cxml_node_owner password(make(nullptr, "password"));
  ASSERT_EQ(cxml_node_addattribute(log_, parser.get(), "user", "alice"), 1);
  ASSERT_EQ(cxml_node_addattribute(log_, parser.get(), "password", "s3cret"), 1);
  ASSERT_EQ(cxml_node_addattribute(log_, password.get(), "value", "t0psecret"), 1);
  ASSERT_EQ(cxml_node_addattribute(log_, parser.get(), "secret", "s1gnkey"), 1);
  EXPECT_TRUE(logged(CLOG_TRACE,
                     "XML: xml_node_addattribute(), Saving attribute "
                     "name=\"user\" value=\"alice\""));
  EXPECT_TRUE(logged(CLOG_TRACE,
                     "XML: xml_node_addattribute(), Saving attribute "
                     "name=\"password\" value=\"(hidden)\""));
  // Searches the lines of all levels, not just the trace line that saves the attribute.
  for (const auto &[level, text] : g_lines) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0psecret"), std::string::npos) << text;
    EXPECT_EQ(text.find("s1gnkey"), std::string::npos) << text;
  }
  // The stored values are untouched.
  EXPECT_STREQ(cxml_node_getattribute(log_, parser.get(), "password"), "s3cret");
  EXPECT_STREQ(cxml_node_getattribute(log_, password.get(), "value"), "t0psecret");
}

// ---- same-named iteration ---------------------------------------------------

TEST_F(Cxml, IterationYieldsSameNamedChildrenInInsertionOrder) {
  // Children are kept by name, so they stand as global, key, key, pop3 although they are added in
  // another order. Equal names keep the order in which they were added.
  cxml_node_owner conf(make(nullptr, "configuration"));
  xml_node *key1 = make(conf.get(), "key");
  xml_node *global = make(conf.get(), "global");
  xml_node *key2 = make(conf.get(), "key");
  xml_node *pop3 = make(conf.get(), "pop3");

  EXPECT_EQ(cxml_node_get(log_, conf.get(), "configuration", "key", nullptr), key1);
  cxml_node_iterate(log_, conf.get());
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "key"), key1);
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "key"), key2);
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "key"), nullptr);
  // "key" is the last name: the cursor stays on key2 and keeps giving null.
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "key"), nullptr);
  // Without a restart, another loop does not start over.
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "global"), nullptr);
  // The cursor moves forward only, and "global" sorts before "key", so it can be reached again
  // only after this restart.
  cxml_node_iterate(log_, conf.get());
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "global"), global);
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "global"), nullptr);
  cxml_node_iterate(log_, conf.get());
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "pop3"), pop3);
  EXPECT_EQ(cxml_node_next(log_, conf.get(), "pop3"), nullptr);
}

TEST_F(Cxml, IterationCursorStopsOnTheNextName) {
  cxml_node_owner sub(make(nullptr, "sub"));
  // The two names are added alternately but stand as file1, file2, sub1, sub2, and that is the
  // order the cursor follows.
  xml_node *file1 = make(sub.get(), "file");
  xml_node *sub1 = make(sub.get(), "sub");
  xml_node *file2 = make(sub.get(), "file");
  xml_node *sub2 = make(sub.get(), "sub");

  cxml_node_iterate(log_, sub.get());
  EXPECT_EQ(cxml_node_next(log_, sub.get(), "file"), file1);
  EXPECT_EQ(cxml_node_next(log_, sub.get(), "file"), file2);
  EXPECT_EQ(cxml_node_next(log_, sub.get(), "file"), nullptr);
  // The run to null left the cursor on sub1: without a restart the next
  // "sub" is sub2, not the first sub child.
  EXPECT_EQ(cxml_node_next(log_, sub.get(), "sub"), sub2);
  // After a restart the same loop begins with sub1, the entry that was skipped above.
  cxml_node_iterate(log_, sub.get());
  EXPECT_EQ(cxml_node_next(log_, sub.get(), "sub"), sub1);
  EXPECT_EQ(cxml_node_next(log_, sub.get(), "sub"), sub2);
  EXPECT_EQ(cxml_node_next(log_, sub.get(), "sub"), nullptr);
}

TEST_F(Cxml, IterationMissesLeaveTheCursorAlone) {
  cxml_node_owner leaf(make(nullptr, "email"));
  EXPECT_EQ(cxml_node_next(log_, leaf.get(), "file"), nullptr);  // no children
  EXPECT_EQ(cxml_node_next(log_, nullptr, "file"), nullptr);
  cxml_node_iterate(log_, nullptr);  // ignored

  xml_node *headers = make(leaf.get(), "headers");
  EXPECT_EQ(cxml_node_next(log_, leaf.get(), "file"), nullptr);  // absent name
  // A search that finds nothing must not set the cursor, otherwise a later loop over a name that
  // exists would begin in the wrong place.
  EXPECT_EQ(leaf->cursor, nullptr);
  EXPECT_EQ(cxml_node_next(log_, leaf.get(), nullptr), nullptr);
  EXPECT_EQ(leaf->cursor, nullptr);
  // The first hit sets the cursor, and the next call looks behind it.
  EXPECT_EQ(cxml_node_next(log_, leaf.get(), "headers"), headers);
  EXPECT_NE(leaf->cursor, nullptr);
  // Adding children does not move the cursor; a new "headers" after it is
  // its next entry.
  xml_node *headers2 = make(leaf.get(), "headers");
  EXPECT_EQ(cxml_node_next(log_, leaf.get(), "headers"), headers2);
}

// ---- the ordered tree ---------------------------------------------------------

// Checks the red-black rules (no red entry under a red one, the same number
// of black entries on every path) of the subtree at `link` and lists its
// entries in order (real children only). Gives its black height, or -1
// with `why` set on a breach.
int check_subtree(const cxml_link *link, std::vector<const cxml_link *> &order, std::string &why) {
  // An empty subtree counts as one black leaf. Valid heights are therefore at least 1, and -1 can
  // stand for a breach.
  if (link == nullptr) return 1;
  // The colour is a flag bit kept inside the left link, so that field must be read through
  // cxml_left to get a usable pointer.
  bool red = (link->left & cxml_red) != 0;
  for (const cxml_link *child : {cxml_left(link), cxml_right(link)})
    if (red && child != nullptr && (child->left & cxml_red) != 0) {
      why = "red entry under a red one";
      return -1;
    }
  // Left subtree, entry, right subtree: this order fills the list by name, and check_threads
  // depends on it.
  int left = check_subtree(cxml_left(link), order, why);
  order.push_back(link);
  int right = check_subtree(cxml_right(link), order, why);
  if (left < 0 || right < 0) return -1;
  if (left != right) {
    why = "paths of different black height";
    return -1;
  }
  // A red entry does not add to the black height, so a red entry over two empty subtrees gives 1
  // and a black one gives 2.
  return left + (red ? 0 : 1);
}

// Every entry without a right child threads to the entry after it in
// order, the last one to nothing.
std::string check_threads(const std::vector<const cxml_link *> &order) {
  for (size_t i = 0; i < order.size(); ++i) {
    // An entry with a real right child has no thread; its successor is found inside that right
    // subtree.
    if (cxml_right(order[i]) != nullptr) continue;
    // A thread is the address of the next entry with the cxml_thread bit set, while the last entry
    // holds plain 0. A walk in order can follow these links without a stack or parent pointers.
    uintptr_t want = i + 1 < order.size() ? cxml_as_bits(order[i + 1]) | cxml_thread : 0;
    if (order[i]->right != want) return "wrong thread at entry " + std::to_string(i);
  }
  return "";
}

// Counts the entries on the longest way down. cxml_right gives null for a thread, so the recursion
// stays with real children and does not run on to the successor.
int tree_height(const cxml_link *link) {
  return link == nullptr
             ? 0
             : 1 + std::max(tree_height(cxml_left(link)), tree_height(cxml_right(link)));
}

// Insertion orders of a table of children and attributes: each entry is
// added as a child and as an attribute under the same name, with its index
// as text and as value, so that every duplicate can be told apart.
std::vector<std::string> insertion_order(const char *kind, int n) {
  std::vector<std::string> names;
  char name[16];
  for (int i = 0; i < n; ++i) {
    int key = i;
    if (strcmp(kind, "descending") == 0) key = n - 1 - i;
    // Gives just five keys, in the order 0, 2, 4, 1, 3 and then again, so 1000 entries make runs
    // of 200 equal names.
    if (strcmp(kind, "few names") == 0) key = (i * 7) % 5;
    // 1009 is prime, so the keys jump about (0, 856, 703, ...) and none repeats within 1009 steps.
    // With 3000 entries a name occurs two or three times.
    if (strcmp(kind, "scrambled") == 0) key = static_cast<int>((i * 7919L) % 1009);
    // Leading zeros make the byte order of the names equal to the order of the numbers: "h00009"
    // sorts before "h00010".
    snprintf(name, sizeof name, "h%05d", key);
    names.emplace_back(name);
  }
  // Replaces the generated names. The list has empty names, duplicates, and names that are the
  // beginning of others, such as "a", "ab" and "abc".
  if (strcmp(kind, "prefixes") == 0) names = {"ab", "a", "abc", "", "a", "b", "ab", ""};
  return names;
}

class CxmlTree : public Cxml, public ::testing::WithParamInterface<std::pair<const char *, int>> {};

TEST_P(CxmlTree, KeepsNameOrderAndInsertionOrder) {
  const std::vector<std::string> names = insertion_order(GetParam().first, GetParam().second);
  cxml_node_owner top(make(nullptr, "top"));
  std::vector<xml_node *> made;
  for (size_t i = 0; i < names.size(); ++i) {
    // Made with the log, while the attribute below is added with a null handle. The index stored
    // as text lets the checks tell equal names apart.
    xml_node *child = make(top.get(), names[i].c_str());
    ASSERT_NE(child, nullptr);
    add_text(child, std::to_string(i));
    made.push_back(child);
    ASSERT_EQ(
        cxml_node_addattribute(nullptr, top.get(), names[i].c_str(), std::to_string(i).c_str()), 1);
  }
  ASSERT_EQ(cxml_node_child_count(nullptr, top.get()), names.size());
  ASSERT_EQ(cxml_node_attribute_count(nullptr, top.get()), names.size());

  // Want: indices sorted by name (strcmp), equal names in insertion order.
  std::vector<size_t> want(names.size());
  for (size_t i = 0; i < want.size(); ++i) want[i] = i;
  // The sort must be stable: the indices start in insertion order, and equal names have to keep
  // it.
  std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) {
    return strcmp(names[a].c_str(), names[b].c_str()) < 0;
  });

  std::vector<size_t> got_children, got_attributes;
  // The index is read back from the text of the child, so the list shows which entry stands at
  // which place and not just which name.
  for (xml_node *c = cxml_node_first_child(nullptr, top.get()); c != nullptr;
       c = cxml_node_next_child(nullptr, c))
    got_children.push_back(std::stoul(str(c->data)));
  for (const xml_attribute *a = cxml_node_first_attribute(nullptr, top.get()); a != nullptr;
       a = cxml_attribute_next(nullptr, a)) {
    size_t index = std::stoul(cxml_attribute_value(nullptr, a));
    EXPECT_EQ(cxml_attribute_name(nullptr, a), names[index]);
    got_attributes.push_back(index);
  }
  EXPECT_EQ(got_children, want);
  EXPECT_EQ(got_attributes, want);

  // Every lookup finds the first of its name, and a loop over one name gives
  // all of them in insertion order.
  for (size_t k = 0; k < want.size(); ++k) {
    size_t first = want[k];
    // Skips the later entries of a run, so each different name is examined once, from its first
    // entry on.
    if (k > 0 && names[want[k - 1]] == names[first]) continue;
    const char *name = names[first].c_str();
    SCOPED_TRACE(name);
    EXPECT_EQ(cxml_node_get(nullptr, top.get(), "top", name, nullptr), made[first]);
    EXPECT_STREQ(cxml_node_getattribute(nullptr, top.get(), name), std::to_string(first).c_str());
    std::vector<xml_node *> want_run, got_run;
    for (size_t j = k; j < want.size() && names[want[j]] == names[first]; ++j)
      want_run.push_back(made[want[j]]);
    // The cursor belongs to the parent and still stands where the previous name ended, so it must
    // be restarted for each name.
    cxml_node_iterate(nullptr, top.get());
    while (xml_node *c = cxml_node_next(nullptr, top.get(), name)) got_run.push_back(c);
    EXPECT_EQ(got_run, want_run);
  }
  // "h" is the beginning of the generated names but none itself. A comparison that stopped at the
  // shorter name would find an entry here.
  EXPECT_EQ(cxml_node_get(nullptr, top.get(), "top", "h", nullptr), nullptr);
  EXPECT_EQ(cxml_node_getattribute(nullptr, top.get(), "h"), nullptr);

  // Balanced: a red-black tree of n entries is less than 2 log2(n + 1) high.
  std::string why;
  std::vector<const cxml_link *> order;
  EXPECT_EQ(top->entries->left & cxml_red, 0u);  // the root is black
  EXPECT_GT(check_subtree(top->entries, order, why), 0) << why;
  // Children and attributes share one tree, so it holds two entries for each name.
  ASSERT_EQ(order.size(), 2 * names.size());
  EXPECT_EQ(check_threads(order), "");
  double entries = 2.0 * static_cast<double>(names.size());
  // For "descending" there are 20000 entries and the bound is about 28.6, so a height of 28 is the
  // most allowed. An unbalanced tree would be thousands high.
  EXPECT_LE(tree_height(top->entries), 2.0 * std::log2(entries + 1));
}

// "descending" is the order of a hostile header block of 10,000 fields named
// from last to first: a sorted list would take quadratic time on it.
INSTANTIATE_TEST_SUITE_P(Orders, CxmlTree,
                         ::testing::Values(std::pair<const char *, int>{"ascending", 1000},
                                           std::pair<const char *, int>{"descending", 10000},
                                           std::pair<const char *, int>{"few names", 1000},
                                           std::pair<const char *, int>{"scrambled", 3000},
                                           std::pair<const char *, int>{"prefixes", 8}),
                         [](const ::testing::TestParamInfo<std::pair<const char *, int>> &order) {
                           std::string name = order.param.first;
                           // GoogleTest accepts only letters, digits and underscores in the name
                           // of a parameterized test, so "few names" becomes "few_names".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(Cxml, ChildrenAndAttributesOfOneNameStayApart) {
  cxml_node_owner e(make(nullptr, "e"));
  cxml_node_addattribute(log_, e.get(), "name", "attribute");
  xml_node *child = make(e.get(), "name");
  cxml_node_addattribute(log_, e.get(), "zz", "last attribute");
  // The attribute of the same name was added first and stands before the child, but a path lookup
  // has to pass over it.
  EXPECT_EQ(cxml_node_get(log_, e.get(), "e", "name", nullptr), child);
  EXPECT_EQ(cxml_node_get(log_, e.get(), "e", "zz", nullptr), nullptr);
  EXPECT_STREQ(cxml_node_getattribute(log_, e.get(), "name"), "attribute");
  EXPECT_EQ(cxml_node_first_child(log_, e.get()), child);
  // The attribute "zz" follows in the shared tree and must not be handed out as a child.
  EXPECT_EQ(cxml_node_next_child(log_, child), nullptr);
  const xml_attribute *a = cxml_node_first_attribute(log_, e.get());
  ASSERT_NE(a, nullptr);
  // From the attribute "name" to "zz" the step passes over the child that stands between them.
  a = cxml_attribute_next(log_, a);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(cxml_attribute_name(log_, a), "zz");
  EXPECT_EQ(cxml_attribute_next(log_, a), nullptr);  // the child that follows is no attribute
  // A top element is the child of nothing; null gives null throughout.
  EXPECT_EQ(cxml_node_next_child(log_, e.get()), nullptr);
  EXPECT_EQ(cxml_node_first_child(log_, nullptr), nullptr);
  EXPECT_EQ(cxml_node_first_attribute(log_, nullptr), nullptr);
  EXPECT_EQ(cxml_attribute_name(log_, nullptr), nullptr);
  EXPECT_EQ(cxml_attribute_value(log_, nullptr), nullptr);
  EXPECT_EQ(cxml_node_child_count(log_, nullptr), 0u);
  EXPECT_EQ(cxml_node_attribute_count(log_, nullptr), 0u);
}

// Element and attribute allocations go through the admission a test sets;
// a refusal is exhausted memory to the caller.
TEST_F(Cxml, AdmissionRefusesTheAllocationsItIsAskedAbout) {
  struct asked {
    std::vector<std::string> names;
  } seen;
  cxml_admission refuse_b{[](const char *name, size_t length, void *context) {
                            auto *s = static_cast<asked *>(context);
                            // Built from the length, as the name need not end there: the call
                            // below passes "abc" with length 1. An element without a name asks
                            // with a null pointer.
                            std::string got =
                                name != nullptr ? std::string(name, length) : "(none)";
                            s->names.push_back(got);
                            // False refuses the allocation. The refused names are "b" for an
                            // element and "secret" for an attribute, so both kinds are covered.
                            return got != "b" && got != "secret";
                          },
                          &seen};
  cxml_node_owner top(make(nullptr, "top"));
  cxml_set_admission(log_, &refuse_b);
  xml_node *a = cxml_node_create(log_, top.get(), "abc", 1);  // asked with "a" alone
  EXPECT_NE(a, nullptr);
  // The refusal takes the same way as a failed malloc, with a null result and the same log line,
  // so callers need one error path.
  EXPECT_EQ(cxml_node_create(log_, top.get(), "bcd", 1), nullptr);
  EXPECT_TRUE(logged(CLOG_TRACE, "XML: xml_new_node(), malloc returned NULL!"));
  cxml_node_owner nameless(cxml_node_new(log_));
  EXPECT_NE(nameless, nullptr);
  // An attribute that is refused gives 0, as bad arguments do, and leaves the element as it was.
  EXPECT_EQ(cxml_node_addattribute(log_, top.get(), "secret", "x"), 0);
  EXPECT_EQ(cxml_node_addattribute(log_, top.get(), "open", "y"), 1);
  cxml_set_admission(log_, nullptr);
  // With the admission taken away, an element called "b" can be made, and the list checked below
  // shows that it was not asked about.
  EXPECT_NE(cxml_node_owner(make(nullptr, "b")), nullptr);
  EXPECT_EQ(seen.names, (std::vector<std::string>{"a", "b", "(none)", "secret", "open"}));
  EXPECT_EQ(cxml_node_child_count(log_, top.get()), 1u);
  EXPECT_EQ(cxml_node_attribute_count(log_, top.get()), 1u);
}

// ---- releasing ----------------------------------------------------------------

TEST_F(Cxml, FreeReleasesEveryElementOnce) {
  xml_node *email = make(nullptr, "email");
  xml_node *file = make(email, "file");
  cxml_node_addattribute(log_, file, "name", "x.txt");
  add_text(make(file, "tempname"), "/tmp/a");
  make(email, "file");
  add_text(email, "text");

  g_lines.clear();
  cxml_node_destroy(log_, &email);
  const char *steps[] = {
      "XML: xml_node_free(), free the attributes", "XML: xml_node_free(), free the name",
      "XML: xml_node_free(), free the data", "XML: xml_node_free(), free the subs"};
  for (const char *step : steps) EXPECT_EQ(count(CLOG_TRACE, step), 4u) << step;
  EXPECT_EQ(g_lines.size(), 16u) << dump();
  EXPECT_EQ(email, nullptr);

  g_lines.clear();
  // The first call has set the pointer to null, so a second one finds nothing to release and logs
  // nothing.
  cxml_node_destroy(log_, &email);
  cxml_node_destroy(log_, nullptr);
  EXPECT_TRUE(g_lines.empty());
}

// The owner releases with the log handle it was given, or silently.
TEST_F(Cxml, OwnerReleasesWithTheLogHandleItCarries) {
  g_lines.clear();
  { cxml_node_owner quiet(make(nullptr, "a")); }
  // The inner block above has ended the owner's life, so its release has run by the time the log
  // is read.
  EXPECT_EQ(count(CLOG_TRACE, "XML: xml_node_free(), free the name"), 0u) << dump();
  { cxml_node_owner traced(make(nullptr, "b"), {log_}); }
  EXPECT_EQ(count(CLOG_TRACE, "XML: xml_node_free(), free the name"), 1u) << dump();
}

// Release walks the tree without recursion: a chain nested far deeper than
// any stack holds frames for is released whole (the sanitizer build checks
// that nothing is left).
TEST_F(Cxml, FreeReleasesAnyDepthOfNesting) {
  xml_node *top = make(nullptr, "e");
  xml_node *n = top;
  for (int i = 0; i < 300000 && n != nullptr; ++i) {
    // Each new element becomes the parent of the next. The null log handle keeps 300000 creations
    // from filling g_lines.
    n = cxml_node_create(nullptr, n, "e", 1);
    // Attributes on every third level mix both kinds of entries, so the release has to free
    // attributes and go down into children on the same element.
    if (i % 3 == 0 && n != nullptr) cxml_node_addattribute(nullptr, n, "depth", "x");
  }
  ASSERT_NE(n, nullptr);
  cxml_node_destroy(nullptr, &top);
}

// ---- reading ------------------------------------------------------------------

TEST_F(Cxml, ReadsAConfigurationFile) {
  cxml_root_owner doc(cxml_root_new(log_));
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(cxml_read_file(log_, doc.get(), fixture("config.xml").c_str()), 1) << dump();
  // The stack holds the elements still open, so it must be empty after a complete document.
  EXPECT_EQ(stack_size(doc->stack), 0u);
  xml_node *root = doc->root;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(str(root->name), "configuration");
  EXPECT_EQ(root->data, nullptr);  // indentation adds no text

  xml_node *tmp = cxml_node_get(log_, root, "configuration", "global", "tmp_dir", nullptr);
  ASSERT_NE(tmp, nullptr);
  EXPECT_STREQ(cxml_node_getattribute(log_, tmp, "value"), "/var/tmp/");

  const char *urls[] = {"http://127.0.0.1/one.php", "http://127.0.0.1/two.php"};
  // The cursor is on the root, and the lookups inside the loop work on the children, so they do
  // not disturb it.
  cxml_node_iterate(log_, root);
  for (const char *url : urls) {
    xml_node *key = cxml_node_next(log_, root, "key");
    ASSERT_NE(key, nullptr);
    // The path starts with the name of the element it is given, so it begins with "key" and not
    // with the root's name.
    xml_node *parser = cxml_node_get(log_, key, "key", "parser", nullptr);
    ASSERT_NE(parser, nullptr);
    EXPECT_STREQ(cxml_node_getattribute(log_, parser, "url"), url);
  }
  EXPECT_EQ(cxml_node_next(log_, root, "key"), nullptr);
  EXPECT_TRUE(logged(CLOG_TRACE, "XML: xml_read_file(), done reading in file"));
}

TEST_F(Cxml, ReaderLogsEachElementAtTrace) {
  cxml_root_owner doc(cxml_root_new(log_));
  const std::string path = write_file("trace.xml", "<a x='1'>t</a>");
  // Drops what making the record may have logged, leaving the lines of the read alone.
  g_lines.clear();
  ASSERT_EQ(cxml_read_file(log_, doc.get(), path.c_str()), 1);
  // An element is made, named and given its attributes before it is attached to the tree. The text
  // "t" leaves no line of its own.
  const std::vector<std::string> want = {
      "5 XML: xml_read_file(), starting to parse " + path,
      "5 XML: xml_fn_start(), creating node for \"a\"",
      "5 XML: xml_new_node(), creating new node",
      "5 XML: xml_new_node(), malloc returned non null",
      "5 XML: xml_new_node(), returning new xml_node",
      "5 XML: xml_fn_start(), saving name to node name",
      "5 XML: xml_fn_start(), Checking for attachments",
      "5 XML: xml_node_addattribute(), creating attributes node",
      "5 XML: xml_node_addattribute(), Saving attribute name=\"x\" value=\"1\"",
      "5 XML: xml_fn_start(), Saving self to xml dom",
      "5 XML: xml_fn_start(), done creating node",
      "5 XML: end_fn(), going up a level in xml dom",
      "5 XML: xml_read_file(), done reading in file",
  };
  EXPECT_EQ(texts(), want);
}

TEST_F(Cxml, CharacterDataIsTrimmedAndJoinedPerChunk) {
  struct {
    const char *name;
    const char *xml;
    // Null and "" are different results here: an element with mere indentation keeps a null data
    // pointer and does not get an empty string.
    const char *want;  // null: the element gets no text
  } cases[] = {
      {"two lines, indented", "<a>line one\n      line two</a>", "line one line two"},
      {"CR LF line ends", "<a>one\r\n  two\r\n</a>", "one two"},
      {"predefined entity", "<a>a &amp; b</a>", "a  & b"},
      {"character reference", "<a>x&#65;y</a>", "x A y"},
      {"trailing blanks", "<a>  text \t\n</a>", "text "},
      {"tab then spaces", "<a>\t  </a>", "\t  "},
      {"indent of spaces", "<a>\n  <b/>\n  </a>", nullptr},
      {"indent of tabs", "<a>\n\t\t<b/>\n\t</a>", nullptr},
      {"line breaks only", "<a>\n\n\r\n<b/>\n</a>", nullptr},
      {"text around a child", "<a>head\n  <b/>  tail</a>", "head tail"},
      {"CDATA kept as chunks", "<a><![CDATA[ x<y ]]></a>", "x<y "},
  };
  // The leading spaces of a chunk go and one space joins it to the text before. For "a &amp; b"
  // the chunks are "a ", "&" and " b": "a " plus a space plus "&" plus a space plus "b" gives "a
  // & b", with two spaces before the "&".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cxml_root_owner doc(cxml_root_new(log_));
    ASSERT_EQ(read_xml_text(log_, doc.get(), c.xml), 1) << dump();
    ASSERT_NE(doc->root, nullptr);
    if (c.want == nullptr)
      EXPECT_EQ(doc->root->data, nullptr) << str(doc->root->data);
    else
      EXPECT_EQ(str(doc->root->data), c.want);
  }
}

TEST_F(Cxml, FileReadsAreCutEvery8192Bytes) {
  // 3 bytes of "<a>" then 10000 letters: the first read ends after 8189 of
  // them, so the reader joins the two chunks with one space. The Windows
  // build reads in 512-byte steps, and so cuts every 512 bytes.
#ifdef _WIN32
  constexpr size_t read_step = 512;
#else
  constexpr size_t read_step = 8192;
#endif
  const std::string text(10000, 'x');
  const std::string xml = "<a>" + text + "</a>\n";
  std::string path = write_file("long.xml", xml);
  std::string want;
  // Position i of the text is byte 3 + i of the file, so a space goes in where that byte starts a
  // new read. The first cut comes at i = 8189, because 3 + 8189 = 8192.
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && (3 + i) % read_step == 0) want += ' ';
    want += text[i];
  }
  // Checks the loop above against a result worked out by hand: 8189 and 1811 letters make the
  // 10000, and the next cut would lie past the end.
  if (read_step == 8192) {
    EXPECT_EQ(want, std::string(8189, 'x') + " " + std::string(1811, 'x'));
  }

  cxml_root_owner from_file(cxml_root_new(log_));
  ASSERT_EQ(cxml_read_file(log_, from_file.get(), path.c_str()), 1) << dump();
  EXPECT_EQ(str(from_file->root->data), want);
}

TEST_F(Cxml, ReadErrorsAreLoggedWithTheirReason) {
  std::string missing = dir_ + torvane_test::kSeparator + "missing.xml";
  std::string junk = write_file("junk.xml", "<a>\n<b>\n</a>\n");
  struct {
    const char *name;
    std::string path;
    // False passes a null record together with a file that reads well in another test, so the
    // missing record is the one reason to fail.
    bool with_doc;
    int level;
    std::string want;
  } cases[] = {
      {"empty file", fixture("empty.xml"), true, CLOG_FATAL,
       "XML: xml_read_file(), no element found: line 1"},
      {"wrong end tag", fixture("mismatched.xml"), true, CLOG_FATAL,
       "XML: xml_read_file(), mismatched tag: line 3"},
      {"wrong end tag, temp file", junk, true, CLOG_FATAL,
       "XML: xml_read_file(), mismatched tag: line 3"},
      {"missing file", missing, true, CLOG_FATAL,
       std::string("XML: xml_read_file():  ") + strerror(ENOENT)},
#ifdef _WIN32
      // The Windows runtime refuses to open a folder as a file at all.
      {"directory", dir_, true, CLOG_FATAL,
       std::string("XML: xml_read_file():  ") + strerror(EACCES)},
#else
      {"directory", dir_, true, CLOG_ERROR, "XML: xml_read_file(), fread error!"},
#endif
      {"no record", fixture("config.xml"), false, CLOG_ERROR,
       "XML: xml_read_file(), Did the file contain valid XML?"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    cxml_root_owner doc(c.with_doc ? cxml_root_new(log_) : nullptr);
    EXPECT_EQ(cxml_read_file(log_, doc.get(), c.path.c_str()), 0);
    EXPECT_TRUE(logged(c.level, c.want)) << dump();
  }

  g_lines.clear();
  // Both the record and the file name are null, and the message is about the file name.
  EXPECT_EQ(cxml_read_file(log_, nullptr, nullptr), 0);
  EXPECT_TRUE(logged(CLOG_ERROR, "XML: xml_read_file() no filename was given!"));
}

TEST_F(Cxml, FailedReadKeepsThePartialTreeForRelease) {
  cxml_root_owner doc(cxml_root_new(log_));
  ASSERT_EQ(read_xml_text(log_, doc.get(), "<a><b x='1'>text<c></b></a>"), 0);
  ASSERT_NE(doc->root, nullptr);
  // The end tag of "b" arrives while "c" is open, so parsing stops there and no element has been
  // taken off the stack.
  EXPECT_EQ(stack_size(doc->stack), 3u);  // a, b, c still open
  xml_node *c = cxml_node_get(log_, doc->root, "a", "b", "c", nullptr);
  ASSERT_NE(c, nullptr);

  g_lines.clear();
  // Taken out of its owner so that it can be destroyed by hand with the log handle. The release
  // lines can then be counted: one name each for a, b and c.
  xml_data *released = doc.release();
  cxml_root_destroy(log_, &released);
  EXPECT_EQ(released, nullptr);
  EXPECT_EQ(count(CLOG_TRACE, "XML: xml_node_free(), free the name"), 3u) << dump();
  EXPECT_TRUE(logged(CLOG_TRACE, "XML: done free'ing xml data"));
}

// The stack holds 128 open elements; one more must not corrupt the tree.
std::string nested(int depth, const std::string &inner = "") {
  // Each level has its own number, so nested(2, "x") gives <e0><e1>x</e1></e0> and a test can tell
  // which level it has reached.
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<e" + std::to_string(i) + ">";
  xml += inner;
  for (int i = depth - 1; i >= 0; --i) xml += "</e" + std::to_string(i) + ">";
  return xml;
}

TEST_F(Cxml, NestingDeeperThanTheStackFailsCleanly) {
  // With "top" around them the elements are 129 deep. "top" and e0 to e126 fill the 128 places,
  // and e127 is the one refused.
  const std::string deep = "<top>" + nested(128, "deep text") + "<after/></top>";
  {
    g_lines.clear();
    cxml_root_owner doc(cxml_root_new(log_));
    EXPECT_EQ(cxml_read_file(log_, doc.get(), write_file("deep.xml", deep).c_str()), 0);
    EXPECT_TRUE(logged(CLOG_ERROR,
                       "cxml_fn_start(): \"e127\" is nested deeper than 128 "
                       "elements, document refused"))
        << dump();
    // The 128 elements that fit are a whole chain; nothing after the refusal
    // was added (no text, no "after").
    xml_node *n = doc->root;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(str(n->name), "top");
    EXPECT_EQ(cxml_node_get(log_, n, "top", "after", nullptr), nullptr);
    for (int i = 0; i < 127; ++i) {
      std::string name = "e";
      name += std::to_string(i);
      // Exactly one child on each level shows that nothing was attached to a wrong parent after
      // the refusal.
      ASSERT_EQ(cxml_node_child_count(log_, n), 1u) << i;
      n = cxml_node_first_child(log_, n);
      ASSERT_EQ(str(n->name), name);
    }
    // n is now e126, the last element that fitted. The text stood inside e127, and it must not
    // land on the parent instead.
    EXPECT_EQ(cxml_node_child_count(log_, n), 0u);
    EXPECT_EQ(n->data, nullptr);
  }
}

TEST_F(Cxml, NestingOfExactly128Succeeds) {
  cxml_root_owner doc(cxml_root_new(log_));
  ASSERT_EQ(read_xml_text(log_, doc.get(), nested(128, "deep")), 1) << dump();
  xml_node *n = doc->root;
  // 127 steps lead from e0 down to e127. There is no outer element here, so the depth is exactly
  // 128.
  for (int i = 1; i < 128; ++i) n = cxml_node_first_child(log_, n);
  EXPECT_EQ(str(n->name), "e127");
  EXPECT_EQ(str(n->data), "deep");
}

TEST_F(Cxml, ARecordHoldsOneDocument) {
  cxml_root_owner doc(cxml_root_new(log_));
  ASSERT_EQ(read_xml_text(log_, doc.get(), "<a/>"), 1);
  xml_node *first = doc->root;
  // A second document is refused, and the tree of the first stays in place with the same root
  // pointer.
  EXPECT_EQ(read_xml_text(log_, doc.get(), "<b/>"), 0);
  EXPECT_EQ(doc->root, first);
  EXPECT_EQ(str(doc->root->name), "a");
}

// ---- writing --------------------------------------------------------------------

TEST_F(Cxml, WritesTheWorkedExampleByteForByte) {
  cxml_node_owner email(make(nullptr, "email"));
  xml_node *file = make(email.get(), "file");
  cxml_node_addattribute(log_, file, "name", "my report (2).txt");
  add_text(make(file, "tempname"), "/tmp/part1");
  // The inner call makes "headers" and the outer one puts "subject" below it.
  add_text(make(make(email.get(), "headers"), "subject"), "Hello there");
  make(email.get(), "empty");

  cstring_owner xml(cxml_node_tostring(nullptr, email.get(), 0));
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(str(xml.get()), torvane_test::read_file(fixture("worked_example.xml")));
  EXPECT_EQ(xml->buffer[xml->length], '\0');
  // Allocated once at its final size: the text, its terminator and the one
  // spare byte a string keeps (no growth by 64 spare bytes on the way).
  EXPECT_EQ(xml->capacity, xml->length + 2);
}

// Letters, digits, '.', '-' and '_' are kept and other bytes dropped. A '_' goes in front when the
// first byte of the input is neither a letter nor '_'. That is decided before dropping:
// "/tmp/part1" would clean to "tmppart1", but its '/' makes it "_tmppart1".
TEST_F(Cxml, CleansNamesToSafeCharacters) {
  struct {
    std::string in;
    const char *want;
  } cases[] = {
      {"email", "email"},
      {"_x", "_x"},
      {"1abc", "_1abc"},
      {"-x", "_-x"},
      {".x", "_.x"},
      {"a:b", "ab"},
      {"", "_"},
      {"my report (2).txt", "myreport2.txt"},
      {"/tmp/part1", "_tmppart1"},
      {"\xc3\xa9t\xc3\xa9", "_t"},
      {"say \"hi\"<>&", "sayhi"},
      {std::string("a\0b\n\x7f", 5), "ab"},
      {"Content-Type.v2_x", "Content-Type.v2_x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // Imported by size, because one of the inputs has a zero byte in the middle that must be
    // dropped without ending the name.
    cstring_owner in(cstring_import(c.in.data(), static_cast<int>(c.in.size())));
    cstring_owner out(cxml_node_tostring_clean_element(in.get()));
    EXPECT_EQ(str(out.get()), c.want);
  }
  EXPECT_EQ(cxml_node_tostring_clean_element(nullptr), nullptr);
  // A record without a buffer is treated like a null one, and not like the empty name, which gives
  // "_".
  cstring bufferless{nullptr, 0, 0, 0};
  EXPECT_EQ(cxml_node_tostring_clean_element(&bufferless), nullptr);
}

// A space, a control character, '&', '<' or a byte from DEL upward calls for the CDATA form. The
// scan ends at the first zero byte, so the space in "ab\0 c" is not seen, while the one in "a \0b"
// is.
TEST_F(Cxml, ChoosesPlainOrCdataFormByTheTextBytes) {
  struct {
    const char *name;
    std::string text;
    bool cdata;
  } cases[] = {
      {"path", "/tmp/part1", false},
      {"quote and gt", "a>b\"c'", false},
      {"lone brackets", "a]]b]", false},
      {"space", "a b", true},
      {"tab", "a\tb", true},
      {"line feed", "a\nb", true},
      {"ampersand", "a&b", true},
      {"less-than", "a<b", true},
      {"DEL", "a\x7f", true},
      {"UTF-8", "caf\xc3\xa9", true},
      {"zero byte decides before it", std::string("ab\0 c", 5), false},
      {"zero byte, space before it", std::string("a \0b", 4), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cxml_node_owner t(make(nullptr, "t"));
    add_text(t.get(), c.text);
    // Depth 1 indents the tag by two spaces, the text or the CDATA mark by four, and text inside
    // CDATA by six. The text itself is copied byte for byte in both forms.
    cstring_owner xml(cxml_node_tostring(nullptr, t.get(), 1));
    const std::string want = c.cdata
                                 ? "  <t>\n    <![CDATA[\n      " + c.text + "\n    ]]>\n  </t>\n"
                                 : "  <t>\n    " + c.text + "\n  </t>\n";
    EXPECT_EQ(str(xml.get()), want);
  }
}

TEST_F(Cxml, WritesEmptyElementsOnOneLine) {
  cxml_node_owner e(make(nullptr, "e"));
  cxml_node_addattribute(log_, e.get(), "n", "2");
  // Attribute values pass through the same cleaning as names: "2" comes out as "_2", "/a b/c" as
  // "_abc" and an empty value as "_".
  cxml_node_addattribute(log_, e.get(), "path", "/a b/c");
  cxml_node_addattribute(log_, e.get(), "empty", "");
  add_text(e.get(), "");  // text of length 0 counts as none
  cstring_owner xml(cxml_node_tostring(nullptr, e.get(), 0));
  EXPECT_EQ(str(xml.get()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<e empty=\"_\" n=\"_2\" path=\"_abc\" />\n");

  // An element that never got a name is written as "_", like an empty one.
  cxml_node_owner nameless(cxml_node_new(nullptr));
  // The depth sets the indentation, here 3 * 2 = 6 spaces. Only depth 0 puts the XML declaration
  // in front, so this output starts with the element.
  cstring_owner bare(cxml_node_tostring(nullptr, nameless.get(), 3));
  EXPECT_EQ(str(bare.get()), "      <_ />\n");
  EXPECT_EQ(cxml_node_tostring(nullptr, nullptr, 0), nullptr);
}

TEST_F(Cxml, WritesChildrenInNameOrderBeforeTheText) {
  cxml_node_owner top(make(nullptr, "top"));
  add_text(top.get(), "own");
  // The text of each child is its place in this list, so the three "file" entries must come out as
  // 1, 3, 5. "Zeta" leads because upper case letters sort before lower case ones in byte order.
  const char *names[] = {"subject", "file", "content-type", "file", "Zeta", "file"};
  int i = 0;
  for (const char *name : names) {
    xml_node *child = make(top.get(), name);
    add_text(child, std::to_string(i++));
  }
  // The parent's own text was added before any child but is written behind them.
  cstring_owner xml(cxml_node_tostring(nullptr, top.get(), 2));
  EXPECT_EQ(str(xml.get()),
            "    <top>\n"
            "      <Zeta>\n        4\n      </Zeta>\n"
            "      <content-type>\n        2\n      </content-type>\n"
            "      <file>\n        1\n      </file>\n"
            "      <file>\n        3\n      </file>\n"
            "      <file>\n        5\n      </file>\n"
            "      <subject>\n        0\n      </subject>\n"
            "      own\n"
            "    </top>\n");
}

// A document whose text does not fit the memory left: the writer must give
// no text at all rather than a short one that reads as a whole document.
// The tree is made in a child process, whose address space is then limited
// to what it holds plus less than the text needs (every "]]>" of the
// element's text grows to 15 bytes in the CDATA form).
TEST_F(Cxml, WriterOutOfMemoryGivesNoText) {
#ifdef TORVANE_NO_AS_LIMIT
  GTEST_SKIP() << TORVANE_NO_AS_LIMIT;
#else
  // Runs in the child process that EXPECT_EXIT starts, so the limit does not touch the other
  // tests. The exit code carries the result: 0 for no text, 1 for a short text, 2 for a whole one,
  // 3 if no limit could be set.
  auto run = [this](size_t headroom) {
    cxml_node_owner top(make(nullptr, "top"));
    make(top.get(), "first");
    std::string text;
    for (int i = 0; i < 1 << 20; ++i) text += "]]>";  // 3 MiB, 15 MiB when written
    add_text(make(top.get(), "second"), text);
    // Set after the tree is complete, so it is the writer that runs out of memory and not the
    // building.
    if (!torvane_test::limit_address_space(headroom)) _exit(3);
    cstring *xml = cxml_node_tostring(nullptr, top.get(), 0);
    if (xml == nullptr) _exit(0);
    // 2^20 marks of 15 bytes are 15 MiB, and the tags come on top. The length and the closing tag
    // together tell a whole text from a cut one.
    bool whole = xml->length > 15 * (1 << 20) &&
                 std::string_view(xml->buffer, xml->length).ends_with("</top>\n");
    _exit(whole ? 2 : 1);  // 1: a short text handed out as if it were whole
  };
  // 4 MiB of headroom is less than the 15 MiB of output, while the 256 MiB of the second run is
  // plenty.
  EXPECT_EXIT(run(4 << 20), ::testing::ExitedWithCode(0), "");
  // The same tree with room enough is written whole: the limit is what failed.
  EXPECT_EXIT(run(256 << 20), ::testing::ExitedWithCode(2), "");
#endif
}

TEST_F(Cxml, WritesEachCleanedAttributeNameOnce) {
  cxml_node_owner e(make(nullptr, "e"));
  // Stored order is byte order: "a b" < "a:b" < "ab" < "ab" (second) < "z";
  // the first three all come out as "ab".
  cxml_node_addattribute(log_, e.get(), "ab", "first");
  cxml_node_addattribute(log_, e.get(), "z", "last");
  cxml_node_addattribute(log_, e.get(), "ab", "second");
  cxml_node_addattribute(log_, e.get(), "a:b", "colon");
  cxml_node_addattribute(log_, e.get(), "a b", "space");
  cstring_owner xml(cxml_node_tostring(nullptr, e.get(), 1));
  // The value belongs to the first name in stored order. "a b" was added last but sorts first, so
  // "space" is written and the other three values are left out.
  EXPECT_EQ(str(xml.get()), "  <e ab=\"space\" z=\"last\" />\n");

  // What is written is well-formed.
  cstring_owner doc(cxml_node_tostring(nullptr, e.get(), 0));
  EXPECT_TRUE(expat_text(str(doc.get()), "e").well_formed);
}

TEST_F(Cxml, TextWithCdataEndReadsBackUnchanged) {
  const std::string cases[] = {
      "]]>",   "a]]>b", "x]]><evil attr='1'/><![CDATA[y", "]]>]]>",
      "]]]>>", "]]]]>", std::string("nul\0]]>", 7),       "end]]",
  };
  // A "]]>" is split over two CDATA sections: the first ends behind "]]" and the next begins with
  // ">". Unsplit, the third text would close its section early, and its <evil> would be read as an
  // element instead of text.
  for (const auto &text : cases) {
    SCOPED_TRACE(text);
    cxml_node_owner email(make(nullptr, "email"));
    xml_node *subject = make(make(email.get(), "headers"), "subject");
    add_text(subject, text);
    make(email.get(), "parser_version");
    cstring_owner xml(cxml_node_tostring(nullptr, email.get(), 0));
    std::string out = str(xml.get());
    // This "]]>" stands behind a zero byte and is still expected to be split, so the search for it
    // must cover the full length and not stop where the scan for the plain form does.
    if (text.find('\0') != std::string::npos) {
      // A zero byte cannot be in XML at all; check the split alone.
      EXPECT_NE(out.find("nul" + std::string(1, '\0') + "]]]]><![CDATA[>"), std::string::npos);
      continue;
    }
    expat_result back = expat_text(out, "subject");
    ASSERT_TRUE(back.well_formed) << out;
    if (text.find("]]>") == std::string::npos) {
      // "subject" is at depth 2, so its text is indented by six spaces and its end tag by four.
      // Expat returns this white space along with the text.
      EXPECT_EQ(back.text, "\n      " + text + "\n    ");  // plain form
      continue;
    }
    // The white space outside the CDATA section counts as text as well. The first line break and
    // six spaces come before the section, the next with eight lie inside it, and the last two lead
    // to the end tag.
    EXPECT_EQ(back.text, "\n      \n        " + text + "\n      \n    ") << out;
  }
}

TEST_F(Cxml, WrittenTreeReadsBack) {
  cxml_node_owner email(make(nullptr, "email"));
  xml_node *file = make(email.get(), "file");
  // Chosen so that cleaning leaves it unchanged; a value with spaces or a leading digit would not
  // read back the same.
  cxml_node_addattribute(log_, file, "name", "report.txt");
  add_text(make(file, "tempname"), "/tmp/torvmime_ab12CD");
  // Holds a space, '&' and '<', so it is written as CDATA, while the path above takes the plain
  // form. The two forms are both read back.
  add_text(make(make(email.get(), "headers"), "subject"), "Re: a & b <c>");
  cstring_owner xml(cxml_node_tostring(nullptr, email.get(), 0));

  cxml_root_owner doc(cxml_root_new(log_));
  ASSERT_EQ(read_xml_text(log_, doc.get(), xml->buffer), 1) << str(xml.get());
  xml_node *subject = cxml_node_get(log_, doc->root, "email", "headers", "subject", nullptr);
  ASSERT_NE(subject, nullptr);
  // The indentation that the writer adds around a text is removed by the trimming of the reader,
  // so the original text returns without it.
  EXPECT_EQ(str(subject->data), "Re: a & b <c>");
  xml_node *temp = cxml_node_get(log_, doc->root, "email", "file", "tempname", nullptr);
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(str(temp->data), "/tmp/torvmime_ab12CD");
  EXPECT_STREQ(cxml_node_getattribute(
                   log_, cxml_node_get(log_, doc->root, "email", "file", nullptr), "name"),
               "report.txt");
}

}  // namespace
