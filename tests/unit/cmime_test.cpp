// Tests of the MIME parser: header blocks, multipart bodies, the three body
// decoders and uuencode, each against real message files in a temporary
// directory. Streaming decoders are also fed with their tricky bytes moved
// across every place where the line reader can split a line (the 8192-byte
// buffer fills and the reader's pieces), and the part-file limit is tested
// at its exact boundary for each decoder's own rule.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <malloc.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mime/cmime_internal.h"
#include "support/cfile.h"
#include "support/cstring.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

using std::string;
using std::vector;

// ---- files ---------------------------------------------------------------

using torvane_test::dir_entries;
using torvane_test::read_file;
using torvane_test::TempDir;
using torvane_test::write_file;

cstring_owner make_cstring(const string &s) {
  return cstring_owner(cstring_import(s.data(), static_cast<int>(s.size())));
}

// A missing node and a node without data both read as empty text, so a wrong tree shows up as a
// failed comparison and not as a crash. A test that must tell the two apart checks the pointer or
// uses render().
string text_of(const xml_node *n) {
  if (n == nullptr || n->data == nullptr) return "";
  return string(n->data->buffer, static_cast<size_t>(n->data->length));
}

// Returns "(none)" for a missing attribute, which keeps it distinct from one that is present but
// empty and can be compared directly in EXPECT_EQ.
string attr(xml_node *n, const char *name) {
  const char *v = cxml_node_getattribute(nullptr, n, name);
  return v != nullptr ? v : "(none)";
}

// Collects the matches up front because the caller does not hold the position of the walk:
// cxml_node_iterate starts it over and cxml_node_next moves it on. With the vector filled, a test
// can look into the found nodes, or walk the same parent again for another name, without
// disturbing a walk in progress.
vector<xml_node *> children(xml_node *n, const char *name) {
  vector<xml_node *> out;
  cxml_node_iterate(nullptr, n);
  while (xml_node *c = cxml_node_next(nullptr, n, name)) out.push_back(c);
  return out;
}

// Compact rendering of a tree: name[attributes]"text"{children}, children
// and attributes in name order, as the writer would order them.
string render(xml_node *n) {
  string out(n->name->buffer, static_cast<size_t>(n->name->length));
  if (const xml_attribute *a = cxml_node_first_attribute(nullptr, n)) {
    out += "[";
    for (bool first = true; a != nullptr; a = cxml_attribute_next(nullptr, a), first = false) {
      if (!first) out += ",";
      out += cxml_attribute_name(nullptr, a);
      out += "=";
      out += cxml_attribute_value(nullptr, a);
    }
    out += "]";
  }
  if (n->data != nullptr) out += "\"" + text_of(n) + "\"";
  if (xml_node *c = cxml_node_first_child(nullptr, n)) {
    out += "{";
    for (bool first = true; c != nullptr; c = cxml_node_next_child(nullptr, c), first = false) {
      if (!first) out += ",";
      out += render(c);
    }
    out += "}";
  }
  return out;
}

// The concatenated part files of a `file` element, in tempname order.
string body_of(xml_node *file) {
  // The part files are read from disk at the time of the call, so the parsed object that owns the
  // temporary directory must still be alive.
  string all;
  for (xml_node *t : children(file, "tempname")) all += read_file(text_of(t));
  return all;
}

// Sizes in tempname order, kept apart and not summed, so that the limit tests can tell where a
// split fell. {0} means one empty part file, which differs from an empty vector, meaning no part
// file at all.
vector<size_t> part_sizes(xml_node *file) {
  vector<size_t> sizes;
  for (xml_node *t : children(file, "tempname")) sizes.push_back(read_file(text_of(t)).size());
  return sizes;
}

// One message file parsed in a temporary directory.
struct parsed {
  TempDir dir;
  cxml_node_owner email;
  string next_line;  // what the caller would read after the parse

  cmime_outcome outcome{};
  spool_parts made;  // the part files as the parse listed them

  explicit parsed(const string &message, int32_t max_parts = 0) {
    string path = dir.file("message");
    write_file(path, message);
    cfile *f = cfile_open(path.c_str(), O_RDONLY);
    EXPECT_NE(f, nullptr);
    spool_owner tmpl = make_spool(dir.file(""));
    email.reset(cmime_message_parse(nullptr, &f, tmpl.get(), max_parts, nullptr, &outcome, &made));
    cfile_destroy(&f);
  }
  xml_node *get(const char *a, const char *b = nullptr, const char *c = nullptr,
                const char *d = nullptr) {
    return cxml_node_get(nullptr, email.get(), "email", a, b, c, d, nullptr);
  }
  size_t part_files() const { return dir.count() - 1; }
};

// ---- header blocks -----------------------------------------------------------

struct header_case {
  const char *name;
  string block;         // the header lines, as they stand in the file
  string want_headers;  // render() of the `headers` element
  string want_next;     // the first line left for the body ("" for end of file)
};

// The content-type element that a block without such a field receives. Because map order is
// alphabetical, it stands before subject and x-a in the expected strings but after
// content-disposition and content-transfer-encoding.
const char *const unknown = "content-type[case=z]\"unknown\"";

// Rows for the field, folding, classification and parameter rules. A field needs a blank or tab
// after its colon: "Subject:Hello" makes no subject element, and the fold that follows has no
// field to join, so its text " more" lands on the headers element itself.
vector<header_case> header_cases() {
  // A std::string copy, because two character literals or pointers cannot be joined with +.
  string u = unknown;
  // The case letter is searched for in the whole value, parameters included:
  // "application/octet-stream; name=text/plain.txt" gets b, the letter of text/plain. Only the
  // first content-type of a block is classified and searched for parameters, so in the two-field
  // row the second has neither case nor charset. A fold made of blanks alone still adds its one
  // space ("a" becomes "a ") and then ends the block, leaving "X-Test: 1" for the body.
  return {
      {"plain field", "Subject: Hello\r\n\r\n", "headers{" + u + ",subject\"Hello\"}", ""},
      {"upper case and tab", "SUBJECT:\tHello\r\n\r\n", "headers{" + u + ",subject\"Hello\"}", ""},
      {"no separator then fold", "Subject:Hello\r\n\tmore\r\n\r\n", "headers\" more\"{" + u + "}",
       ""},
      {"fold run is one space", "Subject: a\r\n\t\t b\r\n\r\n", "headers{" + u + ",subject\"a b\"}",
       ""},
      {"blank fold ends block", "Subject: a\r\n  \r\nX-Test: 1\r\n",
       "headers{" + u + ",subject\"a \"}", "X-Test: 1\r\n"},
      {"leading fold ends block", " x\r\nSubject: a\r\n", "headers{" + u + "}", "Subject: a\r\n"},
      {"empty value", "Subject: \r\n\r\n", "headers{" + u + ",subject\"\"}", ""},
      {"space before colon", "Subject : x\r\n\r\n", "headers{" + u + ",subject \"x\"}", ""},
      {"colon then CR LF", "Subject:\r\n\r\n", "headers{" + u + "}", ""},
      {"last line without CR LF", "Subject: abc", "headers{" + u + ",subject\"abc\"}", ""},
      {"content-type in capitals", "Content-Type: TEXT/PLAIN; CHARSET=US-ASCII\r\n\r\n",
       "headers{content-type[case=b]\"TEXT/PLAIN; CHARSET=US-ASCII\"{charset\"US-ASCII\"}}", ""},
      {"no semicolon no parameter", "Content-Type: text/plain charset=utf-8\r\n\r\n",
       "headers{content-type[case=b]\"text/plain charset=utf-8\"}", ""},
      {"case found in a parameter",
       "Content-Type: application/octet-stream; name=text/plain.txt\r\n\r\n",
       "headers{content-type[case=b]\"application/octet-stream; "
       "name=text/plain.txt\"{name\"text/plain.txt\"}}",
       ""},
      {"inline wins by substring", "Content-Disposition: attachment; filename=inline.png\r\n\r\n",
       "headers{content-disposition[inline=true]\"attachment; "
       "filename=inline.png\"{filename\"inline.png\"}," +
           u + "}",
       ""},
      {"quoted boundary with blanks", "Content-Type: multipart/mixed; boundary = \"a b\"\r\n\r\n",
       "headers{content-type[case=a]\"multipart/mixed; boundary = \"a b\"\"{boundary\"a b\"}}", ""},
      {"boundary ends at semicolon", "Content-Type: multipart/mixed; boundary=abc;x=y\r\n\r\n",
       "headers{content-type[case=a]\"multipart/mixed; boundary=abc;x=y\"{boundary\"abc\"}}", ""},
      {"second content-type plain",
       "Content-Type: text/html\r\nContent-Type: text/plain; charset=x\r\n\r\n",
       "headers{content-type[case=c]\"text/html\",content-type\"text/plain; charset=x\"}", ""},
      {"folded parameter", "Content-Type: multipart/mixed;\r\n\tboundary=q\r\n\r\n",
       "headers{content-type[case=a]\"multipart/mixed; boundary=q\"{boundary\"q\"}}", ""},
      {"no content-type", "X-A: 1\r\n\r\nbody\r\n", "headers{" + u + ",x-a\"1\"}", "body\r\n"},
      {"two fields of one name", "Received: a\r\nReceived: b\r\n\r\n",
       "headers{" + u + ",received\"a\",received\"b\"}", ""},
      {"transfer encodings", "Content-Transfer-Encoding: Quoted-Printable\r\n\r\n",
       "headers{content-transfer-encoding[case=d]\"Quoted-Printable\"," + u + "}", ""},
      {"unknown encoding", "Content-Transfer-Encoding: x-gzip\r\n\r\n",
       "headers{content-transfer-encoding[case=z]\"x-gzip\"," + u + "}", ""},
      {"disposition size and kind", "Content-Disposition: form-data; size=12\r\n\r\n",
       "headers{content-disposition[form-data=true]\"form-data; size=12\"{size\"12\"}," + u + "}",
       ""},
      {"tnef slash required", "Content-Type: application/vnd.ms-tnef\r\n\r\n",
       "headers{content-type[case=z]\"application/vnd.ms-tnef\"}", ""},
      {"tnef", "Content-Type: application/ms-tnef\r\n\r\n",
       "headers{content-type[case=g]\"application/ms-tnef\"}", ""},
      {"empty block", "\r\nbody\r\n", "headers{" + u + "}", "body\r\n"},
      {"empty file", "", "headers{" + u + "}", ""},
  };
}

TEST(CmimeHeader, Table) {
  for (const header_case &c : header_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("m"), c.block);
    cfile *f = cfile_open(dir.file("m").c_str(), O_RDONLY);
    ASSERT_NE(f, nullptr);
    cxml_node_owner headers(cmime_header_parse(nullptr, &f).element);
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(render(headers.get()), c.want_headers);
    cstring_owner line(cstring_new(0));
    cstring *got = cfile_getline_buffer(&f, "\r\n", line.get());
    EXPECT_EQ(got != nullptr ? string(got->buffer, static_cast<size_t>(got->length)) : "",
              c.want_next);
    cfile_destroy(&f);
  }
}

// The header parse gives the body parser the kind and the encoding as
// values and shows them to the receiver as `case` letters; both must agree
// for every rule.
cmime_headers headers_of(TempDir &dir, const string &block) {
  write_file(dir.file("h"), block);
  cfile *f = cfile_open(dir.file("h").c_str(), O_RDONLY);
  if (f == nullptr) return {};
  cmime_headers h = cmime_header_parse(nullptr, &f);
  cfile_destroy(&f);
  return h;
}

TEST(CmimeHeader, CaseCodes) {
  struct type_case {
    const char *value;
    cmime_kind kind;
    const char *want;
  };
  const type_case types[] = {
      {"Multipart/Alternative", cmime_kind::multipart, "a"},
      {"text/plain", cmime_kind::text_plain, "b"},
      {"text/html", cmime_kind::text_html, "c"},
      {"text/enriched", cmime_kind::text, "d"},
      {"message/rfc822", cmime_kind::message, "e"},
      {"application/octet-stream", cmime_kind::octet_stream, "f"},
      {"application/ms-tnef", cmime_kind::tnef, "g"},
      {"image/png", cmime_kind::other, "z"},
      {"text/html; x=multipart/y", cmime_kind::multipart, "a"},  // rule order, not position
  };
  TempDir dir;
  for (const type_case &c : types) {
    SCOPED_TRACE(c.value);
    cmime_headers h = headers_of(dir, string("Content-Type: ") + c.value + "\r\n\r\n");
    cxml_node_owner element(h.element);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.encoding, cmime_encoding::none);
    EXPECT_EQ(
        attr(cxml_node_get(nullptr, element.get(), "headers", "content-type", nullptr), "case"),
        c.want);
  }
  struct encoding_case {
    const char *value;
    cmime_encoding encoding;
    const char *want;
  };
  const encoding_case encodings[] = {{"BASE64", cmime_encoding::base64, "a"},
                                     {"7bit", cmime_encoding::seven_bit, "b"},
                                     {"8bit", cmime_encoding::eight_bit, "c"},
                                     {"quoted-printable", cmime_encoding::quoted_printable, "d"},
                                     {"x-uuencode", cmime_encoding::uuencode, "e"},
                                     {"binary", cmime_encoding::other, "z"}};
  for (const encoding_case &c : encodings) {
    SCOPED_TRACE(c.value);
    cmime_headers h = headers_of(dir, string("Content-Transfer-Encoding: ") + c.value + "\r\n\r\n");
    cxml_node_owner element(h.element);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(h.encoding, c.encoding);
    EXPECT_EQ(h.kind, cmime_kind::other);  // no content-type: "unknown", case z
    EXPECT_EQ(
        attr(cxml_node_get(nullptr, element.get(), "headers", "content-transfer-encoding", nullptr),
             "case"),
        c.want);
  }
}

