// Tests of the UTF-8 text operations: subjects of many charsets and broken
// input decoded to clean UTF-8, raw header bytes, and whole documents (from
// hand-made messages and from the shared corpus) that expat must accept.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mime/cmime_internal.h"
#include "support/cfile.h"
#include "support/cstring.h"
#include "support/raii.h"
#include "test_support.h"
#include "xml/cxml.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using std::string_literals::operator""s;

struct utf8_case {
  const char *name;
  std::string input;
  std::string want;
};

std::string as_string(const cstring *s) {
  return s == nullptr ? "<null>" : std::string(s->buffer, static_cast<size_t>(s->length));
}

std::string subject_utf8(const std::string &input) {
  cstring_owner in(cstring_import(input.data(), static_cast<int>(input.size())));
  cstring_owner out(cmime_parse_subject_utf8(in.get()));
  return as_string(out.get());
}

const std::string fffd = "\xEF\xBF\xBD";

// Encoded words: the charset decides, adjacent words of one charset are
// converted together, and what no charset explains becomes U+FFFD.
const utf8_case subject_cases[] = {
    {"ascii", "Hello", "Hello"},
    {"latin1_q", "=?ISO-8859-1?Q?Caf=E9?=", "Caf\xC3\xA9"},
    {"latin1_label_reads_windows_1252", "=?iso-8859-1?Q?=80_5?=", "\xE2\x82\xAC 5"},
    {"windows_1252", "=?windows-1252?Q?=93quoted=94?=", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
    {"windows_1252_undefined_byte", "=?windows-1252?Q?a=81b?=", "a" + fffd + "b"},
    {"koi8_r", "=?KOI8-R?B?8NLJ18XU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"windows_1251",
     "=?windows-1251?B?z/Do4uXy?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    {"shift_jis", "=?Shift_JIS?B?k/qWe4zq?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"iso_2022_jp_stateful",
     "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"gb2312", "=?GB2312?B?1tDOxA==?=", "\xE4\xB8\xAD\xE6\x96\x87"},
    {"big5", "=?Big5?B?pKSk5Q==?=", "\xE4\xB8\xAD\xE6\x96\x87"},
    {"euc_kr", "=?EUC-KR?B?x9Gxub7u?=", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
    {"iso_8859_2", "=?ISO-8859-2?B?o/NkvA==?=",
     "\xC5\x81\xC3\xB3"
     "d\xC5\xBA"},
    {"utf7", "=?UTF-7?B?K0lLdyB4?=", "\xE2\x82\xAC x"},
    {"iso_8859_7", "=?ISO-8859-7?B?xevr3OTh?=", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1"},
    {"iso_8859_16", "=?ISO-8859-16?B?3uM=?=", "\xC8\x9A\xC4\x83"},
    {"koi8_u", "=?KOI8-U?B?8NLJ16bU?=", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD1\x96\xD1\x82"},
    {"euc_jp_with_half_width_kana",
     "=?EUC-JP?B?xvzL3LjsjrY=?=", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xEF\xBD\xB6"},
    {"iso_2022_jp_roman", "=?ISO-2022-JP?B?GyhKXH4bKEI=?=", "\xC2\xA5\xE2\x80\xBE"},
    {"gb18030_four_bytes",
     "=?GB18030?B?1tDOxJQ5/DY=?=", "\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80"},
    {"windows_1251_undefined_byte", "=?windows-1251?Q?a=98b?=", "a" + fffd + "b"},
    {"shift_jis_yen_and_overline", "=?Shift_JIS?Q?a=5Cb=7E?=",
     "a\xC2\xA5"
     "b\xE2\x80\xBE"},
    {"gb2312_pair_only_gbk_has", "=?GB2312?B?gUA=?=", fffd + "@"},
    {"rfc2231_language_suffix", "=?utf-8*en?Q?Hi?=", "Hi"},
    {"charset_case_ignored", "=?UtF-8?q?=C3=A9?=", "\xC3\xA9"},
    {"split_character_joined", "=?utf-8?B?4oI=?==?utf-8?B?rA==?=", "\xE2\x82\xAC"},
    {"blank_between_words_kept", "=?utf-8?Q?a?= =?utf-8?Q?b?=", "a b"},
    {"raw_latin1_around_word",
     "R\xE9"
     "f: =?utf-8?B?w6k=?=",
     "R\xC3\xA9"
     "f: \xC3\xA9"},
    {"raw_utf8_kept", "Caf\xC3\xA9 =?x?Q?ok?=", "Caf\xC3\xA9 ok"},
    // Broken input.
    {"utf8_word_with_bad_byte", "=?utf-8?Q?a=FFb?=", "a" + fffd + "b"},
    {"utf8_word_cut_short", "=?utf-8?Q?a=E2=82?=", "a" + fffd + fffd},
    {"shift_jis_cut_short", "=?Shift_JIS?Q?a=93?=", "a" + fffd},
    {"control_byte_from_escape", "=?utf-8?Q?a=01b?=", "a" + fffd + "b"},
    {"zero_byte_from_bad_escape", "=?x?Q?a=G1?=", "a" + fffd},
    {"unknown_charset_latin1_bytes", "=?x-unknown?Q?Caf=E9?=", "Caf\xC3\xA9"},
    {"unknown_charset_utf8_bytes", "=?x-unknown?Q?=C3=A9?=", "\xC3\xA9"},
    {"iconv_option_in_name_refused", "=?utf-8//IGNORE?Q?=E9?=", "\xC3\xA9"},
    {"path_as_charset_refused", "=?../../x?Q?=E9?=", "\xC3\xA9"},
    {"overlong_charset_name", "=?" + std::string(80, 'a') + "?Q?=E9?=", "\xC3\xA9"},
    {"us_ascii_with_8bit", "=?us-ascii?Q?=E9?=", "\xC3\xA9"},
    {"unterminated_word_is_text", "=? no end \xE9", "=? no end \xC3\xA9"},
};

#ifdef _WIN32
// The Windows build converts through the system's code pages; these rows
// come out otherwise there, each for its reason. A row with a page applies
// only where the system lacks that code page (wine has no GB18030, 54936):
// the word is then unknown and read by the raw-byte rule.
struct windows_row {
  const char *name;
  std::string want;
  UINT missing_page;  // 0: always
};
const windows_row windows_rows[] = {
    {"gb18030_four_bytes",
     "\xC3\x96\xC3\x90\xC3\x8E\xC3\x84\xE2\x80\x9D"
     "9\xC3\xBC"
     "6",
     54936},
    // Code page 932 keeps 0x5C and 0x7E ASCII's (glibc's Shift_JIS: JIS-Roman).
    {"shift_jis_yen_and_overline", "a\\b~", 0},
    // GB2312 is read as code page 936, GBK, which defines the pair.
    {"gb2312_pair_only_gbk_has", "\xE4\xB8\x82", 0},
};
#endif

// The expected text of a row on this system.
std::string want_here(const utf8_case &c) {
#ifdef _WIN32
  for (const auto &row : windows_rows)
    if (strcmp(row.name, c.name) == 0 &&
        (row.missing_page == 0 || IsValidCodePage(row.missing_page) == 0))
      return row.want;
#endif
  return c.want;
}

TEST(cmime_parse_subject_utf8, charsets_and_broken_input) {
  for (const auto &c : subject_cases) {
    SCOPED_TRACE(c.name);
    std::string got = subject_utf8(c.input);
    EXPECT_EQ(got, want_here(c));
    EXPECT_TRUE(cmime_utf8_clean(got.data(), static_cast<int32_t>(got.size())));
  }
  EXPECT_EQ(cmime_parse_subject_utf8(nullptr), nullptr);
}

// Raw header bytes: UTF-8 when the whole text is, else Windows-1252.
const utf8_case raw_cases[] = {
    {"ascii", "plain text", "plain text"},
    {"utf8_kept",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC \xF0\x9F\x93\xA7",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\xAC \xF0\x9F\x93\xA7"},
    {"latin1",
     "Gr\xFC\xDF"
     "e",
     "Gr\xC3\xBC\xC3\x9F"
     "e"},
    {"windows_1252_quotes", "\x93hi\x94 \x80", "\xE2\x80\x9Chi\xE2\x80\x9D \xE2\x82\xAC"},
    {"windows_1252_undefined", "\x81\x8D\x8F\x90\x9D", fffd + fffd + fffd + fffd + fffd},
    {"mixed_whole_text_is_1252", "\xC3\xA9 \xE9", "\xC3\x83\xC2\xA9 \xC3\xA9"},
    {"overlong_is_not_utf8", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
    {"surrogate_is_not_utf8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
    {"controls_replaced", "a\x01"s + "b\0c"s + "\x1F\t\r\n",
     "a" + fffd + "b" + fffd + "c" + fffd + "\t\r\n"},
    {"noncharacter_fffe", "\xEF\xBF\xBE", fffd},
};

TEST(cmime_utf8_text, raw_bytes) {
  for (const auto &c : raw_cases) {
    SCOPED_TRACE(c.name);
    cstring_owner out(cstring_new(0));
    ASSERT_EQ(cmime_utf8_text(c.input.data(), static_cast<int32_t>(c.input.size()), out.get()), 0);
    EXPECT_EQ(as_string(out.get()), c.want);
    EXPECT_EQ(cmime_utf8_clean(c.input.data(), static_cast<int32_t>(c.input.size())),
              c.input == c.want);
  }
}

// ---- whole documents through expat ---------------------------------------------

// Parses the message file into a document, applies the UTF-8 rules the way
// the driver does (subject first, then every text) when `utf8` is set, and
// returns the XML text.
std::string document_xml(const std::string &message, const std::string &tmp, bool utf8) {
  cfile *file = cfile_open(message.c_str(), O_RDONLY);
  if (file == nullptr) return "<unreadable>";
  spool_owner where = make_spool(tmp + "/");
  spool_parts made;
  xml_node *email = cmime_file_parse(nullptr, &file, where.get(), &made);
  cfile_destroy(&file);
  if (email == nullptr) return "<not parsed>";
  xml_node *subject = cxml_node_get(nullptr, email, "email", "headers", "subject",
                                    static_cast<const char *>(nullptr));
  if (utf8) {
    if (subject != nullptr && subject->data != nullptr) {
      cstring *decoded = cmime_parse_subject_utf8(subject->data);
      EXPECT_NE(decoded, nullptr);
      cstring_destroy(&subject->data);
      subject->data = decoded;
    }
    EXPECT_EQ(cmime_document_utf8(email), 0);
  } else if (subject != nullptr && subject->data != nullptr) {
    subject->data->length = cmime_parse_subject(subject->data->buffer);
  }
  cstring_owner xml(cxml_node_tostring(nullptr, email, 0));
  spool_parts_remove(nullptr, &made);
  cxml_node_destroy(nullptr, &email);
  return as_string(xml.get());
}

// The XML text with the random part of every part-file name taken out.
std::string without_part_names(std::string xml) {
  // The unique part of a part file's name: six characters after the prefix.
  const std::string prefix = torvane_test::kPartFilePrefix;
  for (size_t at = xml.find(prefix); at != std::string::npos; at = xml.find(prefix, at))
    xml.erase(at += prefix.size(), 6);
  return xml;
}

bool expat_accepts(const std::string &xml) {
  xml_data *doc = cxml_root_new(nullptr);
  int ok = read_xml_text(nullptr, doc, xml);
  cxml_root_destroy(nullptr, &doc);
  return ok == 1 && xml.find('\0') == std::string::npos;
}

TEST(cmime_document_utf8, hand_made_messages_become_well_formed) {
  torvane_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string messages[] = {
      "Subject: =?KOI8-R?B?8NLJ18XU?= R\xE9sum\xE9\r\nFrom: J\xF6rg <j@example.org>\r\n"
      "X-Ctl: a\x01"
      "b\x7F"
      "c\r\n\r\nbody\r\n",
      "Subject: ok\r\nContent-Type: multipart/mixed; boundary=\"b\xE9\"\r\n\r\n--b\xE9\r\n"
      "Content-Type: text/plain; name=\"caf\xE9.txt\"\r\n"
      "Content-Disposition: attachment; filename=\"\x93q\x94.txt\"\r\n\r\nx\r\n--b\xE9--\r\n",
      "Subject: a]]>b \xFF\xFE\r\nX-Zero: \0 tail\r\n\r\nbegin 644 f\xE9.bin\r\n#86)C\r\n`\r\nend\r\n"s,
  };
  for (const std::string &message : messages) {
    SCOPED_TRACE(message);
    std::string path = tmp.file("torvmail_case");
    torvane_test::write_file(path, message);
    EXPECT_FALSE(expat_accepts(document_xml(path, tmp.path(), false)))
        << "the message should need the UTF-8 rules";
    std::string xml = document_xml(path, tmp.path(), true);
    EXPECT_TRUE(expat_accepts(xml)) << xml;
    EXPECT_TRUE(cmime_utf8_clean(xml.data(), static_cast<int32_t>(xml.size())));
  }
  EXPECT_EQ(tmp.count(), 1u) << "part files left behind";
}

// Every message of the shared corpus: with the UTF-8 rules its document is
// well-formed for expat, and a document that was clean UTF-8 already is
// written exactly as without them.
TEST(cmime_document_utf8, corpus_documents_parse_with_expat) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(TORVANE_CORPUS, error))
    GTEST_SKIP() << "corpus not found at " << TORVANE_CORPUS;
  torvane_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  int messages = 0;
  int converted = 0;
  for (const auto &entry : fs::recursive_directory_iterator(TORVANE_CORPUS, error)) {
    std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".eml" && ext != ".msg" && ext != ".txt")) continue;
    if (entry.file_size() > 4 * 1024 * 1024) continue;
    SCOPED_TRACE(entry.path().string());
    // Stored as the pipe intake stores it: every line end CR LF.
    std::string stored = tmp.file("torvmail_corpus");
    std::string bytes = torvane_test::read_file(entry.path().string()), crlf;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) crlf += '\r';
      crlf += bytes[i];
    }
    torvane_test::write_file(stored, crlf);
    std::string plain = document_xml(stored, tmp.path(), false);
    std::string utf8 = document_xml(stored, tmp.path(), true);
    ASSERT_EQ(utf8.compare(0, 5, "<?xml"), 0) << utf8;
    ++messages;
    EXPECT_TRUE(expat_accepts(utf8));
    bool unchanged = cmime_utf8_clean(plain.data(), static_cast<int32_t>(plain.size())) &&
                     plain.find('\0') == std::string::npos;
    if (unchanged && expat_accepts(plain)) {
      EXPECT_EQ(without_part_names(utf8), without_part_names(plain));
    } else {
      ++converted;
    }
    tmp.clear();
  }
  EXPECT_GT(messages, 100);
  std::fprintf(stderr, "%d corpus messages, %d needed the UTF-8 rules\n", messages, converted);
}

}  // namespace
