// Tests of cmime_authres_parse: Authentication-Results values read by their
// grammar, including the shapes that fool readers which do not follow it.

#include <gtest/gtest.h>

#include <string>

#include "mime/cmime.h"

namespace {

// One line per parse: "id [v=N]" then " | method[/v]=result [reason=R]
// [name=value]..." per result; "FAIL: why" when the value is refused.
std::string reading(const std::string &value) {
  // A fresh record for each call, so nothing from an earlier case can show up in this one's text.
  cmime_authres got;
  const char *why = nullptr;
  // Data and size are passed separately, so a NUL inside the value reaches the parser as an
  // ordinary byte. The reason text is read only when the return is nonzero.
  if (cmime_authres_parse(value.data(), value.size(), &got, &why) != 0)
    return std::string("FAIL: ") + why;
  std::string out = got.authserv_id;
  // Optional parts are printed only when present. A bare `none` gives no results, so "
  // mx.example.org 1; none" reads as "mx.example.org v=1" with no " | " after it.
  if (!got.version.empty()) out += " v=" + got.version;
  for (const cmime_authres_result &r : got.results) {
    out += " | " + r.method + (r.version.empty() ? "" : "/" + r.version) + "=" + r.result;
    if (!r.reason.empty()) out += " reason=" + r.reason;
    // The name already holds type and property joined by a dot. A value that is one quoted string
    // comes without its quotes ("sel 1" reads as sel 1), but a quoted local part before @ keeps
    // them.
    for (const cmime_authres_property &p : r.properties) out += " " + p.name + "=" + p.value;
  }
  return out;
}

// One row of the table: the input and the exact text reading() must return for it, either the
// rendered record or "FAIL: " and the reason.
struct authres_case {
  const char *name;
  // A std::string rather than a C string, because one row holds a NUL; that row gives its length,
  // 30, since the literal would otherwise be cut after 28 bytes.
  std::string value;
  std::string want;
};

// Results are expected in input order with duplicates kept. In the too-deep row the 40 parentheses
// are balanced, so only the nesting limit can refuse it, not a missing close.
const authres_case cases[] = {
    // What MTAs write.
    {"folded_three_methods",
     "mx.google.com;\r\n       dkim=pass header.i=@example.com header.s=20210112 "
     "header.b=Ab/+=cd;\r\n       spf=pass (google.com: domain of a@example.com designates "
     "192.0.2.1 as permitted sender) smtp.mailfrom=a@example.com;\r\n       dmarc=pass (p=NONE "
     "sp=NONE dis=NONE) header.from=example.com",
     "mx.google.com | dkim=pass header.i=@example.com header.s=20210112 header.b=Ab/+=cd | "
     "spf=pass smtp.mailfrom=a@example.com | dmarc=pass header.from=example.com"},
    {"none_with_version", " mx.example.org 1; none", "mx.example.org v=1"},
    {"reason_and_method_version",
     "example.com; dkim/1=fail reason=\"bad signature\" header.i=@newyork.example.com",
     "example.com | dkim/1=fail reason=bad signature header.i=@newyork.example.com"},
    {"auth_with_comment", "example.com; auth=pass (cram-md5) smtp.auth=sender@example.net",
     "example.com | auth=pass smtp.auth=sender@example.net"},
    {"quoted_id_and_upper_case", "\"mx.example.org\"; SPF=Pass SMTP.MailFrom=a@B.example",
     "mx.example.org | spf=pass smtp.mailfrom=a@B.example"},
    {"trailing_semicolon", "mx; spf=pass smtp.mailfrom=a@b;", "mx | spf=pass smtp.mailfrom=a@b"},
    {"lone_quoted_value", "mx; dkim=pass header.s=\"sel 1\"", "mx | dkim=pass header.s=sel 1"},
    {"arc", "mx.example.org; arc=pass (i=1 spf=pass dkim=pass) smtp.remote-ip=192.0.2.7",
     "mx.example.org | arc=pass smtp.remote-ip=192.0.2.7"},
    {"comments_between_every_word",
     "(a)mx(b);(c)spf(d)=(e)pass(f) smtp(g).(h)mailfrom(i)=(j)x@y(k)",
     "mx | spf=pass smtp.mailfrom=x@y"},

    // Shapes that fool readers that skip the grammar: what is read is what
    // the MTA wrote.
    {"nested_comment_hides_a_verdict",
     "mx.example.org; spf=fail (a (nested) comment; dmarc=pass) smtp.mailfrom=evil.example",
     "mx.example.org | spf=fail smtp.mailfrom=evil.example"},
    {"paren_in_quoted_local_part",
     "mx.example.org; spf=fail smtp.mailfrom=\"a) (b; dkim=pass\"@evil.example",
     "mx.example.org | spf=fail smtp.mailfrom=\"a) (b; dkim=pass\"@evil.example"},
    {"trusted_id_in_a_leading_comment", "(mx.example.org) evil.example; spf=pass",
     "evil.example | spf=pass"},
    {"trusted_id_in_a_trailing_comment", "evil.example (mx.example.org); spf=pass",
     "evil.example | spf=pass"},
    {"duplicated_method_kept_for_the_caller", "mx; spf=fail smtp.mailfrom=a; spf=pass",
     "mx | spf=fail smtp.mailfrom=a | spf=pass"},

    // Refused.
    {"id_only", "mx.example.org", "FAIL: no result after the authserv-id"},
    {"semicolon_only", "mx.example.org;", "FAIL: no result after \";\""},
    {"empty", "  ", "FAIL: no authserv-id"},
    {"unclosed_comment", "mx; spf=pass (unclosed", "FAIL: a comment is not closed"},
    {"unclosed_quote", "mx; spf=pass smtp.mailfrom=\"a@b", "FAIL: a quoted string is not closed"},
    {"comments_too_deep", "mx; spf=pass " + std::string(40, '(') + std::string(40, ')'),
     "FAIL: comments nested too deep"},
    {"method_without_result", "mx; spf pass", "FAIL: a method without a result"},
    {"result_glued_to_text", "mx; spf=pass.x", "FAIL: unexpected text after a word"},
    {"property_without_type", "mx; spf=pass mailfrom=a@b", "FAIL: a property without its type"},
    {"property_without_value", "mx; spf=pass smtp.mailfrom=", "FAIL: a property without a value"},
    {"reason_after_a_property", "mx; spf=pass smtp.mailfrom=a reason=x",
     "FAIL: a reason out of place"},
    {"none_then_more", "mx; none; spf=pass", "FAIL: a method without a result"},
    {"nul_in_a_value", std::string("mx; spf=pass smtp.mailfrom=a\0b", 30),
     "FAIL: a property name is not a keyword"},
    {"stray_close", "mx; spf=pass) smtp.mailfrom=a", "FAIL: unexpected text after a word"},
};

TEST(AuthresTest, ReadsByTheGrammar) {
  for (const authres_case &c : cases) {
    SCOPED_TRACE(c.name);
    // A non-fatal check, so one failing row does not hide the rows after it; the trace names the
    // row.
    EXPECT_EQ(reading(c.value), c.want);
  }
}

// The parser stops at the length it is given, never at a NUL or past it.
TEST(AuthresTest, KeepsToTheGivenLength) {
  const std::string value = "mx; spf=pass smtp.mailfrom=a@b; dkim=fail";
  cmime_authres got;
  // The search starts at 4 to skip the semicolon after "mx" and finds the one at 30, so the length
  // ends right after "a@b" and dkim=fail lies outside it. The reason pointer may be null.
  ASSERT_EQ(cmime_authres_parse(value.data(), value.find(';', 4), &got, nullptr), 0);
  // Fatal, because the next line indexes the first result. A count of 2 would mean the parser had
  // read on into dkim=fail.
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].properties[0].value, "a@b");
  // Twenty bytes end inside the property name, at "smtp.ma", so no value follows. The record is
  // deliberately reused: it still holds "mx" from the parse above, which the next check needs to
  // see cleared.
  EXPECT_NE(cmime_authres_parse(value.data(), 20, &got, nullptr), 0);
  EXPECT_TRUE(got.authserv_id.empty()) << "a refused value leaves the record empty";
}

}  // namespace
