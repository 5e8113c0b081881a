// Tests of config_read and document_complete on trees read from XML text,
// of the two HTTP library callbacks, curl_write and curl_error.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driver/curl_binding.h"
#include "driver/driver.h"
#include "driver/metrics.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

const std::string kSep(1, torvane_test::kSeparator);

// A configuration document read from text, with the settings read from it.
class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    config_release(&config_);
    cxml_root_destroy(nullptr, &doc_);
  }

  // Reads `xml` and runs config_read on its document element.
  int Read(const std::string &xml) {
    doc_ = cxml_root_new(nullptr);
    EXPECT_NE(doc_, nullptr);
    EXPECT_EQ(read_xml_text(nullptr, doc_, xml), 1) << xml;
    return config_read(nullptr, doc_->root, &config_);
  }

  static std::string Text(const cstring *s) {
    return s == nullptr ? std::string("<unset>")
                        : std::string(s->buffer, static_cast<size_t>(s->length));
  }
  static std::string Template(const run_config &config, spool_kind kind) {
    return config.tmp == nullptr ? std::string("<unset>") : spool_template(config.tmp, kind);
  }

  xml_data *doc_ = nullptr;
  run_config config_{};
};

TEST_F(ConfigTest, EmptyConfigurationGivesTheDefaults) {
  ASSERT_EQ(Read("<configuration/>"), 0);
  EXPECT_EQ(Template(config_, spool_kind::copy), "torvmail_XXXXXX");
  EXPECT_EQ(Template(config_, spool_kind::part), "torvmime_XXXXXX");
  EXPECT_EQ(config_.debug_xml, 0);
  EXPECT_EQ(config_.debug_curl, 0);
  EXPECT_EQ(config_.superclean, 0);
  EXPECT_EQ(config_.ssl_cainfo, nullptr);
  EXPECT_EQ(config_.ssl_capath, nullptr);
  EXPECT_EQ(config_.ssl_verify, -1);
  EXPECT_EQ(config_.max_pop3_messages, 1024);
  EXPECT_EQ(config_.pop3_timeout, 30);
  EXPECT_EQ(config_.libcurl_path, nullptr);
  EXPECT_EQ(config_.keep_days, 7);
  // What the parser script receives beyond the document: all off.
  EXPECT_EQ(config_.envelope, 0);
  EXPECT_EQ(config_.raw, 0);
  EXPECT_EQ(config_.utf8, 0);
  EXPECT_EQ(config_.idempotency, 0);
}

TEST_F(ConfigTest, EverySettingIsRead) {
  ASSERT_EQ(Read(R"(<configuration>
      <global>
        <tmp_dir value="/var/spool/x"/>
        <max_pop3_messages value="7"/>
        <pop3_timeout value="12"/>
        <libcurl value="/usr/lib/libcurl.so.4"/>
        <envelope value="1"/><raw value="2"/><utf8 value="1"/><idempotency value="3"/>
      </global>
      <debug><xml value="1"/><curl value="2"/><superclean value="1"/></debug>
      <ssl><cainfo value="/etc/ca.pem"/><capath value="/etc/certs"/>
           <verify value="2"/></ssl>
    </configuration>)"),
            0);
  EXPECT_EQ(Template(config_, spool_kind::copy), "/var/spool/x" + kSep + "torvmail_XXXXXX");
  EXPECT_EQ(Template(config_, spool_kind::part), "/var/spool/x" + kSep + "torvmime_XXXXXX");
  EXPECT_EQ(config_.debug_xml, 1);
  EXPECT_EQ(config_.debug_curl, 2);
  EXPECT_EQ(config_.superclean, 1);
  EXPECT_EQ(Text(config_.ssl_cainfo), "/etc/ca.pem");
  EXPECT_EQ(Text(config_.ssl_capath), "/etc/certs");
  EXPECT_EQ(config_.ssl_verify, 2);
  EXPECT_EQ(config_.envelope, 1);
  EXPECT_EQ(config_.raw, 2);
  EXPECT_EQ(config_.utf8, 1);
  EXPECT_EQ(config_.idempotency, 3);
  EXPECT_EQ(config_.max_pop3_messages, 7);
  EXPECT_EQ(config_.pop3_timeout, 12);
  EXPECT_EQ(Text(config_.libcurl_path), "/usr/lib/libcurl.so.4");
}