// The parameters the body parser uses are handed out with the block.
TEST(CmimeHeader, ParametersTheBodyUsesAreHandedOut) {
  TempDir dir;
  cmime_headers h = headers_of(dir,
                               "Content-Type: multipart/mixed; boundary=\"B\"; name=n.txt\r\n"
                               "Content-Disposition: attachment; filename=f.txt\r\n\r\n");
  cxml_node_owner element(h.element);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(text_of(h.boundary), "B");
  EXPECT_EQ(text_of(h.type_name), "n.txt");
  EXPECT_EQ(text_of(h.filename), "f.txt");
  EXPECT_EQ(h.boundary,
            cxml_node_get(nullptr, element.get(), "headers", "content-type", "boundary", nullptr));
  cmime_headers none = headers_of(dir, "Content-Type: text/plain\r\n\r\n");
  cxml_node_owner none_element(none.element);
  EXPECT_EQ(none.boundary, nullptr);
  EXPECT_EQ(none.type_name, nullptr);
  EXPECT_EQ(none.filename, nullptr);
}

TEST(CmimeHeader, ParseLineContracts) {
  uint32_t fields = 0;
  EXPECT_EQ(cmime_parse_822(nullptr, nullptr, nullptr, nullptr, &fields), nullptr);
  cxml_node_owner headers(cxml_node_create(nullptr, nullptr, "headers", 7));
  cstring_owner line = make_cstring("Name: v\r\n");
  EXPECT_EQ(cmime_parse_822(nullptr, headers.get(), nullptr, nullptr, &fields), nullptr);
  EXPECT_EQ(cmime_parse_822(nullptr, headers.get(), line.get(), nullptr, nullptr), nullptr);
  EXPECT_EQ(fields, 0u);
  xml_node *target = cmime_parse_822(nullptr, headers.get(), line.get(), nullptr, &fields);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(string(target->name->buffer, static_cast<size_t>(target->name->length)), "name");
  EXPECT_EQ(string(line->buffer, 4), "name");  // lower-cased in the line itself
  cstring_owner colon_first = make_cstring(": v\r\n");
  xml_node *empty_name =
      cmime_parse_822(nullptr, headers.get(), colon_first.get(), nullptr, &fields);
  ASSERT_NE(empty_name, nullptr);
  EXPECT_EQ(empty_name->name->length, 0);
  EXPECT_EQ(text_of(empty_name), "v");
  EXPECT_EQ(fields, 2u);
  EXPECT_EQ(cmime_header_parse(nullptr, nullptr).element, nullptr);
}

// Past the cap a field line makes no element and its folded lines go with
// it, except for the first field of each name something reads: those are
// stored wherever they come, so the body is parsed as the message says.
TEST(CmimeHeader, FieldsPastTheCapAreDroppedButTheOnesReadAreKept) {
  string block;
  for (int i = 0; i < CMIME_MAX_HEADER_FIELDS; ++i) block += "X-N: " + std::to_string(i) + "\r\n";
  block +=
      "X-Dropped: a\r\n\tfolded away\r\n"
      "Content-Type: multipart/mixed;\r\n\tboundary=b\r\n"
      "Subject: late\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: inline\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "X-Dropped: z\r\n"
      "\r\n"
      "--b\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b--\r\n";
  parsed p(block);
  ASSERT_NE(p.email, nullptr);
  xml_node *headers = p.get("headers");
  vector<xml_node *> numbered = children(headers, "x-n");
  ASSERT_EQ(numbered.size(), static_cast<size_t>(CMIME_MAX_HEADER_FIELDS));
  EXPECT_EQ(text_of(numbered.back()), std::to_string(CMIME_MAX_HEADER_FIELDS - 1));
  EXPECT_TRUE(children(headers, "x-dropped").empty());
  EXPECT_EQ(cxml_node_child_count(nullptr, headers),
            static_cast<uint32_t>(CMIME_MAX_HEADER_FIELDS + 4));
  vector<xml_node *> types = children(headers, "content-type");
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(text_of(types[0]), "multipart/mixed; boundary=b");
  EXPECT_EQ(attr(types[0], "case"), "a");
  EXPECT_EQ(text_of(p.get("headers", "subject")), "late");
  EXPECT_EQ(attr(p.get("headers", "content-disposition"), "inline"), "true");
  EXPECT_EQ(attr(p.get("headers", "content-transfer-encoding"), "case"), "b");
  // The multipart was split: its one part decoded as base64.
  EXPECT_EQ(body_of(p.get("sub", "file")), "hello");
}

TEST(CmimeHeader, ParameterExtraction) {
  struct param_case {
    const char *text;
    const char *word;
    const char *want;  // null: no child
  };
  const param_case cases[] = {
      {"a; Name=X.PDF", "name", "X.PDF"},
      {"a; filename=\"my file.txt\"", "filename", "my file.txt"},
      {"a; filename=\"unterminated", "filename", "unterminated"},
      {"a; name=", "name", nullptr},
      {"a; name=   ", "name", nullptr},
      {"a; name=;", "name", ""},
      {"a; xname=inner", "name", "inner"},
      {"a; charset=utf-8 rest", "charset", "utf-8"},
      {"a name=x", "name", nullptr},
      {"a; other=1", "name", nullptr},
  };
  for (const param_case &c : cases) {
    SCOPED_TRACE(c.text);
    cxml_node_owner element(cxml_node_create(nullptr, nullptr, "content-type", 12));
    cxml_node_adddata(nullptr, element.get(), c.text, static_cast<int>(strlen(c.text)));
    cstring_owner lowered(cstring_strlower(cstring_strdup(element->data)));
    EXPECT_EQ(cmime_header_parse_ct(lowered.get(), element.get(), c.word), 0);
    xml_node *child = cxml_node_get(nullptr, element.get(), "content-type", c.word, nullptr);
    if (c.want == nullptr) {
      EXPECT_EQ(child, nullptr);
    } else {
      ASSERT_NE(child, nullptr);
      EXPECT_EQ(text_of(child), c.want);
    }
  }
}

// ---- the message document ------------------------------------------------------

const string worked_example =
    "Subject: Report\r\n"
    "Content-Type: multipart/mixed; boundary=XYZ\r\n"
    "\r\n"
    "This is the preamble.\r\n"
    "--XYZ\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "Hello\r\n"
    "--XYZ\r\n"
    "Content-Type: application/octet-stream; name=a.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=a.pdf\r\n"
    "\r\n"
    "JVBERi0xLjQKJeLjz9MK\r\n"
    "--XYZ--\r\n";

// TORVANE_FIXTURES comes from the build and holds the directory of the stored files.
string fixture(const string &name) {
  return read_file(string(TORVANE_FIXTURES) + "/cmime/" + name);
}

// Replaces every part-file path in a document text by @PARTn@ in order.
string with_placeholders(string xml, const vector<string> &paths) {
  // Part-file names differ from run to run, so the stored document holds @PART1@, @PART2@ and so
  // on. One occurrence is replaced per path, and a path that is not found changes nothing, which
  // leaves its placeholder unmatched and makes the comparison fail.
  for (size_t i = 0; i < paths.size(); ++i) {
    size_t at = xml.find(paths[i]);
    if (at != string::npos) xml.replace(at, paths[i].size(), "@PART" + std::to_string(i + 1) + "@");
  }
  return xml;
}

TEST(CmimeDocument, WorkedExample) {
  string message = fixture("worked_example.eml");
  ASSERT_EQ(message, worked_example);  // the fixture is kept byte for byte
  parsed p(message);
  ASSERT_NE(p.email, nullptr);
  vector<xml_node *> subs = children(p.email.get(), "sub");
  ASSERT_EQ(subs.size(), 2u);
  vector<string> paths;
  for (xml_node *s : subs)
    paths.push_back(text_of(cxml_node_get(nullptr, s, "sub", "file", "tempname", nullptr)));
  cstring_owner xml(cxml_node_tostring(nullptr, p.email.get(), 0));
  ASSERT_NE(xml, nullptr);
  EXPECT_EQ(with_placeholders(string(xml->buffer, static_cast<size_t>(xml->length)), paths),
            fixture("worked_example.xml"));
  EXPECT_EQ(read_file(paths[0]), "Hello\r\n");
  EXPECT_EQ(read_file(paths[1]), "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
  EXPECT_EQ(p.part_files(), 2u);
}

// A message without a body still gets a file element with one empty part file, so a reader of the
// tree need not treat that as a special case.
TEST(CmimeDocument, EmptyAndHeaderOnlyMessages) {
  parsed empty("");
  ASSERT_NE(empty.email, nullptr);
  EXPECT_EQ(render(empty.get("headers")), string("headers{") + unknown + "}");
  xml_node *file = empty.get("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(part_sizes(file), vector<size_t>{0});

  // The file ends inside the last header line, with no CR LF and no empty line. The field is
  // stored all the same.
  parsed headers_only("Subject: x\r\nX-A: y");
  ASSERT_NE(headers_only.email, nullptr);
  EXPECT_EQ(render(headers_only.get("headers")),
            string("headers{") + unknown + ",subject\"x\",x-a\"y\"}");
  EXPECT_EQ(part_sizes(headers_only.get("file")), vector<size_t>{0});
}

// One set of part headers is used twice, once as a message of its own and once inside a multipart,
// to show that only the part takes a file name from them.
TEST(CmimeDocument, NoFileNameOnTheMessagesOwnBody) {
  // Both name and filename are given, with different values, so the test can tell which one wins.
  // AAEC decodes to the bytes 0, 1, 2.
  string part_headers =
      "Content-Type: application/octet-stream; name=n.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=x.bin\r\n\r\n"
      "AAEC\r\n";
  parsed single(part_headers);
  ASSERT_NE(single.email, nullptr);
  EXPECT_EQ(attr(single.get("file"), "name"), "(none)");
  // The expected string is built with an explicit length because its first byte is zero.
  EXPECT_EQ(body_of(single.get("file")), string("\x00\x01\x02", 3));

  parsed multi("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + part_headers +
               "--b--\r\n");
  ASSERT_NE(multi.email, nullptr);
  EXPECT_EQ(attr(multi.get("sub", "file"), "name"), "x.bin");  // filename before name

  // With no Content-Disposition at all, the name parameter of Content-Type is used instead.
  parsed by_name(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: image/png; name=p.png\r\n\r\nx\r\n--b--\r\n");
  EXPECT_EQ(attr(by_name.get("sub", "file"), "name"), "p.png");
}

TEST(CmimeDocument, NullFile) {
  spool_owner tmpl = make_spool("/tmp/");
  EXPECT_EQ(cmime_file_parse(nullptr, nullptr, tmpl.get()), nullptr);
  cfile *none = nullptr;
  EXPECT_EQ(cmime_file_parse(nullptr, &none, tmpl.get()), nullptr);
}

// Messages written with bare LF line ends hold no line separator at all:
// the whole message is one header line. The parse must still succeed.
TEST(CmimeDocument, BareLineFeeds) {
  parsed p("Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\nx\n--b--\n");
  ASSERT_NE(p.email, nullptr);
  // Since the first line runs to the end of the file, its later "boundary=" is plain subject text
  // and no multipart is recognised. The body is empty and so is its one part file.
  EXPECT_EQ(text_of(p.get("headers", "subject")),
            "s\nContent-Type: multipart/mixed; boundary=b\n\n--b\nx\n--b--\n");
  EXPECT_EQ(part_sizes(p.get("file")), vector<size_t>{0});

  // Once a proper CR LF block has ended the headers, bare line feeds in the body are ordinary
  // bytes and pass through unchanged.
  parsed body_lf("Subject: s\r\n\r\nline one\nline two\n");
  ASSERT_NE(body_lf.email, nullptr);
  EXPECT_EQ(body_of(body_lf.get("file")), "line one\nline two\n");
}

// ---- multipart bodies ------------------------------------------------------------

const string uu_cat = "begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n";

// Builds a message around a finished body. The boundary goes into the header as given, without
// quotes, and is not added to the body: the caller writes the delimiter lines.
string multipart(const string &boundary_header, const string &body) {
  return "Content-Type: multipart/mixed; boundary=" + boundary_header + "\r\n\r\n" + body;
}

// The part files in document order: an element's `file` pieces, then its
// `sub` elements, depth first (the order the receiver is sent them in).
void document_order(xml_node *element, vector<string> *out) {
  for (xml_node *file : children(element, "file"))
    for (xml_node *t : children(file, "tempname")) out->push_back(text_of(t));
  for (xml_node *sub : children(element, "sub")) document_order(sub, out);
}

// The parse lists every part file it made, in document order, also where
// a body goes on in a further piece after a file found inside it was made.
TEST(CmimePartFiles, ParseListsThemInDocumentOrder) {
  string long_text;
  while (long_text.size() <= static_cast<size_t>(CMIME_PART_LIMIT))
    long_text += string(76, 'x') + "\r\n";
  const struct {
    const char *name;
    string message;
    size_t files;
  } cases[] = {
      {"one body", "Subject: a\r\n\r\nbody\r\n", 1},
      {"multipart",
       multipart("b",
                 "--b\r\n\r\none\r\n--b\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                 "dHdv\r\n--b\r\n\r\nthree\r\n--b--\r\n"),
       3},
      {"uuencoded file, then the body's second piece",
       "Subject: a\r\n\r\nintro\r\n" + uu_cat + long_text, 3},
      {"a multipart whose leaf keeps its uuencoded lines",
       multipart("b", "--b\r\n\r\nintro\r\n" + uu_cat + long_text + "--b\r\n\r\nlast\r\n--b--\r\n"),
       3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    parsed p(c.message);
    ASSERT_NE(p.email, nullptr);
    vector<string> want, got;
    document_order(p.email.get(), &want);
    for (const spool_part &f : p.made.files) got.push_back(f.path);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), c.files);
    EXPECT_EQ(p.part_files(), c.files);
  }
}

// A parse that fails removes the files it made and leaves the list empty.
TEST(CmimePartFiles, FailedParseRemovesThemAndListsNone) {
  parsed p(multipart("b", "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b\r\n\r\nthree\r\n--b--\r\n"), 2);
  EXPECT_EQ(p.email, nullptr);
  EXPECT_EQ(p.outcome.too_many_parts, 1);
  EXPECT_TRUE(p.made.files.empty());
  EXPECT_EQ(p.part_files(), 0u);
}

// A delimiter line closes the multipart when either of the two bytes after the boundary is a dash.
// So "--XYZ-x" and "--XYZx-" both close, while "--XYZabc" and trailing blanks do not and start a
// new part.
TEST(CmimeMultipart, ClosingDelimiters) {
  struct closing_case {
    const char *line;
    bool closes;
  };
  const closing_case cases[] = {{"--XYZ--", true},  {"--XYZ-", true}, {"--XYZ.-", true},
                                {"--XYZ  ", false}, {"--XYZ", false}, {"--XYZabc", false},
                                {"--XYZ-x", true},  {"--XYZx-", true}};
  for (const closing_case &c : cases) {
    SCOPED_TRACE(c.line);
    // The line under test stands between two parts. If it closes, "second" is epilogue and is
    // dropped; if not, it opens the second part and the rest of its line is ignored.
    parsed p(multipart(
        "XYZ", "--XYZ\r\n\r\nfirst\r\n" + string(c.line) + "\r\n\r\nsecond\r\n--XYZ--\r\n"));
    ASSERT_NE(p.email, nullptr);
    vector<xml_node *> subs = children(p.email.get(), "sub");
    ASSERT_EQ(subs.size(), c.closes ? 1u : 2u);
    // The first part ends at the tested line in both outcomes, so its text is the same either way.
    EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[0], "sub", "file", nullptr)), "first\r\n");
    if (!c.closes) {
      EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[1], "sub", "file", nullptr)), "second\r\n");
    }
  }
}

