// Tests of the MIME parser when an element cannot be attached: the parent's
// children map is given a node allocator with a budget, so that attaching
// fails at a chosen point exactly as it does when memory runs out. The
// parser must then report the failure it has for exhausted memory, leave no
// element missing from the document unnoticed and no part file on disk (the
// sanitizer build also sees any element that leaked).

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mime/cmime_internal.h"
#include "support/cfile.h"
#include "support/cstring.h"
#include "support/dict.h"
#include "support/raii.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

using std::string;
using torvane_test::TempDir;
using torvane_test::write_file;

// Nodes the budgeted map may still obtain.
struct budget {
  int left;
};

dnode *budget_alloc(void *context) {
  auto *b = static_cast<budget *>(context);
  if (b->left <= 0) return nullptr;
  --b->left;
  return static_cast<dnode *>(malloc(sizeof(dnode)));
}

void budget_free(dnode *node, void *) { free(node); }

void free_tree(xml_node *n) { cxml_node_free(nullptr, n); }

int by_name(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// An element whose children map (ordered by name, duplicates kept, as the
// tree makes them) takes only `b->left` more children.
xml_node *budgeted_element(const char *name, budget *b) {
  xml_node *n = cxml_node_create(nullptr, nullptr, name, static_cast<int>(strlen(name)));
  if (n == nullptr) return nullptr;
  n->subs = dict_create(UINT32_MAX, by_name);
  if (n->subs == nullptr) return n;
  dict_allow_dupes(n->subs);
  dict_set_allocator(n->subs, budget_alloc, budget_free, b);
  return n;
}

uint32_t children(const xml_node *n) { return n->subs != nullptr ? dict_count(n->subs) : 0; }

class CmimeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tmpl_ = cstring_import(dir_.file("torvmime_XXXXXX").c_str(),
                           static_cast<int>(dir_.file("torvmime_XXXXXX").size()));
    ASSERT_NE(tmpl_, nullptr);
  }
  void TearDown() override { cstring_free(tmpl_); }

  // The stored message `bytes`, opened for reading.
  cfile *open_message(const string &bytes) {
    write_file(dir_.file("message"), bytes);
    return cfile_open(dir_.file("message").c_str(), O_RDONLY);
  }

  // Part files left in the directory (everything but the message).
  size_t part_files() const { return dir_.count() - 1; }

  TempDir dir_{"cmime_memory"};
  cstring *tmpl_ = nullptr;
};

TEST_F(CmimeMemory, FieldThatCannotBeAttachedFailsTheHeaderLine) {
  budget b{1};  // the first field fits, the second does not
  torvane::owned<xml_node, free_tree> headers(budgeted_element("headers", &b));
  ASSERT_NE(headers.get(), nullptr);
  torvane::owned<cstring, cstring_free> first(cstring_import("From: a\r\n", 9));
  torvane::owned<cstring, cstring_free> second(cstring_import("To: b\r\n", 7));
  xml_node *target = cmime_parse_822(nullptr, headers.get(), first.get(), nullptr);
  ASSERT_NE(target, nullptr);
  EXPECT_NE(target, CMIME_HEADER_FAILED);
  EXPECT_EQ(cmime_parse_822(nullptr, headers.get(), second.get(), target), CMIME_HEADER_FAILED);
  EXPECT_EQ(children(headers.get()), 1u);
  EXPECT_NE(cxml_node_get(nullptr, headers.get(), "headers", "from", nullptr), nullptr);
}

TEST_F(CmimeMemory, ParameterThatCannotBeAttachedIsReported) {
  budget b{0};
  torvane::owned<xml_node, free_tree> ct(budgeted_element("content-type", &b));
  ASSERT_NE(ct.get(), nullptr);
  cxml_node_adddata(nullptr, ct.get(), "text/plain; charset=UTF-8", 25);
  torvane::owned<cstring, cstring_free> lowered(cstring_strlower(cstring_strdup(ct->data)));
  EXPECT_EQ(cmime_header_parse_ct(nullptr, lowered.get(), ct.get(), "charset"), -1);
  EXPECT_EQ(children(ct.get()), 0u);
  // An absent parameter adds nothing and is no failure.
  EXPECT_EQ(cmime_header_parse_ct(nullptr, lowered.get(), ct.get(), "boundary"), 0);
}

// A body that makes a `sub` under the budgeted node, for each maker.
TEST_F(CmimeMemory, SubThatCannotBeAttachedFailsTheParse) {
  const string uu_file = "#86)C\r\n`\r\nend\r\n";  // after its begin line
  const string tnef_stream = string("\x78\x9f\x3e\x22\x01\x00", 6);
  struct Case {
    const char *name;
    string bytes;
    int (*run)(cfile **file, const cstring *tmpl, xml_node *node);
  } cases[] = {
      {
          "uuencoded file",
          uu_file,
          [](cfile **file, const cstring *tmpl, xml_node *node) {
            torvane::owned<cstring, cstring_free> name(cstring_import("a.txt", 5));
            return cmime_parse_uu(nullptr, file, tmpl, name.get(), node, nullptr);
          },
      },
      {
          "TNEF stream",
          tnef_stream,
          [](cfile **file, const cstring *tmpl, xml_node *node) {
            return cmime_parse_tnef(nullptr, file, tmpl, node);
          },
      },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    budget b{0};
    torvane::owned<xml_node, free_tree> node(budgeted_element("email", &b));
    ASSERT_NE(node.get(), nullptr);
    cfile *f = open_message(c.bytes);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(c.run(&f, tmpl_, node.get()), CMIME_FAILED);
    cfile_close(&f);
    cfile_free(&f);
    EXPECT_EQ(children(node.get()), 0u);
    EXPECT_EQ(part_files(), 0u);
  }
}

TEST_F(CmimeMemory, PartThatCannotBeAttachedFailsTheMultipart) {
  budget b{1};  // the node's own headers fit, the part's sub does not
  torvane::owned<xml_node, free_tree> email(budgeted_element("email", &b));
  ASSERT_NE(email.get(), nullptr);
  cfile *f = open_message(
      "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n"
      "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello\r\n--XYZ--\r\n");
  ASSERT_NE(f, nullptr);
  xml_node *headers = cmime_header_parse(nullptr, &f, nullptr);
  ASSERT_NE(headers, nullptr);
  ASSERT_EQ(cxml_node_addnode(nullptr, email.get(), headers), 1);
  EXPECT_EQ(cmime_body_parse(nullptr, &f, tmpl_, email.get(), "email", 0), CMIME_FAILED);
  cfile_close(&f);
  cfile_free(&f);
  EXPECT_EQ(children(email.get()), 1u);  // only the headers
  EXPECT_EQ(part_files(), 0u);
}

}  // namespace