// Integer settings: white space and a sign, digits up to the first other
// character, no digits give 0; values past 32 bits are clamped, not wrapped.
TEST_F(ConfigTest, IntegerSettingsAreReadAsDecimalPrefixes) {
  struct Case {
    const char *value;
    int32_t want;
  };
  const Case cases[] = {
      {"1", 1},
      {"true", 0},
      {"  42", 42},
      {"+5x", 5},
      {"-3", -3},
      {"12abc", 12},
      {"", 0},
      {"0x10", 0},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    config_release(&config_);
    cxml_root_destroy(nullptr, &doc_);
    ASSERT_EQ(Read(std::string("<configuration><debug><xml value=\"") + c.value +
                   "\"/></debug><ssl><verify value=\"" + c.value +
                   "\"/></ssl><global><max_pop3_messages value=\"" + c.value +
                   "\"/></global></configuration>"),
              0);
    EXPECT_EQ(config_.debug_xml, c.want);
    EXPECT_EQ(config_.ssl_verify, c.want);
    EXPECT_EQ(config_.max_pop3_messages, c.want);
  }
}

TEST_F(ConfigTest, TimeoutBelowOneBecomesThirty) {
  const struct {
    const char *value;
    int32_t want;
  } cases[] = {{"0", 30}, {"-5", 30}, {"abc", 30}, {"1", 1}, {"45", 45}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    config_release(&config_);
    cxml_root_destroy(nullptr, &doc_);
    ASSERT_EQ(Read(std::string("<configuration><global><pop3_timeout value=\"") + c.value +
                   "\"/></global></configuration>"),
              0);
    EXPECT_EQ(config_.pop3_timeout, c.want);
  }
}

TEST_F(ConfigTest, TmpDirForms) {
  const struct {
    const char *global;
    const char *want_mail;
  } cases[] = {
#ifdef _WIN32
      // The separator tested and added is the backslash.
      {"<tmp_dir value=\"C:\\spool\\x\\\"/>", "C:\\spool\\x\\torvmail_XXXXXX"},
      {"<tmp_dir value=\"C:\\spool\\x\"/>", "C:\\spool\\x\\torvmail_XXXXXX"},
      {"<tmp_dir value=\"C:/spool/x/\"/>", "C:/spool/x/\\torvmail_XXXXXX"},
      {"<tmp_dir value=\"\\\"/>", "\\torvmail_XXXXXX"},
#else
      {"<tmp_dir value=\"/var/spool/x/\"/>", "/var/spool/x/torvmail_XXXXXX"},
      {"<tmp_dir value=\"/var/spool/x\"/>", "/var/spool/x/torvmail_XXXXXX"},
      {"<tmp_dir value=\"/\"/>", "/torvmail_XXXXXX"},
#endif
      // Empty value and no value: the current directory, not the root.
      {"<tmp_dir value=\"\"/>", "torvmail_XXXXXX"},
      {"<tmp_dir/>", "torvmail_XXXXXX"},
      {"", "torvmail_XXXXXX"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.global);
    config_release(&config_);
    cxml_root_destroy(nullptr, &doc_);
    ASSERT_EQ(Read(std::string("<configuration><global>") + c.global + "</global></configuration>"),
              0);
    EXPECT_EQ(Template(config_, spool_kind::copy), c.want_mail);
  }
}