TEST(CmimeMultipart, NestedBoundaries) {
  // The outer delimiter is tried both right after the inner close and after an empty line. In the
  // first form the inner parser must stop without consuming it, or the outer second part would be
  // lost.
  for (const char *between : {"", "\r\n"}) {
    SCOPED_TRACE(between[0] ? "empty line after inner close" : "outer delimiter right after");
    parsed p(multipart(
        "O",
        "pre\r\n--O\r\nContent-Type: multipart/alternative; boundary=I\r\n\r\n"
        "--I\r\n\r\ninner one\r\n--O-not-a-delimiter-of-I\r\n--I\r\n\r\ninner two\r\n--I--\r\n" +
            string(between) + "--O\r\n\r\nouter two\r\n--O--\r\nepilogue\r\n"));
    ASSERT_NE(p.email, nullptr);
    vector<xml_node *> outer = children(p.email.get(), "sub");
    // Just two outer parts: the preamble "pre" and the epilogue leave no element behind.
    ASSERT_EQ(outer.size(), 2u);
    vector<xml_node *> inner = children(outer[0], "sub");
    ASSERT_EQ(inner.size(), 2u);
    // A leaf compares lines with the boundary of its own parent, here I. A line that starts with
    // the outer boundary O is therefore content.
    EXPECT_EQ(body_of(cxml_node_get(nullptr, inner[0], "sub", "file", nullptr)),
              "inner one\r\n--O-not-a-delimiter-of-I\r\n");
    EXPECT_EQ(text_of(cxml_node_get(nullptr, inner[0], "sub", "parent-boundary", nullptr)), "I");
    EXPECT_EQ(body_of(cxml_node_get(nullptr, inner[1], "sub", "file", nullptr)), "inner two\r\n");
    // A part that was split holds sub elements and no file of its own.
    EXPECT_EQ(cxml_node_get(nullptr, outer[0], "sub", "file", nullptr), nullptr);
    EXPECT_EQ(body_of(cxml_node_get(nullptr, outer[1], "sub", "file", nullptr)), "outer two\r\n");
    EXPECT_EQ(text_of(cxml_node_get(nullptr, outer[1], "sub", "parent-boundary", nullptr)), "O");
  }
}

// A multipart without a boundary parameter cannot be split: its body is
// stored as a leaf, decoded as its transfer encoding says, named like any
// leaf part, and (inside a multipart) ended by the parent's delimiter line.
TEST(CmimeMultipart, MultipartWithoutBoundaryIsALeaf) {
  // Describes one leaf and where to find it, so that a single loop can check messages with and
  // without an enclosing multipart.
  struct no_boundary_case {
    const char *label;
    string message;
    bool nested;       // the leaf is the first part of multipart O, "second" follows
    string body;       // the leaf's part file
    const char *name;  // the leaf file's name attribute
  };
  // Follows the nested leaves. If a leaf read past its parent's delimiter, this part would end up
  // in the leaf's file and be missing as a sub.
  const string second = "--O\r\n\r\nsecond\r\n--O--\r\n";
  // The top-level rows expect no name even where the header has name=n.bin, while the nested rows
  // take alt.txt from name and d.bin from filename, the same naming as for any other leaf. The
  // base64 rows prove that the transfer encoding is still honoured: AAEC and AwQ= on two lines
  // give the bytes 0 to 4.
  const no_boundary_case cases[] = {
      {"top level, text", "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\nbody\r\n--x--\r\n",
       false, "--x\r\n\r\nbody\r\n--x--\r\n", "(none)"},
      {"top level, parameter cut off",
       "Content-Type: multipart/mixed; bo\r\nContent-Transfer-Encoding: 7bit\r\n\r\nline\r\n",
       false, "line\r\n", "(none)"},
      {"top level, base64",
       "Content-Type: multipart/mixed; name=n.bin\r\nContent-Transfer-Encoding: "
       "base64\r\n\r\nAAEC\r\nAwQ=\r\n",
       false, string("\x00\x01\x02\x03\x04", 5), "(none)"},
      {"in a part, text",
       multipart("O",
                 "--O\r\nContent-Type: multipart/alternative; name=alt.txt\r\n\r\n"
                 "--x\r\n\r\ninner\r\n--x--\r\n" +
                     second),
       true, "--x\r\n\r\ninner\r\n--x--\r\n", "alt.txt"},
      {"in a part, base64",
       multipart("O",
                 "--O\r\nContent-Type: multipart/mixed; name=n.bin\r\nContent-Transfer-Encoding: "
                 "base64\r\n"
                 "Content-Disposition: attachment; filename=d.bin\r\n\r\nAAEC\r\n" +
                     second),
       true, string("\x00\x01\x02", 3), "d.bin"},
      // A leaf inside a multipart diverts no uuencoded file: its lines stay
      // in the part's own file, and the loop does not see them.
      {"in a part, begin line kept",
       multipart("O", "--O\r\nContent-Type: multipart/mixed\r\n\r\n" + uu_cat + second), true,
       uu_cat, "(none)"},
  };
  for (const no_boundary_case &c : cases) {
    SCOPED_TRACE(c.label);
    parsed p(c.message);
    ASSERT_NE(p.email, nullptr);
    vector<xml_node *> subs = children(p.email.get(), "sub");
    // At the top level the file hangs directly under email and there is no sub at all.
    ASSERT_EQ(subs.size(), c.nested ? 2u : 0u);
    xml_node *leaf =
        c.nested ? cxml_node_get(nullptr, subs[0], "sub", "file", nullptr) : p.get("file");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(body_of(leaf), c.body);
    EXPECT_EQ(attr(leaf, "name"), c.name);
    if (c.nested) {
      // The "--x" lines in the body look like delimiters but name no known boundary, so they must
      // not create inner parts.
      EXPECT_EQ(children(subs[0], "sub").size(), 0u);
      EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[1], "sub", "file", nullptr)), "second\r\n");
    }
    // One file per leaf, so neither a scratch file nor a diverted uuencoded file is left over.
    EXPECT_EQ(p.part_files(), c.nested ? 2u : 1u);
  }
}

TEST(CmimeMultipart, MissingClose) {
  // The inner multipart never closes: it reads on to the end of the file,
  // skipping the outer delimiters, so the outer second part is not parsed.
  parsed unclosed(multipart("O",
                            "--O\r\nContent-Type: multipart/mixed; boundary=I\r\n\r\n"
                            "--I\r\n\r\nlast\r\n--O\r\n\r\nlost\r\n--O--\r\n"));
  ASSERT_NE(unclosed.email, nullptr);
  vector<xml_node *> outer = children(unclosed.email.get(), "sub");
  ASSERT_EQ(outer.size(), 1u);
  // The path starts at the outer part and goes down to the inner multipart's single part.
  xml_node *inner = cxml_node_get(nullptr, outer[0], "sub", "sub", nullptr);
  // The outer delimiters and the text "lost" are plain content here, because the inner leaf is
  // looking for I.
  EXPECT_EQ(body_of(cxml_node_get(nullptr, inner, "sub", "file", nullptr)),
            "last\r\n--O\r\n\r\nlost\r\n--O--\r\n");
}

// An empty quoted boundary is accepted: any line of at least 5 bytes, CR LF included, that starts
// with "--" then counts as a delimiter.
TEST(CmimeMultipart, EmptyBoundaryAndEmptyHeaders) {
  // "--ab" with its CR LF is 6 bytes and opens a part, since neither byte after the empty boundary
  // is a dash. The bare "--" line is 4 bytes: before the first part it is skipped, and inside that
  // part it stays in the text.
  parsed p(
      "Content-Type: multipart/mixed; "
      "boundary=\"\"\r\n\r\n--\r\n--ab\r\n\r\none\r\n--\r\n--cd\r\n\r\ntwo\r\n");
  ASSERT_NE(p.email, nullptr);
  vector<xml_node *> subs = children(p.email.get(), "sub");
  ASSERT_EQ(subs.size(), 2u);
  // Lines under 5 bytes are neither delimiters nor tested by the leaf.
  EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[0], "sub", "file", nullptr)), "one\r\n--\r\n");
  // The delimiter is followed directly by an empty line, so the part has an empty header block and
  // gets the content-type made up for such blocks.
  EXPECT_EQ(render(cxml_node_get(nullptr, subs[0], "sub", "headers", nullptr)),
            string("headers{") + unknown + "}");
  EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[1], "sub", "file", nullptr)), "two\r\n");
}

// A message/rfc822 part is a leaf: the attached message keeps its own headers and delimiters as
// text, and no tree is built for it.
TEST(CmimeMultipart, AttachedMessageIsStoredUnparsed) {
  string inner =
      "Subject: inner\r\nContent-Type: multipart/mixed; "
      "boundary=z\r\n\r\n--z\r\n\r\nx\r\n--z--\r\n";
  // The inner message uses boundary z and the outer one b, so the inner delimiter lines cannot end
  // the part.
  parsed p(multipart("b", "--b\r\nContent-Type: message/rfc822\r\n\r\n" + inner + "--b--\r\n"));
  ASSERT_NE(p.email, nullptr);
  xml_node *sub = p.get("sub");
  EXPECT_EQ(attr(cxml_node_get(nullptr, sub, "sub", "headers", "content-type", nullptr), "case"),
            "e");
  // Compared byte for byte with the attached message, header lines included.
  EXPECT_EQ(body_of(cxml_node_get(nullptr, sub, "sub", "file", nullptr)), inner);
  EXPECT_EQ(cxml_node_get(nullptr, sub, "sub", "sub", nullptr), nullptr);
}

// Inside a multipart, a part with encoding uuencode does not decode its own lines: they go back to
// the loop over the parts, which turns a begin line into a sub of its own.
TEST(CmimeMultipart, UuencodeLeafAndLoopLines) {
  parsed p(multipart("b", "--b\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n" + uu_cat +
                              "--b\r\n\r\nafter\r\n--b--\r\n"));
  ASSERT_NE(p.email, nullptr);
  vector<xml_node *> subs = children(p.email.get(), "sub");
  // In order: the encoded part itself, the file found in it, and the ordinary part that follows.
  ASSERT_EQ(subs.size(), 3u);
  // The part's own sub keeps one empty part file; the file is a sibling.
  EXPECT_EQ(part_sizes(cxml_node_get(nullptr, subs[0], "sub", "file", nullptr)), vector<size_t>{0});
  xml_node *uu = subs[1];
  // This sub comes from a begin line and not from a header block, so it has no headers element.
  // Its file name stands in a content-disposition directly under the sub.
  EXPECT_EQ(cxml_node_get(nullptr, uu, "sub", "headers", nullptr), nullptr);
  EXPECT_EQ(attr(cxml_node_get(nullptr, uu, "sub", "file", nullptr), "name"), "cat.txt");
  EXPECT_EQ(text_of(cxml_node_get(nullptr, uu, "sub", "content-disposition", "filename", nullptr)),
            "cat.txt");
  // In "#0V%T" the "#" is 35 - 32 = 3 bytes. The four characters give 16, 54, 5 and 52, which join
  // to the bytes 67, 97 and 116: "Cat". The "`" line after it has length zero, and "end" closes
  // the file.
  EXPECT_EQ(body_of(cxml_node_get(nullptr, uu, "sub", "file", nullptr)), "Cat");
  EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[2], "sub", "file", nullptr)), "after\r\n");

  // Encoded data that runs into the next delimiter stops there.
  parsed cut(multipart("b",
                       "--b\r\nContent-Transfer-Encoding: uuencode\r\n\r\nbegin 644 c\r\n#0V%T\r\n"
                       "--b\r\n\r\nnext\r\n--b--\r\n"));
  vector<xml_node *> cut_subs = children(cut.email.get(), "sub");
  // The delimiter that cut the data short is not used up by the decoder: it still opens the next
  // part.
  ASSERT_EQ(cut_subs.size(), 3u);
  EXPECT_EQ(body_of(cxml_node_get(nullptr, cut_subs[1], "sub", "file", nullptr)), "Cat");
  EXPECT_EQ(body_of(cxml_node_get(nullptr, cut_subs[2], "sub", "file", nullptr)), "next\r\n");

  // The preamble is read by the loop too; the epilogue after the closing
  // delimiter of the message's own multipart is read by nobody.
  parsed around(multipart(
      "b", uu_cat + "--b\r\n\r\npart\r\n--b--\r\nbegin 644 epilogue.txt\r\n#0V%T\r\nend\r\n"));
  ASSERT_NE(around.email, nullptr);
  // The file from the preamble comes first because the loop meets it before the first delimiter.
  vector<xml_node *> around_subs = children(around.email.get(), "sub");
  ASSERT_EQ(around_subs.size(), 2u);
  EXPECT_EQ(attr(cxml_node_get(nullptr, around_subs[0], "sub", "file", nullptr), "name"),
            "cat.txt");
  EXPECT_EQ(body_of(cxml_node_get(nullptr, around_subs[0], "sub", "file", nullptr)), "Cat");
  EXPECT_EQ(body_of(cxml_node_get(nullptr, around_subs[1], "sub", "file", nullptr)), "part\r\n");
  // The count proves that the epilogue's begin line made no file, not even one missing from the
  // tree.
  EXPECT_EQ(around.part_files(), 2u);
}

