// Tests of cmime_parse_subject: RFC 2047 words decoded in place.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mime/cmime.h"
#include "support/cstring.h"

namespace {

struct subject_case {
  const char *name;
  std::string text;
  std::string want;
};

// Decodes a copy of `text` held in a cstring, as the driver does with the
// subject element's text, and returns the decoded bytes by the result length.
std::string decode(const std::string &text) {
  cstring *s = cstring_import(text.data(), static_cast<int>(text.size()));
  EXPECT_NE(s, nullptr);
  if (s == nullptr) return {};
  int32_t got = cmime_parse_subject(s->buffer);
  std::string out(s->buffer, static_cast<size_t>(got));
  EXPECT_EQ(s->buffer[got], '\0') << "no terminator after the decoded text";
  cstring_destroy(&s);
  return out;
}

using std::string_literals::operator""s;

// The documented table, one row per case.
const subject_case table_cases[] = {
    {"plain", "Hello", "Hello"},
    {"b_word", "=?utf-8?B?SGVsbG8=?=", "Hello"},
    {"b_lower_letter_no_pad", "=?x?b?SGk?=", "Hi"},
    {"q_underscore", "=?utf-8?Q?Hello_World?=", "Hello World"},
    {"q_latin1", "=?ISO-8859-1?Q?Caf=E9?=", "Caf\xE9"},
    {"q_utf8_euro", "=?utf-8?Q?=E2=82=AC_100?=", "\xE2\x82\xAC 100"},
    {"two_words_blank_kept", "Re: =?utf-8?B?SGVsbG8=?= =?utf-8?B?V29ybGQ=?=", "Re: Hello World"},
    {"q_escaped_equals", "=?x?Q?ab=3D?= tail", "ab= tail"},
    {"q_text_after_word", "=?x?Q?a_b?=z", "a bz"},
    {"q_empty", "=?x?Q?\?=", ""},
    {"tab_dropped", "a\tb", "ab"},
    {"open_without_close", "=? no end", "=? no end"},
    {"q_unterminated_no_close", "x =?x?Q?a", "x =?x?Q?a"},
    {"unknown_letter", "=?x?Z?abc?= d", "Z?abc?= d"},
    {"q_bad_hex_is_zero", "=?x?Q?a=G1?=", "a\0"s},
};

// Malformed words and the other rules that the table does not show.
const subject_case malformed_cases[] = {
    {"lf_cr_dropped", "a\r\nb\rc\nd", "abcd"},
    {"b_pad_skipped_inside", "=?x?B?SG=Vs=bG8?=", "Hello"},
    {"b_stray_bytes_skipped", "=?x?B?S G\tV*s bG8?=", "Hello"},
    {"b_empty", "=?x?B?\?=rest", "rest"},
    {"b_close_overlaps_start", "ab =?x?B?=", "ab "},
    {"b_no_close_after_start", "ab =?x?B?=SGk", "ab "},
    {"q_lower_letter", "=?x?q?a=3db?=", "a=b"},
    {"q_tab_dropped_inside", "=?x?Q?a\tb?=", "ab"},
    {"q_strtol_leading_space", "=?x?Q?= 1x?=", "\x01x"},
    {"q_strtol_sign", "=?x?Q?=-1?=", "\xFF"},
    {"q_strtol_one_digit", "=?x?Q?=AZ?=", "\x0A"},
    {"q_no_close_is_ordinary", "=?x?Q?a=4", "=?x?Q?a=4"},
    // The "?=" that makes these words is the one right after the letter, so
    // the Q text itself runs into the end of the subject.
    {"q_escape_right_before_end", "ab =?x?Q?=41", "ab "},
    {"q_escape_cut_by_end", "ab =?x?Q?=4", "ab "},
    {"q_runs_to_end", "=?x?Q?=20abc", " abc"},
    {"q_closing_question_at_end", "=?x?Q?=20ab?", " ab"},
    {"unknown_letter_then_word", "=?x?X=?x?Q?y?=", "Xy"},
    {"close_only_before_open", "a?= =?x?Q?b", "a?= =?x?Q?b"},
    {"single_equals", "=", "="},
    {"eq_eq_then_word", "==?x?Q?a?=", "=a"},
    {"question_eq_alone", "?=", "?="},
    // The "?" of an opener is not also the start of a closing "?=".
    {"opener_overlapping_close", "=?=", "=?="},
    {"opener_then_close_later", "=?=?x?Q?a?=", "x?Q?a?="},
    {"empty", "", ""},
};

void PrintTo(const subject_case &c, std::ostream *os) { *os << c.name; }

class subject_table : public testing::TestWithParam<subject_case> {};

TEST_P(subject_table, decodes) {
  const subject_case &c = GetParam();
  EXPECT_EQ(decode(c.text), c.want);
}

std::string case_name(const testing::TestParamInfo<subject_case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(documented, subject_table, testing::ValuesIn(table_cases), case_name);
INSTANTIATE_TEST_SUITE_P(malformed, subject_table, testing::ValuesIn(malformed_cases), case_name);

TEST(cmime_parse_subject, null_text_gives_zero) { EXPECT_EQ(cmime_parse_subject(nullptr), 0); }

// The driver sets the element text's length to the result: the string then
// still satisfies the cstring invariants (terminator at length, length below
// capacity), and nothing past the new end is read as content.
TEST(cmime_parse_subject, shortening_keeps_cstring_invariants) {
  const std::string text = "Re: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= und =?utf-8?B?VGVzdA==?=";
  cstring *s = cstring_import(text.data(), static_cast<int>(text.size()));
  ASSERT_NE(s, nullptr);
  s->length = cmime_parse_subject(s->buffer);
  EXPECT_EQ(std::string(s->buffer, static_cast<size_t>(s->length)),
            "Re: Gr\xC3\xBC\xC3\x9F"
            "e und Test");
  EXPECT_LT(s->length, s->capacity);
  EXPECT_EQ(s->buffer[s->length], '\0');
  // Appending after the shortening lands right after the decoded text.
  ASSERT_EQ(cstring_strcat_imp(s, "!", 1), s);
  EXPECT_EQ(std::string(s->buffer),
            "Re: Gr\xC3\xBC\xC3\x9F"
            "e und Test!");
  cstring_destroy(&s);
}

// A long subject of many words decodes every word in order; the stray
// openers after the last "?=" stay ordinary text.
TEST(cmime_parse_subject, many_words_in_one_text) {
  std::string text;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    text += "=?x?Q?=41_?= b ";
    want += "A  b ";
  }
  for (int i = 0; i < 2000; ++i) {
    text += "=? ";
    want += "=? ";
  }
  EXPECT_EQ(decode(text), want);
}

}  // namespace