TEST_F(ConfigTest, LibraryPathShorterThanEightCharactersIsIgnored) {
  const struct {
    const char *value;
    const char *want;
  } cases[] = {{"libc.so", "<unset>"}, {"libcurl2", "libcurl2"}, {"", "<unset>"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    config_release(&config_);
    cxml_root_destroy(nullptr, &doc_);
    ASSERT_EQ(Read(std::string("<configuration><global><libcurl value=\"") + c.value +
                   "\"/></global></configuration>"),
              0);
    EXPECT_EQ(Text(config_.libcurl_path), c.want);
  }
}

// The first of several equal setting elements counts; names are exact.
TEST_F(ConfigTest, FirstElementCountsAndNamesAreCaseSensitive) {
  ASSERT_EQ(Read("<configuration><debug><xml value=\"1\"/><xml value=\"0\"/>"
                 "<Curl value=\"1\"/><curl/></debug></configuration>"),
            0);
  EXPECT_EQ(config_.debug_xml, 1);
  EXPECT_EQ(config_.debug_curl, 0);
}

TEST_F(ConfigTest, WrongDocumentElementReadsNothing) {
  EXPECT_EQ(Read("<Configuration><global><tmp_dir value=\"/x/\"/></global>"
                 "</Configuration>"),
            -1);
  EXPECT_EQ(config_.tmp, nullptr);
}

TEST(ConfigRead, MissingDocumentElementReadsNothing) {
  run_config config{};
  EXPECT_EQ(config_read(nullptr, nullptr, &config), -1);
  EXPECT_EQ(config.tmp, nullptr);
  config_release(&config);
}

TEST(ConfigRelease, ZeroesTheRecord) {
  run_config config{};
  config_release(&config);  // a zeroed record is accepted
  config.tmp = spool_open(nullptr, "a/");
  config.ssl_capath = cstring_import("b", 1);
  config.debug_xml = 1;
  config_release(&config);
  EXPECT_EQ(config.tmp, nullptr);
  EXPECT_EQ(config.ssl_capath, nullptr);
  EXPECT_EQ(config.debug_xml, 0);
}

// --- document_complete ---------------------------------------------------------

std::string ChildText(xml_node *email, const char *name) {
  xml_node *node = cxml_node_get(nullptr, email, "email", name, static_cast<const char *>(nullptr));
  if (node == nullptr || node->data == nullptr) return "<none>";
  return std::string(node->data->buffer, static_cast<size_t>(node->data->length));
}

TEST(DocumentComplete, AddsVersionAndPathAndDecodesTheFirstSubject) {
  xml_node *email = cxml_node_create(nullptr, nullptr, "email", 5);
  xml_node *headers = cxml_node_create(nullptr, email, "headers", 7);
  const char first[] = "Re: =?utf-8?Q?Caf=C3=A9?= =?x?B?SGk=?=";
  const char second[] = "=?utf-8?B?SGVsbG8=?=";
  cxml_node_adddata(nullptr, cxml_node_create(nullptr, headers, "subject", 7), first,
                    static_cast<int>(strlen(first)));
  cxml_node_adddata(nullptr, cxml_node_create(nullptr, headers, "subject", 7), second,
                    static_cast<int>(strlen(second)));

  ASSERT_EQ(document_complete(nullptr, email, "/spool/torvmail_ab12CD"), 0);

  EXPECT_EQ(ChildText(email, "parser_version"), "2.x build 592");
  EXPECT_EQ(ChildText(email, "torvmail"), "/spool/torvmail_ab12CD");
  xml_node *subject = cxml_node_get(nullptr, email, "email", "headers", "subject",
                                    static_cast<const char *>(nullptr));
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(std::string(subject->data->buffer, static_cast<size_t>(subject->data->length)),
            "Re: Caf\xC3\xA9 Hi");
  // Only the first subject is decoded.
  cxml_node_iterate(nullptr, headers);
  cxml_node_next(nullptr, headers, "subject");
  xml_node *later = cxml_node_next(nullptr, headers, "subject");
  ASSERT_NE(later, nullptr);
  EXPECT_STREQ(later->data->buffer, second);
  cxml_node_destroy(nullptr, &email);
}

// With utf8 the first subject is converted from its charset and every other
// text is made UTF-8; clean texts (the paths) stay as they were.
TEST(DocumentComplete, Utf8ConvertsTheSubjectAndEveryText) {
  xml_node *email = cxml_node_create(nullptr, nullptr, "email", 5);
  xml_node *headers = cxml_node_create(nullptr, email, "headers", 7);
  const struct {
    const char *name;
    const char *text;
  } fields[] = {{"subject", "=?ISO-8859-1?Q?Caf=E9?= \xE9t\xE9"},
                {"subject", "\x93second\x94"},
                {"from", "J\xC3\xB6rg \x01<j@example.org>"}};
  for (const auto &field : fields)
    cxml_node_adddata(
        nullptr,
        cxml_node_create(nullptr, headers, field.name, static_cast<int>(strlen(field.name))),
        field.text, static_cast<int>(strlen(field.text)));

  ASSERT_EQ(document_complete(nullptr, email, "/spool/torvmail_ab12CD", 1), 0);

  std::vector<std::string> got;
  for (const char *name : {"from", "subject"}) {
    cxml_node_iterate(nullptr, headers);
    while (xml_node *field = cxml_node_next(nullptr, headers, name))
      got.emplace_back(field->data->buffer, static_cast<size_t>(field->data->length));
  }
  const std::vector<std::string> want = {"J\xC3\xB6rg \xEF\xBF\xBD<j@example.org>",
                                         "Caf\xC3\xA9 \xC3\xA9t\xC3\xA9",
                                         "\xE2\x80\x9Csecond\xE2\x80\x9D"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ChildText(email, "torvmail"), "/spool/torvmail_ab12CD");
  cxml_node_destroy(nullptr, &email);
}

TEST(DocumentComplete, WorksWithoutSubjectAndRefusesNull) {
  xml_node *email = cxml_node_create(nullptr, nullptr, "email", 5);
  cxml_node_create(nullptr, email, "headers", 7);
  EXPECT_EQ(document_complete(nullptr, email, "m"), 0);
  EXPECT_EQ(ChildText(email, "torvmail"), "m");
  EXPECT_EQ(document_complete(nullptr, nullptr, "m"), -1);
  EXPECT_EQ(document_complete(nullptr, email, nullptr), -1);
  cxml_node_destroy(nullptr, &email);
}

// --- document_json ----------------------------------------------------------------

xml_node *AddElement(xml_node *parent, const char *name, const char *text = nullptr,
                     int length = -1) {
  xml_node *element = cxml_node_create(nullptr, parent, name, static_cast<int>(strlen(name)));
  if (text != nullptr)
    cxml_node_adddata(nullptr, element, text,
                      length >= 0 ? length : static_cast<int>(strlen(text)));
  return element;
}

std::string JsonOf(xml_node *email) {
  cstring *json = document_json(email);
  if (json == nullptr) return "<null>";
  std::string text(json->buffer, static_cast<size_t>(json->length));
  cstring_destroy(&json);
  return text;
}

// Arrays by where an element stands, not by how many there are; names and
// attribute values as the XML writer writes them (two attributes under one
// written name: the first); escapes; what the parser never makes (a stray
// element, an unknown attribute) is still written, generically.
TEST(DocumentJson, ShapeFollowsTheElementsPlace) {
  xml_node *email = AddElement(nullptr, "email");
  xml_node *headers = AddElement(email, "headers");
  xml_node *type = AddElement(headers, "content-type", "text/plain");
  cxml_node_addattribute(nullptr, type, "case", "b");
  AddElement(headers, "x-my field", "a \"quoted\" \\ tab\there\x01");
  AddElement(headers, "x-myfield", "second");
  AddElement(headers, "x-empty", "");
  AddElement(email, "parser_version", "2.x build 592");
  xml_node *sub = AddElement(email, "sub");
  xml_node *file = AddElement(sub, "file");
  cxml_node_addattribute(nullptr, file, "name", "my report (2).txt");
  cxml_node_addattribute(nullptr, file, "name", "other");
  AddElement(file, "tempname", "/s/torvmime_Ab12Cd");
  AddElement(sub, "headers");
  AddElement(sub, "parent-boundary", "");
  xml_node *odd = AddElement(sub, "odd", "t");
  cxml_node_addattribute(nullptr, odd, "1a", "x/y");
  AddElement(odd, "inner", "u");
  AddElement(email, "torvmail", "/s/torvmail_Xy56Zw");

  EXPECT_EQ(
      JsonOf(email),
      "{\"email\":{\"headers\":{\"content-type\":[{\"@case\":\"b\",\"#text\":\"text/plain\"}],"
      "\"x-empty\":[\"\"],\"x-myfield\":[\"a \\\"quoted\\\" \\\\ tab\\there\xEF\xBF\xBD\","
      "\"second\"]},\"parser_version\":\"2.x build 592\",\"sub\":[{\"file\":[{\"@name\":"
      "\"myreport2.txt\",\"tempname\":[\"/s/torvmime_Ab12Cd\"]}],\"headers\":{},\"odd\":[{"
      "\"@_1a\":\"xy\",\"inner\":[{\"#text\":\"u\"}],\"#text\":\"t\"}],\"parent-boundary\":"
      "\"\"}],\"torvmail\":\"/s/torvmail_Xy56Zw\"}}\n");
  EXPECT_EQ(document_json(nullptr), nullptr);
  cxml_node_destroy(nullptr, &email);
}

// A text that is not UTF-8 is read as Windows-1252 as a whole; a zero byte
// and the bytes Windows-1252 leaves undefined become U+FFFD.
TEST(DocumentJson, TextsAreWellFormedUtf8) {
  const struct {
    std::string raw;
    std::string want;
  } cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
      {std::string("nul\0x\x81", 6), "nul\xEF\xBF\xBDx\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    xml_node *email = AddElement(nullptr, "email");
    AddElement(AddElement(email, "headers"), "subject", c.raw.data(),
               static_cast<int>(c.raw.size()));
    EXPECT_EQ(JsonOf(email), "{\"email\":{\"headers\":{\"subject\":[\"" + c.want + "\"]}}}\n");
    cxml_node_destroy(nullptr, &email);
  }
}

// --- curl_write and curl_error ---------------------------------------------------

// A message whose document cannot be written as XML in the memory left is
// not posted: the delivery logs why, keeps the stored copy, removes the
// part files and fails the message. It runs in a child process whose
// address space is limited to what it holds plus room for the parse (a
// 6 MiB subject of "]]>", which its CDATA form makes 30 MiB) but not for
// the text. No HTTP library is bound: a post would crash the child.
TEST(DeliverMessage, DocumentThatCannotBeWrittenIsNotPosted) {
#ifdef TORVANE_NO_AS_LIMIT
  GTEST_SKIP() << TORVANE_NO_AS_LIMIT;
#else
  auto run = [] {
    torvane_test::TempDir dir;
    std::string subject;
    // Two fields of almost a field's length each, within the message's
    // header text; every "]]>" of them is split in the XML text, which is
    // then five times as long.
    for (int i = 0; i < CMIME_MAX_FIELD_LENGTH / 3 - 400; ++i) subject += "]]>";
    std::string path = dir.file("torvmail_test01");
    torvane_test::write_file(
        path, "Subject: " + subject + "\r\nX-Again: " + subject + "\r\n\r\nbody\r\n");
    subject = std::string();
    run_config config{};
    config.tmp = spool_open(nullptr, dir.file("").c_str());
    xml_data *doc = cxml_root_new(nullptr);
    const char *xml =
        "<configuration><key><parser url='http://127.0.0.1:9/' user='u' password='p'/>"
        "</key></configuration>";
    if (config.tmp == nullptr || doc == nullptr || read_xml_text(nullptr, doc, xml) != 1) _exit(10);
    clog_info *log = clog_open(nullptr, 0, torvane_test::capture_line, CLOG_ERROR);
    message_mark mark{};
    message_mark_begin(&mark, path.c_str());
    if (!torvane_test::limit_address_space(8u << 20)) _exit(11);
    delivery_outcome outcome =
        deliver_message(log, &config, doc->root, nullptr, path.c_str(), &mark);
    if (outcome.status != TORVANE_EX_SOFTWARE) _exit(12);
    if (!torvane_test::logged("FATAL The email " + path + " could not be written as XML!"))
      _exit(13);
    if (dir.count() != 1 || access(path.c_str(), F_OK) != 0) _exit(14);  // copy kept, parts gone
    _exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(CurlWrite, TrimsAfterEveryChunkAndTakesEverything) {
  struct Case {
    const char *name;
    std::vector<std::string> chunks;
    std::string want;
  };
  const Case cases[] = {
      {"one line feed", {"\n"}, ""},
      {"blanks only, over chunks", {" \t", "\r\n", "  "}, ""},
      {"text between blanks", {" \nERR", "\t\r\n"}, "ERR"},
      {"blanks ending a chunk are dropped", {"wrong \n", "user"}, "wronguser"},
      {"zero byte kept inside", {std::string("a\0b", 3)}, std::string("a\0b", 3)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    cstring *reply = cstring_new(0);
    ASSERT_NE(reply, nullptr);
    for (const auto &chunk : c.chunks) {
      std::string data = chunk;
      EXPECT_EQ(curl_write(data.data(), 1, data.size(), reply), data.size());
    }
    EXPECT_EQ(std::string(reply->buffer, static_cast<size_t>(reply->length)), c.want);
    cstring_destroy(&reply);
  }
  // size and count multiply.
  cstring *reply = cstring_new(0);
  char six[] = "abcdef";
  EXPECT_EQ(curl_write(six, 3, 2, reply), 6u);
  EXPECT_STREQ(reply->buffer, "abcdef");
  cstring_destroy(&reply);
}

// A reply whose text could not be kept must not pass for an empty (accepting)
// one: the callback stops the transfer instead.
TEST(CurlWrite, ChunkThatCannotBeKeptStopsTheTransfer) {
  char refusal[] = "refused";
  cstring *reply = cstring_new(0);
  ASSERT_NE(reply, nullptr);
  // A length at the 32-bit limit: the append is refused before anything is
  // touched, as when memory is exhausted.
  reply->length = INT32_MAX - 2;
  EXPECT_EQ(curl_write(refusal, 1, 7, reply), 0u);
  EXPECT_EQ(reply->length, INT32_MAX - 2);
  reply->length = 0;
  cstring_destroy(&reply);
}

TEST(CurlError, LogsRemarksAndReceivedHeadersOnly) {
  struct Case {
    const char *name;
    curl_infotype type;
    std::string data;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"library remark",
       CURLINFO_TEXT,
       "Connected to 127.0.0.1\n",
       {"DEBUG CURL: Connected to 127.0.0.1"}},
      {"received header",
       CURLINFO_HEADER_IN,
       "HTTP/1.1 200 OK\r\n",
       {"TRACE CURL: HTTP/1.1 200 OK"}},
      {"sent header", CURLINFO_HEADER_OUT, "Authorization: Basic c2VjcmV0\r\n", {}},
      {"sent data (the form)", CURLINFO_DATA_OUT, "name=\"password\"\r\n\r\nsecret", {}},
      {"received data", CURLINFO_DATA_IN, "reply", {}},
      {"empty remark", CURLINFO_TEXT, "", {}},
  };
  clog_info *log = clog_open(nullptr, 0, torvane_test::capture_line, CLOG_TRACE);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    torvane_test::captured_lines().clear();
    std::string data = c.data;
    EXPECT_EQ(curl_error(nullptr, c.type, data.data(), data.size(), log), 0);
    EXPECT_EQ(torvane_test::captured_lines(), c.want);
  }
  clog_destroy(&log);
}

}  // namespace

// Only the stored messages still on disk at the end of a pipe run are
// synced (each file, then its directory); a removed one is skipped.
TEST(KeepStored, SyncsWhatStaysAndNothingElse) {
  torvane_test::TempDir dir("keep_stored_test");
  const std::string kept = dir.path() + "/torvmail_kept";
  const std::string delivered = dir.path() + "/torvmail_delivered";
  torvane_test::write_file(kept, "Subject: kept\r\n\r\nbody\r\n");

  torvane_test::SyncRecorder recorder;
  torvane_test::captured_lines().clear();
  clog_info *log = clog_open(nullptr, 0, torvane_test::capture_line, CLOG_DEBUG);
  EXPECT_EQ(keep_stored(log, delivered.c_str()), 0);
  EXPECT_EQ(keep_stored(log, kept.c_str()), 0);
#ifdef _WIN32
  // Windows cannot sync a folder: the file's own commit is all there is.
  EXPECT_EQ(recorder.synced(), (std::vector<std::string>{kept}));
#else
  EXPECT_EQ(recorder.synced(), (std::vector<std::string>{kept, dir.path()}));
#endif
  EXPECT_TRUE(torvane_test::logged("DEBUG DL: The email stays in " + kept + ", synced to disk"));

  // A sync that fails (an I/O error) is reported with the path.
  cfile_sync_fn real = cfile_sync_hook;
  cfile_sync_hook = [](int, const char *) {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(keep_stored(log, kept.c_str()), -1);
  cfile_sync_hook = real;
  EXPECT_TRUE(torvane_test::logged("ERROR DL: Could not sync the email kept in " + kept +
                                   " to disk (" + strerror(EIO) + ")"));
  clog_destroy(&log);
}

// The line for the mail transfer agent: the first verdict that is not
// "accepted" and never its URL, one line of printable text, cut; a message
// no entry said anything about gets the status.
TEST(MessageMarkReason, FirstRefusalWithoutUrlOnOneCutLine) {
  auto printed = [](const message_mark &mark, int status) {
    FILE *out = tmpfile();
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(message_mark_reason_print(&mark, status, out), 0);
    rewind(out);
    char text[1024] = {};
    size_t got = fread(text, 1, sizeof text - 1, out);
    fclose(out);
    return std::string(text, got);
  };
  message_mark_line line;
  ASSERT_EQ(message_mark_begin(&line.mark, nullptr), 0);
  message_mark_entry(&line.mark, "http://u:secret@a.example/p", "accepted", 0.1);
  message_mark_entry(&line.mark, "http://u:secret@b.example/p", "refused \"no\r\n\x7f list\"", 0.1);
  message_mark_entry(&line.mark, "http://c.example/p", "failed (HTTP 500)", 0.1);
  message_mark_reason(&line.mark, "said later, not taken");
  EXPECT_EQ(printed(line.mark, 70), "torvane: refused \"no\\x0d\\x0a\\x7f list\"\n");

  message_mark_line none;
  ASSERT_EQ(message_mark_begin(&none.mark, nullptr), 0);
  EXPECT_EQ(printed(none.mark, 75), "torvane: not delivered (exit 75), see the log\n");
  message_mark_reason(&none.mark, std::string(1000, 'x').c_str());
  const std::string cut = printed(none.mark, 70);
  EXPECT_EQ(cut.size(), 301u);  // the line cut at 300 bytes, then its end
  EXPECT_EQ(cut.back(), '\n');

  // The line stays UTF-8: the cut falls between characters, and bytes that
  // are no UTF-8 (a reply cut in a character, or in Latin-1) are escaped.
  const struct {
    std::string reason;
    std::string line;
  } utf8_cases[] = {
      {"r\xc3\xa9ponse \xe2\x80\x94 non", "r\xc3\xa9ponse \xe2\x80\x94 non"},
      {"cut \xc3\"", "cut \\xc3\""},
      {"latin \xe9t\xe9", "latin \\xe9t\\xe9"},
      {"\xa9\xe2\x80", "\\xa9\\xe2\\x80"},
      {std::string(290, 'x') + std::string(6, '\xe2') + "\x82\xac\xe2\x82\xac\xe2\x82\xac",
       std::string(290, 'x') + "\\xe2"},
      {std::string(290, 'x') + "\xe2\x82\xac\xe2\x82\xac", std::string(290, 'x')},
      {std::string(288, 'x') + "\xe2\x82\xac\xe2\x82\xac", std::string(288, 'x') + "\xe2\x82\xac"},
  };
  for (const auto &c : utf8_cases) {
    message_mark_line reason;
    ASSERT_EQ(message_mark_begin(&reason.mark, nullptr), 0);
    message_mark_reason(&reason.mark, c.reason.c_str());
    EXPECT_EQ(printed(reason.mark, 70), "torvane: " + c.line + "\n") << c.reason;
  }
}

#ifndef _WIN32
// The metrics file is for a collector that runs as another user: it is
// readable by others from the moment it has its name, so the temporary is
// made readable before it is renamed over the file, never after.
TEST(MetricsWrite, TheFileIsReadableByOthersWhenItTakesItsName) {
  torvane_test::TempDir dir("metrics_test");
  static std::vector<mode_t> modes;  // of each temporary synced, at that time
  modes.clear();
  const cfile_sync_fn real = cfile_sync_hook;
  cfile_sync_hook = [](int fd, const char *path) {
    struct stat st {};
    if (path != nullptr && strstr(path, ".new-") != nullptr && fstat(fd, &st) == 0)
      modes.push_back(st.st_mode & 07777);
    return fsync(fd);
  };
  run_config config{};
  config.tmp = spool_open(nullptr, dir.file("").c_str());
  ASSERT_NE(config.tmp, nullptr);
  const std::string path = dir.file("torvane.prom");
  config.metrics_file = cstring_import(path.c_str(), static_cast<int>(path.size()));
  clog_info *log = clog_open(nullptr, 0, torvane_test::capture_line, CLOG_ERROR);
  EXPECT_EQ(metrics_write(log, &config, "pipe", 0), 0);
  cfile_sync_hook = real;
  EXPECT_EQ(modes, (std::vector<mode_t>{0644}));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  clog_destroy(&log);
  config_release(&config);
}
#endif