// The message's own text body gives its uuencoded files to the decoder, and
// so does a top-level body with transfer encoding uuencode (no multipart
// loop would read its lines otherwise).
TEST(CmimeMultipart, UuencodedFilesInTheMessagesOwnBodyOnly) {
  // One top-level body with the text that must remain after its uuencoded files have been taken
  // out.
  struct top_case {
    const char *headers;
    string body;
    string text;   // the message's own part file
    size_t files;  // uuencode subs, each cat.txt
  };
  // The begin line, the data and the end line all leave the text, and the lines around them close
  // up. With two files separated by an empty line, that lone CR LF is the text that remains. In
  // the last row a multipart without a boundary still has its uuencoded file taken out, since it
  // is the message's own body.
  const top_case cases[] = {
      {"Subject: x\r\n", "before\r\n" + uu_cat + "after\r\n", "before\r\nafter\r\n", 1},
      {"Content-Transfer-Encoding: x-uuencode\r\n", "before\r\n" + uu_cat + "after\r\n",
       "before\r\nafter\r\n", 1},
      {"Content-Type: application/octet-stream; name=n\r\nContent-Transfer-Encoding: uuencode\r\n",
       uu_cat, "", 1},
      {"Content-Transfer-Encoding: uuencode\r\n", uu_cat + "\r\n" + uu_cat, "\r\n", 2},
      {"Content-Type: multipart/mixed\r\nContent-Transfer-Encoding: uuencode\r\n", uu_cat, "", 1},
  };
  for (const top_case &c : cases) {
    SCOPED_TRACE(c.headers);
    parsed top(string(c.headers) + "\r\n" + c.body);
    ASSERT_NE(top.email, nullptr);
    // Text and files share one body but not one part file: the text's file stays open while a
    // uuencoded file is written to another.
    EXPECT_EQ(body_of(top.get("file")), c.text);
    vector<xml_node *> subs = children(top.email.get(), "sub");
    ASSERT_EQ(subs.size(), c.files);
    for (xml_node *sub : subs) {
      xml_node *file = cxml_node_get(nullptr, sub, "sub", "file", nullptr);
      EXPECT_EQ(body_of(file), "Cat");
      EXPECT_EQ(attr(file, "name"), "cat.txt");
    }
    EXPECT_EQ(top.part_files(), 1 + c.files);
  }

  // The contrasting case: the same lines in a text part of a multipart are kept as text, with no
  // sub made for them.
  parsed in_part(multipart("b", "--b\r\n\r\nbefore\r\n" + uu_cat + "--b--\r\n"));
  ASSERT_NE(in_part.email, nullptr);
  EXPECT_EQ(children(in_part.email.get(), "sub").size(), 1u);
  EXPECT_EQ(body_of(in_part.get("sub", "file")), "before\r\n" + uu_cat);
}

// ---- dispatch -----------------------------------------------------------------------

// The body parser goes by the kind and encoding its header record hands it,
// never by the letters the document shows: a block without any `case`
// attribute is still split and decoded as the record says.
TEST(CmimeBody, DispatchGoesByTheRecordNotTheDocument) {
  struct Case {
    const char *name;
    cmime_kind kind;
    cmime_encoding encoding;
    string body;
    vector<string> want;  // the bodies of the part files: the node's own, else its subs'
  } cases[] = {
      {"base64", cmime_kind::other, cmime_encoding::base64, "aGVs\r\nbG8=\r\n", {"hello"}},
      {"quoted-printable",
       cmime_kind::text_plain,
       cmime_encoding::quoted_printable,
       "a=3Db=\r\nc\r\n",
       {"a=bc\r\n"}},
      {"7bit", cmime_kind::other, cmime_encoding::seven_bit, "a=3Db\r\n", {"a=3Db\r\n"}},
      {"multipart",
       cmime_kind::multipart,
       cmime_encoding::none,
       "--B\r\n\r\none\r\n--B\r\nContent-Transfer-Encoding: base64\r\n\r\ndHdv\r\n--B--\r\n",
       {"one\r\n", "two"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file("body"), c.body);
    cfile *f = cfile_open(dir.file("body").c_str(), O_RDONLY);
    ASSERT_NE(f, nullptr);
    spool_owner tmpl = make_spool(dir.file(""));
    cxml_node_owner email(cxml_node_create(nullptr, nullptr, "email", 5));
    xml_node *headers = cmime_node_add(nullptr, email.get(), "headers", 7);
    xml_node *type = cmime_node_add(nullptr, headers, "content-type", 12);
    xml_node *boundary = cmime_node_add(nullptr, type, "boundary", 8);
    ASSERT_NE(boundary, nullptr);
    cxml_node_adddata(nullptr, boundary, "B", 1);
    cmime_headers h{};
    h.element = headers;
    h.kind = c.kind;
    h.encoding = c.encoding;
    h.boundary = boundary;
    const cmime_part message{email.get(), h, nullptr, 0};
    spool_parts made;
    cmime_parse_context ctx{nullptr, tmpl.get(), nullptr, &made, 0};
    EXPECT_EQ(cmime_body_parse(&ctx, &f, &message),
              c.kind == cmime_kind::multipart ? CMIME_CLOSED : CMIME_OK);
    cfile_destroy(&f);
    vector<string> got;
    if (xml_node *file = cxml_node_get(nullptr, email.get(), "email", "file", nullptr))
      got.push_back(body_of(file));
    for (xml_node *sub : children(email.get(), "sub"))
      got.push_back(body_of(cxml_node_get(nullptr, sub, "sub", "file", nullptr)));
    EXPECT_EQ(got, c.want);
  }
}

// ---- transfer decoders ------------------------------------------------------------

TEST(CmimeDecoders, Base64String) {
  // The length is separate from the text, so a row can ask for only the front of its input.
  struct b64_case {
    string in;
    int length;
    string want;
  };
  // This routine steps over "=" and does not stop at it. In "QQ==QUJD" the digits run on as Q Q Q
  // U J D, that is 16, 16, 16, 20, 9, 3, giving the bytes 65, 4, 20 and 36. A zero byte does stop
  // it, so "SG", zero, "VsbG8" gives "H" alone. One digit holds just six bits and gives no byte.
  const b64_case cases[] = {
      {"SGVsbG8=", 8, "Hello"},         {"SGVs bG8", 8, "Hello"}, {"QQ==QUJD", 8, "A\x04\x14$"},
      {"SGVsbG8=", 4, "Hel"},           {"SG", 2, "H"},           {"S", 1, ""},
      {string("SG\0VsbG8", 8), 8, "H"}, {"\xff\x80SGk", 5, "Hi"},
  };
  for (const b64_case &c : cases) {
    SCOPED_TRACE(c.in);
    // Decoding overwrites the buffer it reads from, so each row works on a copy.
    string buf = c.in;
    int n = cmime_parse_b64_string(buf.data(), c.length);
    // The returned count marks the end of the result; bytes of the input may still stand behind
    // it.
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.want);
  }
  EXPECT_EQ(cmime_parse_b64_string(nullptr, 4), 0);
  char text[] = "QUJD";
  EXPECT_EQ(cmime_parse_b64_string(text, 0), 0);
}

string encoded_message(const char *encoding, const string &body);

// One quoted-printable line decoded by the rules alone: "=" before CR LF is
// a soft break, "=" before two hexadecimal digits an escape, any other "="
// stays text.
string qp_line_model(const string &in) {
  auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
  string out;
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '=' && in.size() - i >= 3 && in[i + 1] == '\r' && in[i + 2] == '\n') {
      i += 3;
    } else if (in[i] == '=' && in.size() - i >= 3 && hex(in[i + 1]) && hex(in[i + 2])) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 3;
    } else {
      out += in[i++];
    }
  }
  return out;
}

TEST(CmimeDecoders, QuotedPrintableLine) {
  struct qp_case {
    string in, want;
  };
  const qp_case cases[] = {
      {"a=3Db\r\n", "a=b\r\n"}, {"a=3db\r\n", "a=b\r\n"},       {"soft=\r\n", "soft"},
      {"a=ZZ\r\n", "a=ZZ\r\n"}, {"a=4G\r\n", "a=4G\r\n"},       {"end =", "end ="},
      {"x=4", "x=4"},           {"trail  \r\n", "trail  \r\n"}, {"==41", "=A"},
      {"=\r", "=\r"},           {"=00", string(1, '\0')},       {"caf=C3=A9", "caf\xc3\xa9"},
  };
  for (const qp_case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qp_line_model(c.in), c.want);
    parsed p(encoded_message("quoted-printable", c.in));
    EXPECT_EQ(body_of(p.get("file")), c.want);
  }
}

// Builds a message with no name or text type, so that the encoding alone decides how the body is
// read. With an empty body it returns just the header block, whose size the split tests use to
// place bytes at exact file offsets.
string encoded_message(const char *encoding, const string &body) {
  return string("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: ") +
         encoding + "\r\n\r\n" + body;
}

// The seed is fixed, so each run tests the same bytes and a failure can be repeated. The low eight
// bits of each number cover all byte values, zero and CR LF pairs included.
string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  string s(n, '\0');
  for (char &c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// An encoder written independently of the decoder under test. The width counts digits per line and
// must not be zero, or the last loop would not advance. Widths that are not a multiple of four cut
// through digit groups on purpose.
string base64(const string &bytes, size_t width) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  string flat;
  size_t i = 0;
  // Three bytes form a 24-bit number that is read out six bits at a time from the top. "Cat" is
  // 0x436174, which gives 16, 54, 5 and 52, so "Q2F0".
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) flat += alphabet[(v >> (6 * k)) & 63];
  }
  // A single byte left over fills two digits and two pads: "A" is 0x41, giving 16 and 16, so
  // "QQ==". The first digit needs no mask because the number has no bits above the 24th.
  if (bytes.size() - i == 1) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    flat += string{alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    flat += string{alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  string out;
  // Every line, the last one included, ends in CR LF, and a width beyond the total gives one
  // single line. Empty input gives no line.
  for (size_t at = 0; at < flat.size(); at += width) out += flat.substr(at, width) + "\r\n";
  return out;
}

// Covers the streaming decoder for whole bodies, which unlike the string routine gives "=" a
// meaning: it ends the digits of its line.
TEST(CmimeDecoders, Base64Bodies) {
  string data = random_bytes(5000, 1);
  // 5000 bytes become 6668 digits and pads. Widths 6 and 1 split groups between lines, so the
  // decoder must carry unfinished groups over; the last width puts everything on one line.
  for (size_t width : {76u, 6u, 1u, 4u, 5000u * 2}) {
    SCOPED_TRACE(width);
    parsed p(encoded_message("base64", base64(data, width)));
    ASSERT_NE(p.email, nullptr);
    EXPECT_EQ(body_of(p.get("file")), data);
  }
  struct b64_body {
    string body, want;
  };
  // "QQ==QUJD" gives just "A" here, because the rest of the line after "=" is ignored, and
  // decoding picks up again on the next line, as the row with two lines shows. "QUJDRA" ends in
  // two digits that still make the byte "D", while the lone R of "QUJDR" is dropped. Blanks,
  // control characters and bytes above 0x7F are skipped.
  const b64_body bodies[] = {
      {"QQ==\r\n", "A"},
      {"QQ==QUJD\r\n", "A"},
      {"Q U\tJ\x01"
       "D\r\n",
       "ABC"},
      {"QUJ\r\nD\r\n", "ABC"},
      {"QUJDRA\r\n", "ABCD"},
      {"QUJDR\r\n", "ABC"},
      {"\xc3QUJD\xff\r\n", "ABC"},
      {"QUJD=QUJD\r\nQUJD\r\n", "ABCABC"},
      {"QUJD", "ABC"},
  };
  for (const b64_body &c : bodies) {
    SCOPED_TRACE(c.body);
    parsed p(encoded_message("base64", c.body));
    EXPECT_EQ(body_of(p.get("file")), c.want);
  }
}

TEST(CmimeDecoders, QuotedPrintableAndTextBodies) {
  // "b=" is joined with the next line, the blank after "c" survives, and the invalid "=ZZ" stays.
  // The final "=" has no line end behind it and is kept as text.
  parsed qp(encoded_message("quoted-printable", "a=3Db=\r\nc \r\nd=ZZ\r\nlast="));
  ASSERT_NE(qp.email, nullptr);
  EXPECT_EQ(body_of(qp.get("file")), "a=bc \r\nd=ZZ\r\nlast=");

  // Text encodings change nothing: empty lines, blanks and a missing final CR LF all come out as
  // they went in.
  string text = "line 1\r\n\r\n  spaced  \r\nno end";
  parsed plain(encoded_message("7bit", text));
  EXPECT_EQ(body_of(plain.get("file")), text);

  // A text part keeps the CR LF of its last line before the delimiter.
  parsed part(multipart(
      "b", "--b\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nx=41\r\ny\r\n\r\n--b--\r\n"));
  EXPECT_EQ(body_of(part.get("sub", "file")), "xA\r\ny\r\n\r\n");
}

// The same body decodes alike wherever the reader's splits fall: its tricky
// bytes are moved across the 8192-byte buffer fills and the boundaries of
// the reader's pieces, once as lines of their own and once at the end of
// one long line.
string qp_lines_decoded(const string &body) {
  string want;
  size_t start = 0;
  while (start < body.size()) {  // line by line with the model
    size_t end = body.find("\r\n", start);
    end = end == string::npos ? body.size() : end + 2;
    want += qp_line_model(body.substr(start, end - start));
    start = end;
  }
  return want;
}

TEST(CmimeDecoders, SplitsDoNotChangeTheResult) {
  struct tail_case {
    const char *encoding;
    string tail;
  };
  const tail_case tails[] = {{"quoted-printable", "ab=3D=\r\ncd==41=4\r\n=\r\n=0"},
                             {"8bit", "ab\r\ncd\r\r\n\r\n\rx"}};
  for (const tail_case &t : tails) {
    const string header = encoded_message(t.encoding, "");
    // Absolute fill edges, and piece edges counted from the line's start.
    vector<size_t> edges = {8192, 16384, header.size() + CFILE_LINE_PIECE,
                            header.size() + 2 * CFILE_LINE_PIECE};
    for (size_t edge : edges) {
      for (size_t target = edge - 4; target <= edge + 4; ++target) {
        for (bool long_line : {false, true}) {
          SCOPED_TRACE(string(t.encoding) + " at " + std::to_string(target) +
                       (long_line ? " in a long line" : ""));
          string body = string(target - header.size() - (long_line ? 0 : 2), 'p') +
                        (long_line ? "" : "\r\n") + t.tail;
          string want = strcmp(t.encoding, "8bit") == 0 ? body : qp_lines_decoded(body);
          parsed p(header + body);
          EXPECT_EQ(body_of(p.get("file")), want);
        }
      }
    }
  }
  // "=" ends a base64 line also when it is the first byte of a later piece.
  const string b64_header = encoded_message("base64", "");
  for (size_t at = CFILE_LINE_PIECE - 4; at <= size_t{CFILE_LINE_PIECE} + 4; ++at) {
    SCOPED_TRACE("base64 = at " + std::to_string(at));
    string digits = base64(random_bytes(at, 9), at * 2);  // one line, "=" padded
    digits.resize(digits.find_first_of("=\r"));
    string line = digits.substr(0, at);
    // Groups run on into the next line; what follows the "=" is ignored.
    cstring_owner want = make_cstring(line + "QUJD");
    int n = cmime_parse_b64_string(want->buffer, want->length);
    parsed p(b64_header + line + "=QUJD\r\nQUJD\r\n");
    EXPECT_EQ(body_of(p.get("file")), string(want->buffer, static_cast<size_t>(n)));
  }
  for (size_t width : {size_t{1}, size_t{75}, size_t{8190}, size_t{8191}, size_t{40000}}) {
    SCOPED_TRACE(width);
    string data = random_bytes(70000, static_cast<unsigned>(width));
    parsed b64(encoded_message("base64", base64(data, width)));
    EXPECT_EQ(body_of(b64.get("file")), data);
  }
}

// Moves a delimiter line through the first buffer edge, where a part must still recognise it
// although its bytes arrive in two reads.
TEST(CmimeDecoders, DelimiterAcrossBufferFills) {
  for (size_t shift = 0; shift < 12; ++shift) {
    SCOPED_TRACE(shift);
    string head = multipart("boundary-string", "--boundary-string\r\n\r\n");
    // The delimiter starts at file offset 8188 + shift. At shift 0 its first four bytes are in the
    // first buffer, at 4 it starts the second one, and at 5 the edge falls between the CR and LF
    // before it.
    size_t pad = 8192 - head.size() - 6 + shift;
    string first = string(pad, 'x') + "\r\n";
    parsed p(head + first + "--boundary-string\r\n\r\nsecond\r\n--boundary-string--\r\n");
    ASSERT_NE(p.email, nullptr);
    vector<xml_node *> subs = children(p.email.get(), "sub");
    ASSERT_EQ(subs.size(), 2u);
    // The CR LF before the delimiter belongs to the part's text, wherever the edge falls.
    EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[0], "sub", "file", nullptr)), first);
    EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[1], "sub", "file", nullptr)), "second\r\n");
  }
}

