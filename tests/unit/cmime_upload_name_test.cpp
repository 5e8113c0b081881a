// Tests of cmime_upload_name: the file name a part gives itself, from its
// Content-Disposition or Content-Type value, made fit for an upload.

#include <gtest/gtest.h>

#include <string>

#include "mime/cmime.h"

namespace {

// Feeds pairs of raw header values to cmime_upload_name and compares the name it returns with the
// expected text. One table drives one parameterized test, so a new case is a new row and needs no
// new code. The disposition value goes in first and the type value second, which lets rows show
// which of the two wins.
struct name_case {
  const char *name;
  std::string disposition;  // "" for none
  std::string type;         // "" for none
  std::string want;
};

// Rows that mix rules pin their order. In encoded_path_removed the slashes exist only once %2F has
// been decoded, so cutting the path first would leave them in; decoding first leaves "pässwd". In
// trailing_slash_is_no_name nothing follows the last slash of "dir/", so the type value's t.txt is
// taken instead.
const name_case cases[] = {
    {"plain_quoted", "attachment; filename=\"report 1.pdf\"", "", "report 1.pdf"},
    {"plain_token_with_blanks", "attachment; filename = a.txt ; size=3", "", "a.txt"},
    {"quoted_semicolon_and_escape", "attachment; filename=\"a;b\\\"c.txt\"", "", "a;b\"c.txt"},
    {"type_name_when_no_disposition", "", "application/pdf; name=\"x.pdf\"", "x.pdf"},
    {"disposition_first", "attachment; filename=d.txt", "text/plain; name=t.txt", "d.txt"},
    {"rfc2231_charset", "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "",
     "r\u00e9sum\u00e9.pdf"},
    {"rfc2231_latin1_language", "attachment; filename*=iso-8859-1'de'M%FCller.txt", "",
     "M\u00fcller.txt"},
    {"rfc2231_over_plain", "attachment; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC.txt",
     "", "\u20ac.txt"},
    {"rfc2231_continuations",
     "attachment; filename*0*=UTF-8''a%C3%A4; filename*1=\"b c\"; filename*2*=%2Etxt", "",
     "a\u00e4b c.txt"},
    {"continuation_gap_ends", "attachment; filename*0=one; filename*2=three", "", "one"},
    {"encoded_word", "", "application/pdf; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9?=.pdf\"",
     "r\u00e9sum\u00e9.pdf"},
    {"encoded_word_b_latin1", "attachment; filename=\"=?ISO-8859-1?B?5C50eHQ=?=\"", "",
     "\u00e4.txt"},
    {"path_parts_removed", "attachment; filename=\"../../etc/passwd\"", "", "passwd"},
    {"windows_path_removed", "attachment; filename=\"C:\\\\Users\\\\x\\\\evil.exe\"", "",
     "evil.exe"},
    {"encoded_path_removed", "attachment; filename*=UTF-8''..%2F..%2Fetc%2Fp%C3%A4sswd", "",
     "p\u00e4sswd"},
    {"control_bytes_removed", "attachment; filename*=UTF-8''a%0D%0Ab%00c%7F.txt", "", "abc.txt"},
    {"c1_control_removed", "attachment; filename*=UTF-8''a%C2%85b.txt", "", "ab.txt"},
    {"dot_dot_is_no_name", "attachment; filename=\"..\"", "", ""},
    {"trailing_slash_is_no_name", "attachment; filename=\"dir/\"", "text/plain; name=t.txt",
     "t.txt"},
    {"empty", "attachment; filename=\"\"", "", ""},
    {"none", "inline", "text/plain; charset=utf-8", ""},
    {"other_parameter_not_taken", "attachment; xfilename=a.txt; name=b.txt", "", ""},
    {"unterminated_quote", "attachment; filename=\"abc", "", "abc"},
};

class UploadName : public testing::TestWithParam<name_case> {};

TEST_P(UploadName, OwnNameMadeSafe) {
  const name_case &c = GetParam();
  // An empty column is passed as a null pointer with length 0, so a row cannot express a header
  // that is present but blank.
  EXPECT_EQ(cmime_upload_name(c.disposition.empty() ? nullptr : c.disposition.data(),
                              c.disposition.size(), c.type.empty() ? nullptr : c.type.data(),
                              c.type.size()),
            c.want);
}

INSTANTIATE_TEST_SUITE_P(Cmime, UploadName, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<name_case> &one) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs the names to be unique.
                           return std::string(one.param.name);
                         });

}  // namespace
