// Tests of the MIME parser when an element cannot be made: the XML tree asks
// an admission before every element allocation, and the budget below
// refuses it at a chosen point exactly as exhausted memory does. (Attaching
// an element allocates nothing and cannot fail, so the allocation is where
// memory runs out.) The parser must then report the failure it has for
// exhausted memory, leave no element missing from the document unnoticed
// and no part file on disk (the sanitizer build also sees any element that
// leaked).

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "mime/cmime_internal.h"
#include "support/cfile.h"
#include "support/cstring.h"
#include "support/raii.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

using std::string;
using torvane_test::TempDir;
using torvane_test::write_file;

// Allocations still admitted: of elements called `only`, or of all elements
// and attributes when `only` is null. Others are always admitted.
struct budget {
  int left;
  const char *only;
};

bool admit(const char *name, size_t length, void *context) {
  auto *b = static_cast<budget *>(context);
  if (b->only != nullptr &&
      (name == nullptr || strlen(b->only) != length || memcmp(b->only, name, length) != 0))
    return true;
  if (b->left <= 0) return false;
  --b->left;
  return true;
}

// The budget applies to the tree while the scope lasts.
class budget_scope {
 public:
  explicit budget_scope(budget *b) : admission_{admit, b} {
    cxml_set_admission(nullptr, &admission_);
  }
  ~budget_scope() { cxml_set_admission(nullptr, nullptr); }
  budget_scope(const budget_scope &) = delete;
  budget_scope &operator=(const budget_scope &) = delete;

 private:
  cxml_admission admission_;
};

xml_node *element(const char *name) {
  return cxml_node_create(nullptr, nullptr, name, static_cast<int>(strlen(name)));
}

uint32_t children(const xml_node *n) { return cxml_node_child_count(nullptr, n); }

class CmimeMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    tmpl_ = spool_open(nullptr, dir_.file("").c_str());
    ASSERT_NE(tmpl_, nullptr);
  }
  void TearDown() override { spool_destroy(&tmpl_); }

  // The stored message `bytes`, opened for reading.
  cfile *open_message(const string &bytes) {
    write_file(dir_.file("message"), bytes);
    return cfile_open(dir_.file("message").c_str(), O_RDONLY);
  }

  // Part files left in the directory (everything but the message).
  size_t part_files() const { return dir_.count() - 1; }

  TempDir dir_{"cmime_memory"};
  spool *tmpl_ = nullptr;
};

TEST_F(CmimeMemory, FieldThatCannotBeMadeFailsTheHeaderLine) {
  cxml_node_owner headers(element("headers"));
  ASSERT_NE(headers.get(), nullptr);
  cstring_owner first(cstring_import("From: a\r\n", 9));
  cstring_owner second(cstring_import("To: b\r\n", 7));
  budget b{1, nullptr};  // the first field fits, the second does not
  budget_scope scope(&b);
  uint32_t fields = 0;
  xml_node *target = cmime_parse_822(nullptr, headers.get(), first.get(), nullptr, &fields);
  ASSERT_NE(target, nullptr);
  EXPECT_NE(target, CMIME_HEADER_FAILED);
  EXPECT_EQ(cmime_parse_822(nullptr, headers.get(), second.get(), target, &fields),
            CMIME_HEADER_FAILED);
  EXPECT_EQ(fields, 1u);
  EXPECT_EQ(children(headers.get()), 1u);
  EXPECT_NE(cxml_node_get(nullptr, headers.get(), "headers", "from", nullptr), nullptr);
}

TEST_F(CmimeMemory, ParameterThatCannotBeMadeIsReported) {
  cxml_node_owner ct(element("content-type"));
  ASSERT_NE(ct.get(), nullptr);
  cxml_node_adddata(nullptr, ct.get(), "text/plain; charset=UTF-8", 25);
  cstring_owner lowered(cstring_strlower(cstring_strdup(ct->data)));
  budget b{0, nullptr};
  budget_scope scope(&b);
  EXPECT_EQ(cmime_header_parse_ct(lowered.get(), ct.get(), "charset"), -1);
  EXPECT_EQ(children(ct.get()), 0u);
  // An absent parameter adds nothing and is no failure.
  EXPECT_EQ(cmime_header_parse_ct(lowered.get(), ct.get(), "boundary"), 0);
}

// A body that makes a `sub` under the node, for each maker.
TEST_F(CmimeMemory, SubThatCannotBeMadeFailsTheParse) {
  const string uu_file = "#86)C\r\n`\r\nend\r\n";  // after its begin line
  const string tnef_stream = string("\x78\x9f\x3e\x22\x01\x00", 6);
  struct Case {
    const char *name;
    string bytes;
    int (*run)(cmime_parse_context *ctx, cfile **file, xml_node *node);
  } cases[] = {
      {
          "uuencoded file",
          uu_file,
          [](cmime_parse_context *ctx, cfile **file, xml_node *node) {
            cstring_owner name(cstring_import("a.txt", 5));
            return cmime_parse_uu(ctx, file, name.get(), node, nullptr);
          },
      },
      {
          "TNEF stream",
          tnef_stream,
          [](cmime_parse_context *ctx, cfile **file, xml_node *node) {
            return cmime_parse_tnef(ctx, file, node);
          },
      },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cxml_node_owner node(element("email"));
    ASSERT_NE(node.get(), nullptr);
    cfile *f = open_message(c.bytes);
    ASSERT_NE(f, nullptr);
    budget b{0, "sub"};
    {
      budget_scope scope(&b);
      spool_parts made;
      cmime_parse_context ctx{nullptr, tmpl_, nullptr, &made, 0};
      EXPECT_EQ(c.run(&ctx, &f, node.get()), CMIME_FAILED);
    }
    cfile_destroy(&f);
    EXPECT_EQ(children(node.get()), 0u);
    EXPECT_EQ(part_files(), 0u);
  }
}

TEST_F(CmimeMemory, PartThatCannotBeMadeFailsTheMultipart) {
  cxml_node_owner email(element("email"));
  ASSERT_NE(email.get(), nullptr);
  cfile *f = open_message(
      "Content-Type: multipart/mixed; boundary=XYZ\r\n\r\n"
      "--XYZ\r\nContent-Type: text/plain\r\n\r\nHello\r\n--XYZ--\r\n");
  ASSERT_NE(f, nullptr);
  cmime_headers headers = cmime_header_parse(nullptr, &f);
  ASSERT_NE(headers.element, nullptr);
  ASSERT_EQ(cxml_node_addnode(nullptr, email.get(), headers.element), 1);
  const cmime_part message{email.get(), headers, nullptr, 0};
  budget b{0, "sub"};  // the part's headers are made, its sub is not
  {
    budget_scope scope(&b);
    spool_parts made;
    cmime_parse_context ctx{nullptr, tmpl_, nullptr, &made, 0};
    EXPECT_EQ(cmime_body_parse(&ctx, &f, &message), CMIME_FAILED);
  }
  cfile_destroy(&f);
  EXPECT_EQ(children(email.get()), 1u);  // only the headers
  EXPECT_EQ(part_files(), 0u);
}

}  // namespace