// A TNEF part: decoded into a scratch stream file that is gone after the
// parse; the attachments are described by a sub of their own under the
// part's sub, which has no file of its own.
string le(uint32_t v, int width) {
  // Writes the low bytes of v first: le(0x00018010, 4) gives 10 80 01 00 in hex. The width must
  // not exceed 4, or the shift would pass the 32 bits of v.
  string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Frames data as one record: the byte 2, the attribute and the data size in four bytes each, the
// data, and two zero bytes. That is 11 bytes around the data, so the record holding "hello" is 16
// bytes long.
string tnef_record(uint32_t attribute, const string &data) {
  return string(1, '\x02') + le(attribute, 4) + le(static_cast<uint32_t>(data.size()), 4) + data +
         le(0, 2);
}

TEST(CmimeMultipart, TnefPartBecomesItsAttachments) {
  // The name is given with length 6 to include its terminating zero, which must not show up in the
  // name attribute. The record with empty data comes first and is followed by the name and the
  // content of one attachment.
  string stream = le(0x223E9F78, 4) + le(1, 2) + tnef_record(0x00069002, "") +
                  tnef_record(0x00018010, string("a.txt", 6)) + tnef_record(0x0006800F, "hello");
  // The part has no transfer encoding in its headers, yet its body is base64: the type alone sends
  // it through that decoder.
  parsed p(multipart(
      "b", "--b\r\nContent-Type: application/ms-tnef\r\n\r\n" + base64(stream, 76) + "--b--\r\n"));
  ASSERT_NE(p.email, nullptr);
  xml_node *part = p.get("sub");
  EXPECT_EQ(cxml_node_get(nullptr, part, "sub", "file", nullptr), nullptr);
  // Two sub steps: the part, then the sub that describes the stream, which holds one file per
  // attachment.
  xml_node *file = cxml_node_get(nullptr, part, "sub", "sub", "file", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(attr(file, "name"), "a.txt");
  EXPECT_EQ(body_of(file), "hello");
  EXPECT_EQ(p.part_files(), 1u);  // the stream file was removed
}

// The message's own body as TNEF: the TNEF sub goes under email, which gets
// no file; the stream is read to the end of the file (there is no parent
// boundary), begin lines included, since the TNEF use of the base64 decoder
// has no part node to divert uuencoded files to. A body that is not base64
// decodes to no signature and leaves the sub empty.
TEST(CmimeMultipart, TnefAsTheMessagesOwnBody) {
  // The same stream as in the multipart test, so a difference in the result comes from its place
  // in the message.
  string stream = le(0x223E9F78, 4) + le(1, 2) + tnef_record(0x00069002, "") +
                  tnef_record(0x00018010, string("a.txt", 6)) + tnef_record(0x0006800F, "hello");
  struct tnef_body_case {
    const char *name;
    string body;
    const char *want_file;  // body of the one attachment; null: none
  };
  // In the second row the uuencoded lines follow a complete stream, and whatever bytes they decode
  // to do not disturb the attachment. The third row has no base64 stream at all and expects no
  // attachment, but not a failed parse.
  const tnef_body_case cases[] = {
      {"base64 stream", base64(stream, 76), "hello"},
      {"begin line after the stream", base64(stream, 76) + uu_cat, "hello"},
      {"not base64", "plain text\r\n" + uu_cat, nullptr},
  };
  for (const tnef_body_case &c : cases) {
    SCOPED_TRACE(c.name);
    parsed p("Content-Type: application/ms-tnef\r\n\r\n" + c.body);
    ASSERT_NE(p.email, nullptr);
    EXPECT_EQ(p.get("file"), nullptr);
    vector<xml_node *> subs = children(p.email.get(), "sub");
    // The sub is there whether or not the stream could be read, and no second sub appears for the
    // begin line.
    ASSERT_EQ(subs.size(), 1u);
    vector<xml_node *> files = children(subs[0], "file");
    ASSERT_EQ(files.size(), c.want_file != nullptr ? 1u : 0u);
    if (c.want_file != nullptr) {
      EXPECT_EQ(attr(files[0], "name"), "a.txt");
      EXPECT_EQ(body_of(files[0]), c.want_file);
    } else {
      // The bare name means no attributes, no text and no children.
      EXPECT_EQ(render(subs[0]), "sub");
    }
    EXPECT_EQ(p.part_files(), files.size());  // the stream file was removed
  }
}

// ---- the part-file limit, at each decoder's own boundary ------------------------

constexpr size_t limit = static_cast<size_t>(CMIME_PART_LIMIT);

TEST(CmimeLimit, TextAndQuotedPrintableSplitBeforeTheLine) {
  // Lines of 100 bytes (CR LF included) up to exactly the limit, then one more byte.
  string line = string(98, 't') + "\r\n";
  // Grows line by line while another whole line still fits, then one shorter line fills the rest
  // to the byte. That rest must be at least 2, for the CR LF.
  string exact;
  while (exact.size() + line.size() <= limit) exact += line;
  exact += string(limit - exact.size() - 2, 'r') + "\r\n";
  ASSERT_EQ(exact.size(), limit);
  for (const char *encoding : {"8bit", "quoted-printable"}) {
    SCOPED_TRACE(encoding);
    parsed fits(encoded_message(encoding, exact));
    // A file may reach the limit exactly: the test is whether the next line would pass it, not
    // whether it has been reached.
    EXPECT_EQ(part_sizes(fits.get("file")), vector<size_t>{limit});
    parsed over(encoded_message(encoding, exact + "z"));
    // The one byte too many moves to a second file alone; the first is not cut back.
    EXPECT_EQ(part_sizes(over.get("file")), (vector<size_t>{limit, 1}));
    EXPECT_EQ(body_of(over.get("file")), exact + "z");
  }
  // quoted-printable counts decoded bytes: the escapes shrink to one byte.
  string escaped;
  while (escaped.size() < limit) escaped += "=41";
  // Three input bytes make one output byte, so an input of at least the limit needs only about a
  // third of it and stays in one file.
  parsed qp(encoded_message("quoted-printable", escaped + "=41"));
  EXPECT_EQ(part_sizes(qp.get("file")), vector<size_t>{escaped.size() / 3 + 1});
  // A first line longer than the limit leaves the first part file empty.
  string long_line = string(limit + 10, 'L') + "\r\nshort\r\n";
  parsed lng(encoded_message("8bit", long_line));
  // A line is not divided between files. The first line does not fit even into an empty file, so
  // it goes to a second one at its full limit + 12 bytes. That file is then past the limit, and
  // the 7 bytes of "short" and CR LF open a third.
  EXPECT_EQ(part_sizes(lng.get("file")), (vector<size_t>{0, limit + 12, 7}));
  EXPECT_EQ(body_of(lng.get("file")), long_line);
}

TEST(CmimeLimit, Base64SplitsAtTheWriteThatWouldPassIt) {
  // The limit itself need not be a multiple of 57, so the last line is usually a short one; the
  // body still fits one file.
  string exact = random_bytes(limit, 3);
  parsed fits(encoded_message("base64", base64(exact, 76)));
  EXPECT_EQ(part_sizes(fits.get("file")), vector<size_t>{limit});
  string over = random_bytes(limit + 1, 4);
  parsed two(encoded_message("base64", base64(over, 76)));
  vector<size_t> sizes = part_sizes(two.get("file"));
  ASSERT_EQ(sizes.size(), 2u);
  // 76 digits decode to 57 bytes, and each line is one write. The line that would pass the limit
  // starts the second file, which gets the remaining limit % 57 + 1 bytes.
  EXPECT_EQ(sizes[0], limit - limit % 57);  // whole lines of 57 decoded bytes
  EXPECT_EQ(body_of(two.get("file")), over);
  // Between two and three times the limit: three part files, none too big.
  string big = random_bytes(limit * 2 + limit / 2, 5);
  // Each split leaves fewer than 57 bytes of a file unused, so two and a half times the limit
  // needs three files. It also shows that the count starts again with each new file.
  parsed three(encoded_message("base64", base64(big, 76)));
  sizes = part_sizes(three.get("file"));
  ASSERT_EQ(sizes.size(), 3u);
  for (size_t s : sizes) EXPECT_LE(s, limit);
  EXPECT_EQ(body_of(three.get("file")), big);
  // A single line is written in 8192-byte steps: the split lands on one.
  parsed one_line(encoded_message("base64", base64(over, over.size() * 2)));
  sizes = part_sizes(one_line.get("file"));
  ASSERT_EQ(sizes.size(), 2u);
  // With no line ends to break it up, output leaves in blocks of 8192 bytes, and the first file
  // holds as many whole blocks as fit.
  EXPECT_EQ(sizes[0], limit - limit % 8192);
  EXPECT_EQ(body_of(one_line.get("file")), over);
}

// An encoder independent of the decoder under test. per_line must be from 1 to 63, since the
// length has to fit in one character: 45 bytes give "M". The value zero is written as "`" and not
// as a blank.
string uuencode(const string &bytes, size_t per_line) {
  auto c = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : v + 32); };
  string out;
  for (size_t at = 0; at < bytes.size(); at += per_line) {
    string chunk = bytes.substr(at, per_line);
    // The length counts real bytes. It tells the decoder how many to keep of a last group that was
    // filled up with zeros.
    out += c(static_cast<unsigned>(chunk.size()));
    for (size_t i = 0; i < chunk.size(); i += 3) {
      // Zeroed for each group, so a short last group is padded and no byte of the group before
      // leaks into it.
      unsigned char b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && i + k < chunk.size(); ++k)
        b[k] = static_cast<unsigned char>(chunk[i + k]);
      out += c(b[0] >> 2);
      out += c(((b[0] & 3) << 4) | (b[1] >> 4));
      out += c(((b[1] & 15) << 2) | (b[2] >> 6));
      out += c(b[2] & 63);
    }
    out += "\r\n";
  }
  return out;
}

TEST(CmimeLimit, UuencodeSplitsAfterPassingIt) {
  string data = random_bytes(limit + 100, 6);
  // The one-line text header is followed directly by the begin line, so the text body has nothing
  // of its own and all data goes to the sub.
  parsed p("Subject: u\r\n\r\nbegin 600 big.bin\r\n" + uuencode(data, 45) + "`\r\nend\r\n");
  ASSERT_NE(p.email, nullptr);
  xml_node *file = p.get("sub", "file");
  vector<size_t> sizes = part_sizes(file);
  ASSERT_EQ(sizes.size(), 2u);
  // This decoder writes a line first and compares afterwards, unlike the two others. With 45 bytes
  // per line the first file takes one line more than fits, so it ends up to 45 bytes past the
  // limit.
  EXPECT_EQ(sizes[0], (limit / 45 + 1) * 45);  // the first line past the limit still goes in
  EXPECT_EQ(body_of(file), data);
  EXPECT_EQ(part_sizes(p.get("file")), vector<size_t>{0});  // the text body holds nothing else
}

// ---- base64 bodies a run of lines at a time --------------------------------------
//
// The run decoder must leave exactly what the line-by-line decoder leaves:
// the same bytes in the same part files and the same document, for clean
// bodies and malformed ones, wherever the buffer fills and the part-file
// limit fall. Each message is parsed both ways and the two compared.

// The tree with every part-file name blanked, and the part files' contents
// in document order.
struct parse_result {
  string document;
  vector<string> files;
  int cut;
};

void collect_files(xml_node *n, vector<string> *files) {
  if (n->name->length == 8 && memcmp(n->name->buffer, "tempname", 8) == 0) {
    files->push_back(read_file(text_of(n)));
    return;
  }
  for (xml_node *c = cxml_node_first_child(nullptr, n); c != nullptr;
       c = cxml_node_next_child(nullptr, c))
    collect_files(c, files);
}

string blank_tempnames(string document) {
  for (size_t at = document.find("tempname\""); at != string::npos;
       at = document.find("tempname\"", at + 1)) {
    size_t from = at + 9;
    document.erase(from, document.find('"', from) - from);
  }
  return document;
}

parse_result parse_with_runs(const string &message, bool runs) {
  cmime_body_runs = runs;
  parse_result r{"", {}, 0};
  {
    parsed p(message);
    r.cut = p.outcome.cut;
    if (p.email != nullptr) {
      r.document = blank_tempnames(render(p.email.get()));
      collect_files(p.email.get(), &r.files);
    }
  }
  cmime_body_runs = true;
  return r;
}

void expect_runs_like_lines(const string &message) {
  parse_result lines = parse_with_runs(message, false);
  parse_result runs = parse_with_runs(message, true);
  EXPECT_EQ(runs.document, lines.document);
  EXPECT_EQ(runs.cut, lines.cut);
  ASSERT_EQ(runs.files.size(), lines.files.size());
  for (size_t i = 0; i < runs.files.size(); ++i) {
    EXPECT_EQ(runs.files[i].size(), lines.files[i].size()) << "part file " << i;
    EXPECT_TRUE(runs.files[i] == lines.files[i]) << "part file " << i << " differs";
  }
}

// Base64 text of `bytes` in lines of random widths from `widths`.
string base64_widths(const string &bytes, const vector<size_t> &widths, unsigned seed) {
  string flat = base64(bytes, bytes.size() * 2 + 4);
  flat.resize(flat.size() - 2);  // the one line's CR LF
  std::mt19937 gen(seed);
  string out;
  for (size_t at = 0; at < flat.size();) {
    size_t w = widths[gen() % widths.size()];
    out += flat.substr(at, w) + "\r\n";
    at += w;
  }
  return out;
}

string in_multipart(const string &body, const string &tail = "--b--\r\n") {
  return multipart("b", "--b\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body + tail);
}

TEST(CmimeB64Runs, CraftedBodies) {
  const string data = random_bytes(300000, 11);
  const string lines76 = base64(data, 76);
  const size_t fill = CFILE_BUFFER_SIZE;
  // A body of 76-digit lines with `extra` put in at the start of line `at`.
  auto with_line = [&](size_t at, const string &extra) {
    string body = lines76;
    return body.insert(at * 78, extra);
  };
  // The delimiter placed so that it starts `shift` bytes before a fill edge.
  auto delimiter_at_fill_edge = [&](int shift) {
    string head = in_multipart("", "");
    size_t room = fill - head.size() - static_cast<size_t>(shift);
    string body = base64(data, 76).substr(0, room - room % 78);
    body += string(room - body.size() - 2, 'Q') + "\r\n";
    return head + body + "--b\r\n\r\nsecond\r\n--b--\r\n";
  };
  struct run_case {
    string name;
    string message;
  };
  vector<run_case> cases = {
      {"clean lines in a multipart", in_multipart(lines76)},
      {"clean lines as the message's own body", encoded_message("base64", lines76)},
      {"LF line ends only", in_multipart(base64_widths(data, {76}, 1) + "\n")},
      {"odd widths", in_multipart(base64_widths(data, {1, 3, 5, 7, 77, 79, 130}, 2))},
      {"stray bytes", in_multipart(with_line(100, "Q\x80 \t") + with_line(7, "\xff\x00"))},
      {"padding in the middle", in_multipart(with_line(500, "QQ==QUJD\r\nQUJ=\r\n="))},
      {"= at the start of lines", in_multipart(with_line(900, "=\r\n=QUJD\r\n"))},
      {"bare CR and LF inside lines", in_multipart(with_line(40, "QU\rJD\nQU\r\r\nJD\r\n"))},
      {"dash lines that are not delimiters",
       in_multipart(with_line(300, "-QUJD\r\n--c\r\n-\r\n--\r\n"))},
      {"delimiter in the middle", in_multipart(with_line(2000, "--b\r\n\r\ntext\r\n"))},
      {"begin lines in the message's own body",
       encoded_message("base64", with_line(1000, uu_cat + "bQUJD\r\nbegin\r\n"))},
      {"begin lines in a part", in_multipart(with_line(1000, uu_cat))},
      {"cut before the closing delimiter", in_multipart(lines76.substr(0, 200000 + 37), "")},
      {"cut after a line end", in_multipart(lines76.substr(0, 78 * 1000), "")},
      {"no line end at all", in_multipart(base64(data, data.size() * 2).substr(0, 250000), "")},
      {"empty body", in_multipart("")},
      {"TNEF stream",
       multipart("b", "--b\r\nContent-Type: application/ms-tnef\r\n\r\n" + lines76 + "--b--\r\n")},
  };
  for (int shift : {-3, -2, -1, 0, 1, 2, 3, 5, 78})
    cases.push_back({"delimiter " + std::to_string(shift) + " before a fill edge",
                     delimiter_at_fill_edge(shift)});
  for (const run_case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_runs_like_lines(c.message);
  }
}

// Past the part-file limit the split points are those of the line writes:
// every width, also lines wider than the 8192-byte write steps, splits alike.
TEST(CmimeB64Runs, SplitsAtTheLimit) {
  const string data = random_bytes(limit * 2 + 5000, 12);
  const vector<vector<size_t>> widths = {{76}, {4}, {5}, {228}, {8190}, {40000}, {1, 76, 3000}};
  for (size_t i = 0; i < widths.size(); ++i) {
    SCOPED_TRACE("widths " + std::to_string(i));
    expect_runs_like_lines(in_multipart(base64_widths(data, widths[i], static_cast<unsigned>(i))));
  }
  // Padding and stray bytes around the limit.
  string body = base64(data, 76);
  for (size_t at = limit / 57 * 78 - 78 * 3; at < limit / 57 * 78 + 78 * 3; at += 78 + 13)
    body.insert(at, at % 2 == 0 ? "=x" : "\x80");
  expect_runs_like_lines(in_multipart(body));
}

// Random bodies: clean lines of random widths with malformed lines, stray
// bytes, padding, line starts that need a look and delimiters sprinkled in,
// sometimes cut short, in a multipart or as the message's own body.
TEST(CmimeB64Runs, RandomBodies) {
  const string extras[] = {"=",     "==\r\n",  "\x80",  " ",       "\r",   "\n",
                           "\r\n-", "\r\n--c", "\r\nb", "\r\n--b", "\r\n", "\r\nbegin 644 x\r\n"};
  for (unsigned trial = 0; trial < 40; ++trial) {
    std::mt19937 gen(100 + trial);
    string data = random_bytes(50000 + gen() % 400000, 200 + trial);
    vector<size_t> widths = {1 + gen() % 100, 76, 4 * (1 + gen() % 30)};
    string body = base64_widths(data, widths, trial);
    unsigned density = 1000 + gen() % 100000;
    for (size_t at = gen() % density; at < body.size(); at += 1 + gen() % density)
      body.insert(at, extras[gen() % std::size(extras)]);
    if (gen() % 4 == 0) body.resize(gen() % body.size());
    SCOPED_TRACE("trial " + std::to_string(trial));
    expect_runs_like_lines(trial % 3 == 0 ? encoded_message("base64", body)
                                          : in_multipart(body, gen() % 2 ? "--b--\r\n" : ""));
    if (HasFailure()) return;
  }
}

// ---- other bodies a run of lines at a time ------------------------------------------
//
// The copy of 7bit, 8bit, binary and unencoded bodies and the decoder of
// quoted-printable ones take the whole lines of a buffer fill at once; the
// files and the document must be those of line by line.

// `size` bytes of text (printable and 8-bit bytes, no CR or LF) in lines of
// random widths from `widths`, each ending in CR LF.
string text_lines(size_t size, const vector<size_t> &widths, unsigned seed) {
  std::mt19937 gen(seed);
  string out;
  while (out.size() < size) {
    size_t w = widths[gen() % widths.size()];
    for (size_t i = 0; i < w; ++i) {
      unsigned ch = 32 + gen() % 224;
      out += static_cast<char>(ch == 127 ? 'x' : ch);
    }
    out += "\r\n";
  }
  return out;
}

string text_part(const string &body, const string &tail = "--b--\r\n",
                 const char *encoding = "8bit") {
  return multipart(
      "b", string("--b\r\nContent-Transfer-Encoding: ") + encoding + "\r\n\r\n" + body + tail);
}

TEST(CmimeTextRuns, CraftedBodies) {
  const string lines = text_lines(300000, {74}, 1);
  const size_t fill = CFILE_BUFFER_SIZE;
  auto with_line = [&](size_t at, const string &extra) {
    string body = lines;
    return body.insert(at * 76, extra);
  };
  auto delimiter_at_fill_edge = [&](int shift) {
    string head = text_part("", "");
    size_t room = fill - head.size() - static_cast<size_t>(shift);
    string body = lines.substr(0, room - room % 76);
    body += string(room - body.size() - 2, 'x') + "\r\n";
    return head + body + "--b\r\n\r\nsecond\r\n--b--\r\n";
  };
  struct run_case {
    string name;
    string message;
  };
  vector<run_case> cases = {
      {"clean lines in a multipart", text_part(lines)},
      {"7bit, binary, other and no encoding",
       multipart("b", "--b\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + lines +
                          "--b\r\nContent-Transfer-Encoding: binary\r\n\r\n" + lines +
                          "--b\r\nContent-Transfer-Encoding: x-other\r\n\r\n" + lines +
                          "--b\r\n\r\n" + lines + "--b--\r\n")},
      {"clean lines as the message's own body", encoded_message("8bit", lines)},
      {"LF line ends only", text_part(text_lines(200000, {10, 74}, 2) + "\n")},
      {"bare CR and LF inside lines", text_part(with_line(40, "ab\rcd\nef\r\r\ngh\n\n\r\n"))},
      {"dash lines that are not delimiters",
       text_part(with_line(300, "-x\r\n--c\r\n-\r\n--\r\n--bb\r\n--b-\r\n"))},
      {"delimiter in the middle", text_part(with_line(2000, "--b\r\n\r\ntext\r\n"))},
      {"begin lines in the message's own body",
       encoded_message("8bit", with_line(1000, uu_cat + "bcd\r\nbegin\r\n"))},
      {"begin lines in a part", text_part(with_line(1000, uu_cat))},
      {"uuencode at the top level", encoded_message("x-uuencode", with_line(1500, uu_cat))},
      {"lines longer than a piece and than a fill",
       text_part(text_lines(600000, {74, 40000, 200000}, 3))},
      {"cut before the closing delimiter", text_part(lines.substr(0, 200000 + 37), "")},
      {"cut after a line end", text_part(lines.substr(0, 76 * 1000), "")},
      {"no line end at all", text_part(string(250000, 'y'), "")},
      {"empty body", text_part("")},
  };
  for (int shift : {-3, -2, -1, 0, 1, 2, 3, 5, 76})
    cases.push_back({"delimiter " + std::to_string(shift) + " before a fill edge",
                     delimiter_at_fill_edge(shift)});
  for (const run_case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_runs_like_lines(c.message);
  }
}

// Past the part-file limit a line is never split between two part files,
// whatever the widths; the run path must split where the line path does.
TEST(CmimeTextRuns, SplitsAtTheLimit) {
  const vector<vector<size_t>> widths = {{74}, {0}, {1}, {2}, {4000}, {40000}, {1, 74, 3000}};
  for (size_t i = 0; i < widths.size(); ++i) {
    SCOPED_TRACE("widths " + std::to_string(i));
    const string body = text_lines(limit * 2 + 5000, widths[i], static_cast<unsigned>(i));
    expect_runs_like_lines(text_part(body));
    parse_result runs = parse_with_runs(text_part(body), true);
    ASSERT_EQ(runs.files.size(), 3u);
    for (const string &f : runs.files) EXPECT_LE(f.size(), limit);
    // Quoted-printable, with escapes and soft breaks in the lines.
    string qp = body;
    for (size_t at = 7; at < qp.size(); at += 997) qp.insert(at, at % 2 ? "=3D" : "=\r\n");
    expect_runs_like_lines(text_part(qp, "--b--\r\n", "quoted-printable"));
  }
}

// Random bodies: lines of random widths with line starts that need a look,
// delimiters and stray line ends sprinkled in, sometimes cut short, in a
// multipart or as the message's own body.
TEST(CmimeTextRuns, RandomBodies) {
  const string extras[] = {
      "\r",       "\n", "\r\n-", "\r\n--c", "\r\nb", "\r\n--b", "\r\n", "-", "\r\nbegin 644 x\r\n",
      "\r\n--b--"};
  for (unsigned trial = 0; trial < 40; ++trial) {
    std::mt19937 gen(300 + trial);
    vector<size_t> widths = {gen() % 100, 74, 1 + gen() % 3000};
    string body = text_lines(50000 + gen() % 1200000, widths, trial);
    unsigned density = 1000 + gen() % 100000;
    for (size_t at = gen() % density; at < body.size(); at += 1 + gen() % density)
      body.insert(at, extras[gen() % std::size(extras)]);
    if (gen() % 4 == 0) body.resize(gen() % body.size());
    SCOPED_TRACE("trial " + std::to_string(trial));
    expect_runs_like_lines(trial % 3 == 0 ? encoded_message("8bit", body)
                                          : text_part(body, gen() % 2 ? "--b--\r\n" : ""));
    if (HasFailure()) return;
  }
}

// Quoted-printable bodies a run at a time: escapes, soft breaks and a lone
// "=" at every place of a line, near the buffer's edges and around the
// part-file limit, decode to what line by line gives.
TEST(CmimeTextRuns, QuotedPrintableBodies) {
  const string pieces[] = {
      "=3D",    "=\r\n", "=41=42", "=",       "==",   "=4",     "=G1",
      "= \r\n", "=\r",   "\r\n-",  "\r\n--b", "\r\n", "=0D=0A", "\r\nbegin 644 x\r\n"};
  for (unsigned trial = 0; trial < 30; ++trial) {
    std::mt19937 gen(500 + trial);
    vector<size_t> widths = {gen() % 80, 74, 1 + gen() % 2000};
    string body = text_lines(50000 + gen() % (trial % 5 == 0 ? 2500000 : 400000), widths, trial);
    unsigned density = 20 + gen() % 3000;
    for (size_t at = gen() % density; at < body.size(); at += 1 + gen() % density)
      body.insert(at, pieces[gen() % std::size(pieces)]);
    if (gen() % 4 == 0) body.resize(gen() % body.size());
    SCOPED_TRACE("trial " + std::to_string(trial));
    expect_runs_like_lines(trial % 3 == 0
                               ? encoded_message("quoted-printable", body)
                               : text_part(body, gen() % 2 ? "--b--\r\n" : "", "quoted-printable"));
    if (HasFailure()) return;
  }
}

// ---- uuencode ---------------------------------------------------------------------

TEST(CmimeUuencode, BeginLines) {
  struct begin_case {
    string line;
    const char *want;  // null: not a begin line
  };
  const begin_case cases[] = {
      {"begin 644 photo.jpg\r\n", "photo.jpg"},
      {"begin 0644 photo.jpg\r\n", "photo.jpg"},
      {"begin 644 my photo.jpg\r\n", "my photo.jpg"},
      {"begin 1 a", "a"},
      {"begin 777 a\r\n", "a"},
      {"begin 999 x\r\n", nullptr},
      {"begin 0 x\r\n", nullptr},
      {"begin abc x\r\n", nullptr},
      {"begin 644\r\n", nullptr},
      {"begin 644 \r\n", nullptr},
      {"Begin 644 x\r\n", nullptr},
      {"beginning 5 apples\r\n", "apples"},
      {"begin-base64 644 x\r\n", "x"},
      {"begin +12 x\r\n", "x"},
      {"begin -12 x\r\n", nullptr},
      {"begin 778 x\r\n", nullptr},
      {"begin 644 a\rb\r\n", "a"},
      {"begin\t644 x\r\n", nullptr},
      {"begi", nullptr},
  };
  for (const begin_case &c : cases) {
    SCOPED_TRACE(c.line);
    cstring_owner line = make_cstring(c.line);
    cstring_owner name(cmime_parse_uu_begin(line.get()));
    if (c.want == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(string(name->buffer, static_cast<size_t>(name->length)), c.want);
    }
    EXPECT_EQ(string(line->buffer, static_cast<size_t>(line->length)), c.line);  // unchanged
  }
  EXPECT_EQ(cmime_parse_uu_begin(nullptr), nullptr);
}

TEST(CmimeUuencode, EncodedLines) {
  // 45 bytes, the usual full line, whose length character is "M".
  string m45 = random_bytes(45, 7);
  // The rows differ in how the encoded data ends and in what is then left for the text body.
  struct uu_case {
    const char *name;
    string lines;
    string want;
    string rest;  // what stays in the text body
  };
  // The line that ends the data is used up and does not reach the text. "#0v%T" ends it because
  // "v" lies outside the code's range. In "&0V%T0V%t" the length is 6, and the first group gives
  // "Cat" before the bad "t" stops the second. "M0V%T" promises 45 bytes and has one group: its
  // three bytes are kept and the data ends there. A line of length zero, "`" or a blank, does not
  // end anything.
  const uu_case cases[] = {
      {"cat", "#0V%T\r\nend\r\n", "Cat", ""},
      {"full line", uuencode(m45, 45) + "end\r\n", m45, ""},
      {"zero lines skipped", "`\r\n \r\n#0V%T\r\nend\r\n", "Cat", ""},
      {"bad character ends", "#0V%T\r\n#0v%T\r\n", "Cat", "after\r\n"},
      {"earlier groups of a bad line kept", "&0V%T0V%t\r\n", "Cat", "next\r\n"},
      {"empty line ends", "#0V%T\r\n\r\n", "Cat", "after\r\n"},
      {"short line ends", "M0V%T\r\n", "Cat", "after\r\n"},
      {"missing end line", "#0V%T\r\n", "Cat", ""},
      {"end needs three bytes", "#0V%T\r\nen\r\n", "Cat", "x\r\n"},
  };
  for (const uu_case &c : cases) {
    SCOPED_TRACE(c.name);
    parsed p("Subject: u\r\n\r\nbegin 644 f\r\n" + c.lines + c.rest);
    ASSERT_NE(p.email, nullptr);
    EXPECT_EQ(body_of(p.get("sub", "file")), c.want);
    // Whatever follows the ending line must continue the text body, so a damaged file cannot
    // swallow the rest of the message.
    EXPECT_EQ(body_of(p.get("file")), c.rest);
  }
}

// ---- hostile input ----------------------------------------------------------------

#ifdef TORVANE_CHECKING
// The checking build verifies each whole map on every insertion: keep the
// element counts that make that quadratic small there.
constexpr size_t hostile_scale = 20;
#else
// Divides the input sizes below. At 1 they are a line of 100 MiB, 100000 nested levels, a million
// header lines and 50000 parts; at 20 they are 5 MiB, 5000, 50000 and 2500.
constexpr size_t hostile_scale = 1;
#endif

#ifndef _WIN32
// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const char *field) {
  // The file is opened anew for each call, because the kernel produces its text at the time of
  // reading.
  std::ifstream in("/proc/self/status");
  string line;
  while (std::getline(in, line))
    if (line.rfind(string(field) + ":", 0) == 0) return atol(line.c_str() + strlen(field) + 1);
  return -1;
}

// Starts a new peak-memory measurement: the peak is reset to the current
// resident size (which a forked child inherits from its parent).
long start_peak() {
  // Returns free heap pages to the system first. Otherwise the parse could fill memory that
  // already counts as resident, and its use would not show as growth.
  malloc_trim(0);
  // The stream is a temporary that is flushed and closed at the end of this statement, so the
  // reset has happened before the size is read below.
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

template <typename Make, typename Check>
long parse_in_child(Make make, Check check) {
  pid_t pid = fork();
  if (pid == 0) {
    {
      TempDir dir;
      string path = dir.file("message");
      {
        std::ofstream out(path, std::ios::binary);
        make(out);
      }
      cfile *f = cfile_open(path.c_str(), O_RDONLY);
      spool_owner tmpl = make_spool(dir.file(""));
      long before = start_peak();
      xml_node *email = cmime_file_parse(nullptr, &f, tmpl.get());
      long rss = status_kib("VmHWM") - before;
      bool ok = email != nullptr && check(email);
      cxml_node_destroy(nullptr, &email);
      cfile_destroy(&f);
      FILE *report = fopen((string("/tmp/cmime_rss_") + std::to_string(getpid())).c_str(), "w");
      if (report != nullptr) {
        fprintf(report, "%ld\n", ok ? rss : -1);
        fclose(report);
      }
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  string report = "/tmp/cmime_rss_" + std::to_string(pid);
  long rss = -2;
  if (FILE *in = fopen(report.c_str(), "r")) {
    if (fscanf(in, "%ld", &rss) != 1) rss = -2;
    fclose(in);
  }
  unlink(report.c_str());
  return WIFEXITED(status) ? rss : -3;
}

#endif

// ---- header limits ------------------------------------------------------------

string field_of(parsed &p, const char *name) {
  xml_node *field = p.get("headers", name);
  return field != nullptr ? text_of(field) : string("<none>");
}

TEST(CmimeHeaderLimits, LongFieldIsCutAtTheLimit) {
  const size_t most = static_cast<size_t>(CMIME_MAX_FIELD_LENGTH);
  const string prefix = "X-Long: ";
  const string after = "\r\nSubject: after\r\n\r\nbody\r\n";
  struct long_case {
    const char *name;
    string message;
    string want_value;  // x-long
    string want_subject;
    int want_cut;
  };
  // A line cut in a two-byte UTF-8 sequence keeps the bytes before it.
  const string before_e = string(most - prefix.size() - 1, 'u');
  const long_case cases[] = {
      {"at the limit", prefix + string(most - prefix.size() - 2, 'a') + after,
       string(most - prefix.size() - 2, 'a'), "after", 0},
      {"over it", prefix + string(2 * most, 'a') + after, string(most - prefix.size(), 'a'),
       "after", 1},
      {"without a line end", prefix + string(2 * most, 'a'), string(most - prefix.size(), 'a'),
       "<none>", 1},
      {"inside a UTF-8 sequence", prefix + before_e + "\xC3\xA9" + after, before_e, "after", 1},
  };
  for (const long_case &c : cases) {
    SCOPED_TRACE(c.name);
    parsed p(c.message);
    ASSERT_NE(p.email, nullptr);
    EXPECT_EQ(field_of(p, "x-long"), c.want_value);
    EXPECT_EQ(field_of(p, "subject"), c.want_subject);
    EXPECT_EQ(p.outcome.fields_cut, c.want_cut);
    EXPECT_STREQ(p.outcome.cut_field, c.want_cut != 0 ? "x-long" : "");
    if (c.want_subject == "after") {
      EXPECT_EQ(body_of(p.get("file")), "body\r\n");  // the body is still found
    }
  }
}

TEST(CmimeHeaderLimits, FoldedFieldIsCutAtALine) {
  const string line(999, 'f');
  string message = "X-Folded: start\r\n";
  for (int i = 0; i < 1500; ++i) message += " " + line + "\r\n";
  message += "X-Next: n\r\n\r\nbody\r\n";
  parsed p(message);
  ASSERT_NE(p.email, nullptr);
  string value = field_of(p, "x-folded");
  // "start", then " " + line per folded line, as many as fit.
  const size_t per_line = 1 + line.size();
  const size_t lines = (static_cast<size_t>(CMIME_MAX_FIELD_LENGTH) - 5) / per_line;
  EXPECT_EQ(value.size(), 5 + lines * per_line);
  EXPECT_EQ(value.substr(value.size() - per_line), " " + line);
  EXPECT_EQ(field_of(p, "x-next"), "n");  // later folded lines were not glued to it
  EXPECT_EQ(p.outcome.fields_cut, 1);
  EXPECT_STREQ(p.outcome.cut_field, "x-folded");
}

TEST(CmimeHeaderLimits, HeaderTextOfAMessageIsBounded) {
  // Twenty fields spend the message's header text but for a few bytes
  // (each costs its name, its value and CMIME_FIELD_COST); after that only
  // the fields the parser reads are kept, shortened to what it reads: the
  // multipart's boundary still splits the parts, a part's type stays, its
  // file name and subject go, and the message's own subject stays.
  const size_t cost = static_cast<size_t>(CMIME_MAX_HEADER_TEXT / 20);
  const string big(cost - 7 - static_cast<size_t>(CMIME_FIELD_COST), 'v');
  const int fields = 30;
  string message;
  for (int i = 0; i < fields; ++i) {
    char name[16];
    snprintf(name, sizeof name, "X-Big%02d", i);
    message += string(name) + ": " + big + "\r\n";
  }
  message += "Subject: first\r\n";
  message += multipart("\"b\"; more=\"" + string(500, 'm') + "\"",
                       "--b\r\nContent-Type: text/plain; name=\"" + string(500, 'n') +
                           "\"\r\nSubject: part\r\nX-Other: o\r\n\r\nbody\r\n" +
                           "--b\r\n\r\nsecond\r\n--b--\r\n");
  parsed p(message);
  ASSERT_NE(p.email, nullptr);
  xml_node *headers = p.get("headers");
  const int want_kept = 20;
  EXPECT_EQ(cxml_node_child_count(nullptr, headers), want_kept + 2);  // x-big*, subject, c-t
  EXPECT_EQ(field_of(p, "subject"), "first");
  xml_node *boundary = p.get("headers", "content-type", "boundary");
  ASSERT_NE(boundary, nullptr);
  EXPECT_EQ(text_of(boundary), "b");
  vector<xml_node *> subs = children(p.email.get(), "sub");
  ASSERT_EQ(subs.size(), 2u);
  xml_node *part_headers = cxml_node_get(nullptr, subs[0], "sub", "headers", nullptr);
  EXPECT_EQ(render(part_headers), "headers{content-type[case=b]\"text/plain\"}");
  EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[0], "sub", "file", nullptr)), "body\r\n");
  EXPECT_EQ(body_of(cxml_node_get(nullptr, subs[1], "sub", "file", nullptr)), "second\r\n");
  EXPECT_EQ(p.outcome.fields_dropped, fields - want_kept + 2);  // x-big*, the part's two
  EXPECT_EQ(p.outcome.fields_cut, 2);                           // the two content types
  EXPECT_STREQ(p.outcome.cut_field, "x-big20");

  // A uuencoded file's name counts as header text: past it, only its start
  // is kept.
  const string name(1000, 'c');
  parsed uu(string(message, 0, message.find("Subject: first")) + "\r\n" + uu_cat.substr(0, 10) +
            name + uu_cat.substr(17));
  ASSERT_NE(uu.email, nullptr);
  xml_node *uu_file = uu.get("sub", "file");
  ASSERT_NE(uu_file, nullptr);
  const char *kept = cxml_node_getattribute(nullptr, uu_file, "name");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(string(kept), name.substr(0, static_cast<size_t>(CMIME_FIELD_PAST_BUDGET)));
  EXPECT_EQ(text_of(uu.get("sub", "content-disposition", "filename")), kept);
  EXPECT_EQ(uu.outcome.fields_cut, 1);
}

// Shows that a line is processed in pieces: one line of 100 MiB must come out complete while
// memory grows by less than 16 MiB.
TEST(CmimeHostile, HundredMiBOnOneLine) {
#ifdef _WIN32
  GTEST_SKIP() << "measures peak memory in a forked child (fork, /proc)";
#else
  const size_t size = (100u << 20) / hostile_scale;
  for (const char *encoding : {"8bit", "quoted-printable", "base64"}) {
    SCOPED_TRACE(encoding);
    long rss = parse_in_child(
        [&](std::ofstream &out) {
          out << encoded_message(encoding, "");
          // "Q" is plain text, needs no quoted-printable escape and is a base64 digit, so the same
          // input works for the three encodings.
          string chunk(1 << 16, 'Q');
          // The size is a whole number of 64 KiB chunks at either scale, 1600 or 80, so exactly
          // size bytes are written. The expected totals rely on that.
          for (size_t n = 0; n < size; n += chunk.size()) out << chunk;
          out << "\r\n";
        },
        [&](xml_node *email) {
          xml_node *file = cxml_node_get(nullptr, email, "email", "file", nullptr);
          size_t total = 0;
          for (size_t s : part_sizes(file)) total += s;
          // Four digits make three bytes and the CR LF adds none: 104857600 digits give 78643200
          // bytes. The other two encodings keep the CR LF, which is the + 2.
          size_t want = strcmp(encoding, "base64") == 0 ? size / 4 * 3 : size + 2;
          return total == want;
        });
    EXPECT_GE(rss, 0) << "parse failed or decoded the wrong size";
    // At full scale the bound is under a sixth of the line's length, so holding the line in memory
    // even once would fail here.
    EXPECT_LT(rss, 16 * 1024) << "growth of the peak resident size in KiB";
  }
#endif
}

TEST(CmimeHostile, NestingIsBounded) {
#ifdef _WIN32
  GTEST_SKIP() << "measures peak memory in a forked child (fork, /proc)";
#else
  // Far more levels than the parser follows, so unbounded recursion would exhaust the stack and
  // show as -3 from the child.
  const size_t levels = 100000 / hostile_scale;
  long rss = parse_in_child(
      [&](std::ofstream &out) {
        // "b<n>." so that no boundary is a prefix of another.
        out << "Content-Type: multipart/mixed; boundary=b0.\r\n\r\n";
        // Each level is the single part of the one above and declares the next boundary.
        for (size_t i = 1; i <= levels; ++i)
          out << "--b" << i - 1 << ".\r\nContent-Type: multipart/mixed; boundary=b" << i
              << ".\r\n\r\n";
        out << "--b" << levels << ".\r\n\r\ndeep\r\n";
        // Closes from the innermost level outwards. The decrement inside the condition lets an
        // unsigned counter reach 0 and still stop.
        for (size_t i = levels + 1; i-- > 0;) out << "--b" << i << ".--\r\n";
      },
      [&](xml_node *email) {
        // Walks down by hand, since cxml_node_get wants the node's own name first: email for the
        // root and sub from then on.
        xml_node *n = email;
        const char *name = "email";
        int depth = 0;
        while (xml_node *sub = cxml_node_get(nullptr, n, name, "sub", nullptr)) {
          n = sub;
          name = "sub";
          ++depth;
        }
        // The multipart at the bound is a leaf holding every deeper line.
        xml_node *file = cxml_node_get(nullptr, n, "sub", "file", nullptr);
        string body = file != nullptr ? body_of(file) : "";
        // The deepest sub declared boundary b<CMIME_MAX_DEPTH>, and its own closing line must be
        // in its file. That shows the leaf was read up to its parent's delimiter and not merely to
        // the first line that looked like one.
        return depth == CMIME_MAX_DEPTH && body.find("deep\r\n") != string::npos &&
               body.rfind("--b" + std::to_string(CMIME_MAX_DEPTH) + ".--\r\n") != string::npos;
      });
  // No bound on memory here: the value just has to show that the child neither crashed nor failed
  // its check.
  EXPECT_GE(rss, 0);
#endif
}

TEST(CmimeHostile, MillionHeaderLinesAndManyParts) {
#ifdef _WIN32
  GTEST_SKIP() << "measures peak memory in a forked child (fork, /proc)";
#else
  // Far more fields than a block keeps: the first CMIME_MAX_HEADER_FIELDS
  // become elements (with their folded lines), the rest are read past, and
  // the body after them is still found and stored.
  const size_t lines = 1000000 / hostile_scale;
  ASSERT_GT(lines / 2, static_cast<size_t>(CMIME_MAX_HEADER_FIELDS));
  long header_rss = parse_in_child(
      [&](std::ofstream &out) {
        for (size_t i = 0; i < lines; ++i) out << (i % 2 == 0 ? "X-A: " : "\tfold ") << i << "\r\n";
        out << "\r\nbody\r\n";
      },
      [&](xml_node *email) {
        xml_node *headers = cxml_node_get(nullptr, email, "email", "headers", nullptr);
        vector<xml_node *> fields = children(headers, "x-a");
        size_t last = 2 * (CMIME_MAX_HEADER_FIELDS - 1);
        return cxml_node_child_count(nullptr, headers) == CMIME_MAX_HEADER_FIELDS + 1 &&
               fields.size() == static_cast<size_t>(CMIME_MAX_HEADER_FIELDS) &&
               text_of(fields.front()) == "0 fold 1" &&
               text_of(fields.back()) ==
                   std::to_string(last) + " fold " + std::to_string(last + 1) &&
               body_of(cxml_node_get(nullptr, email, "email", "file", nullptr)) == "body\r\n";
      });
  EXPECT_GT(header_rss, -1);
  // Without the cap the elements alone took some 360 bytes per field line.
  EXPECT_LT(header_rss, 16 * 1024) << "growth of the peak resident size in KiB";
  const size_t parts = 50000 / hostile_scale;
  EXPECT_GT(parse_in_child(
                [&](std::ofstream &out) {
                  out << multipart("p", "");
                  for (size_t i = 0; i < parts; ++i) out << "--p\r\n\r\npart " << i << "\r\n";
                  out << "--p--\r\n";
                },
                [&](xml_node *email) {
                  vector<xml_node *> subs = children(email, "sub");
                  return subs.size() == parts &&
                         body_of(cxml_node_get(nullptr, subs.back(), "sub", "file", nullptr)) ==
                             "part " + std::to_string(parts - 1) + "\r\n";
                }),
            -1);
#endif
}

// ---- the part limit ------------------------------------------------------------

// Every `sub` counts against max_parts: multipart parts at any depth,
// uuencoded files, a TNEF attachment set and each attachment in it. Past
// the limit the parse gives up whole, leaving no part
// file, and says why; at the limit it is an ordinary parse.
// A TNEF stream of `count` attachments (records with their checksums).
string tnef_with_attachments(int count) {
  auto le = [](string &out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  auto record = [&le](string &out, uint32_t attribute, const string &data) {
    out += '\x02';
    le(out, attribute, 4);
    le(out, static_cast<uint32_t>(data.size()), 4);
    out += data;
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    le(out, sum & 0xFFFF, 2);
  };
  string stream;
  le(stream, 0x223E9F78, 4);
  le(stream, 1, 2);
  for (int i = 0; i < count; ++i) {
    record(stream, 0x00069002, string(14, '\x01'));                         // attAttachRendData
    record(stream, 0x00018010, "f" + std::to_string(i) + string(1, '\0'));  // attAttachTitle
    record(stream, 0x0006800F, "x");                                        // attAttachData
  }
  return stream;
}

TEST(CmimePartLimit, EverySubCountsAndTheParseGivesUpPastTheLimit) {
  auto multipart = [](const string &boundary, const vector<string> &parts) {
    string m;
    for (const string &p : parts) m += "--" + boundary + "\r\n" + p;
    return m + "--" + boundary + "--\r\n";
  };
  const string head = "Subject: x\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n";
  const string leaf = "\r\ntext\r\n";
  const string nested = "Content-Type: multipart/mixed; boundary=\"c\"\r\n\r\n" +
                        multipart("c", {leaf, leaf}) + "\r\n";
  struct Case {
    const char *name;
    string message;
    int32_t parts;  // the message's sub elements
  } cases[] = {
      {"three parts", head + multipart("a", {leaf, leaf, leaf}), 3},
      {"nested parts count", head + multipart("a", {nested, leaf}), 4},
      {"uuencoded files count", "Subject: x\r\n\r\ntext\r\n" + uu_cat + uu_cat, 2},
      {"TNEF attachments count",
       head + multipart("a", {"Content-Type: application/ms-tnef\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" +
                              base64(tnef_with_attachments(3), 76)}),
       5},  // the part, the set, its three attachments
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t max_parts : {c.parts - 1, c.parts, 0}) {
      SCOPED_TRACE(max_parts);
      parsed p(c.message, max_parts);
      bool refused = max_parts != 0 && c.parts > max_parts;
      EXPECT_EQ(p.email == nullptr, refused);
      EXPECT_EQ(p.outcome.too_many_parts, refused ? 1 : 0);
      if (refused) {
        EXPECT_EQ(p.part_files(), 0u);
      }
    }
  }
}

// A parse keeps its limit, its count and its part-file writer in its own
// context: parses on several threads at once, some past their limit, some
// handing their part files to a writer, each end as the same parse alone
// on one thread does.
TEST(CmimePartLimit, ParsesOnSeveralThreadsKeepTheirOwnState) {
  const string big(3 * CFILE_WRITE_BUFFER_SIZE + 5, 'x');
  const string message = "Content-Type: multipart/mixed; boundary=\"a\"\r\n\r\n--a\r\n\r\n" + big +
                         "\r\n--a\r\n\r\ntwo\r\n--a\r\n\r\nthree\r\n--a--\r\n";
  parsed alone(message);
  ASSERT_NE(alone.email, nullptr);
  vector<string> want;
  for (xml_node *sub : children(alone.email.get(), "sub"))
    want.push_back(body_of(cxml_node_get(nullptr, sub, "sub", "file", nullptr)));
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(want[0], big + "\r\n");

  struct run {
    int32_t max_parts;  // 2: refused at the third part
    bool behind;
    int refused = 0;
    int wrong = 0;
    int left_behind = 0;
  };
  vector<run> runs = {{2, true}, {0, true}, {2, false}, {0, false}};
  auto work = [&message, &want](run *r) {
    TempDir dir;
    write_file(dir.file("message"), message);
    spool_owner tmpl = make_spool(dir.file(""));
    for (int round = 0; round < 8; ++round) {
      spool_behind *writer = r->behind ? spool_behind_new() : nullptr;
      cfile *f = cfile_open(dir.file("message").c_str(), O_RDONLY);
      cmime_outcome outcome{};
      spool_parts made;
      cxml_node_owner email(
          cmime_message_parse(nullptr, &f, tmpl.get(), r->max_parts, writer, &outcome, &made));
      cfile_destroy(&f);
      if (spool_behind_destroy(&writer) != 0) ++r->wrong;
      if (email == nullptr) {
        r->refused += outcome.too_many_parts;
        if (dir.count() != 1) ++r->left_behind;
        continue;
      }
      vector<string> got;
      for (xml_node *sub : children(email.get(), "sub"))
        got.push_back(body_of(cxml_node_get(nullptr, sub, "sub", "file", nullptr)));
      if (got != want) ++r->wrong;
      spool_parts_remove(nullptr, &made);
    }
  };
  vector<std::thread> threads;
  for (run &r : runs) threads.emplace_back(work, &r);
  for (std::thread &t : threads) t.join();
  for (const run &r : runs) {
    SCOPED_TRACE(testing::Message() << "max_parts " << r.max_parts << ", behind " << r.behind);
    EXPECT_EQ(r.refused, r.max_parts != 0 ? 8 : 0);
    EXPECT_EQ(r.wrong, 0);
    EXPECT_EQ(r.left_behind, 0);
  }
}

// ---- part files that cannot be made or written ---------------------------------

TEST(CmimeFailure, NoTemporaryDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "_tempnam falls back to another folder when the one named is missing";
#else
  TempDir dir;
  write_file(dir.file("m"), worked_example);
  cfile *f = cfile_open(dir.file("m").c_str(), O_RDONLY);
  spool_owner tmpl = make_spool(dir.file("missing/"));
  cmime_outcome outcome{};
  EXPECT_EQ(cmime_message_parse(nullptr, &f, tmpl.get(), 0, nullptr, &outcome), nullptr);
  EXPECT_EQ(outcome.part_file_error, ENOENT);  // the reason reaches the caller
  cfile_destroy(&f);
  EXPECT_EQ(dir.count(), 1u);
#endif
}

TEST(CmimeFailure, DescriptorsRunOutMidParse) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork and RLIMIT_NOFILE";
#else
  pid_t pid = fork();
  if (pid == 0) {
    int code = 1;
    {
      TempDir dir;
      write_file(dir.file("m"), "Subject: x\r\n\r\ntext\r\n" + uu_cat + "more\r\n");
      cfile *f = cfile_open(dir.file("m").c_str(), O_RDONLY);
      spool_owner tmpl = make_spool(dir.file(""));
      // One spare descriptor: the text body's part file gets it, the
      // uuencoded file's part file cannot be made.
      rlimit low{static_cast<rlim_t>(f->fd + 2), static_cast<rlim_t>(f->fd + 2)};
      if (setrlimit(RLIMIT_NOFILE, &low) == 0) {
        cmime_outcome outcome{};
        xml_node *email = cmime_message_parse(nullptr, &f, tmpl.get(), 0, nullptr, &outcome);
        code = email == nullptr && dir.count() == 1 ? 0 : 2;
        if (code == 0 && outcome.part_file_error != EMFILE) code = 3;
        cxml_node_destroy(nullptr, &email);
      }
      cfile_destroy(&f);
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// A real full disk: a 64 KiB tmpfs in a private mount namespace (root only).
TEST(CmimeFailure, FullDiskRemovesEveryPartFile) {
#ifdef _WIN32
  GTEST_SKIP() << "needs fork, a mount namespace and a small tmpfs";
#else
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    int code = 77;
    {
      TempDir src;
      TempDir dir;
      if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") == 0) {
        write_file(src.file("m"), multipart("b",
                                            "--b\r\n\r\nsmall first part\r\n--b\r\n"
                                            "Content-Transfer-Encoding: base64\r\n\r\n" +
                                                base64(random_bytes(200000, 8), 76) + "--b--\r\n"));
        cfile *f = cfile_open(src.file("m").c_str(), O_RDONLY);
        spool_owner tmpl = make_spool(dir.file(""));
        cmime_outcome outcome{};
        xml_node *email = cmime_message_parse(nullptr, &f, tmpl.get(), 0, nullptr, &outcome);
        code = email == nullptr && dir.count() == 0 ? 0 : 1;
        if (code == 0 && outcome.part_file_error != ENOSPC) code = 2;
        cxml_node_destroy(nullptr, &email);
        cfile_destroy(&f);
        umount(dir.path().c_str());
      }
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
