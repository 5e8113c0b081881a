// Tests of the fields read from the top of a message's header: which
// Authentication-Results fields are trusted (the walk from the top), how
// their results become the JSON of `authentication`, and the header reader.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/receiver_fields.h"
#include "support/clog.h"
#include "test_support.h"

namespace {

// The header fields of a header text ("Name: value" lines, CR LF).
std::vector<top_field> fields_of(const std::string &header) {
  // A folder of its own: ctest runs the cases of this program side by side.
  const torvane_test::TempDir dir("torvane_fields");
  const std::string path = dir.file("message");
  FILE *file = fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  const std::string text = header + "\r\nbody\r\n";
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
  std::vector<top_field> fields;
  EXPECT_EQ(message_top_fields(nullptr, path.c_str(), &fields), 0);
  remove(path.c_str());
  return fields;
}

const char kIds[] = "mx.example.org\nmx2.example.org";

struct walk_case {
  const char *name;
  std::string header;
  std::string want;  // the JSON posted, "" for no field
  std::string warn;  // the start of a WARN line that must be logged, or ""
};

const std::string kOwn =
    "Authentication-Results: mx.example.org; spf=pass smtp.mailfrom=a@example.com;\r\n"
    " dkim=pass header.d=example.com header.s=s1; dmarc=pass header.from=example.com\r\n";
const std::string kOwnJson =
    R"({"authserv_id":"mx.example.org","dkim":[{"header.d":"example.com","header.s":"s1",)"
    R"("result":"pass"}],"dmarc":{"header.from":"example.com","result":"pass"},)"
    R"("spf":{"result":"pass","smtp.mailfrom":"a@example.com"}})";
const std::string kReceived = "Received: from a.example.com by mx.example.org; 3 Jan 2027\r\n";
const std::string kSender = "From: a@example.com\r\nSubject: hi\r\n";
const std::string kForged =
    "Authentication-Results: mx.example.org; spf=pass smtp.mailfrom=boss@example.org\r\n";

const walk_case walk_cases[] = {
    {"above_received", kOwn + kReceived + kSender, kOwnJson, ""},
    {"below_received", kReceived + kOwn + kSender, kOwnJson, ""},
    {"delivery_fields_first",
     "Return-Path: <a@example.com>\r\nDelivered-To: b@example.org\r\nX-Original-To: "
     "b@example.org\r\nX-Spam-Status: No, score=1 required=5\r\n" +
         kReceived + kOwn + kSender,
     kOwnJson, ""},
    {"id_case_insensitive_and_second_name",
     "Authentication-Results: MX2.Example.ORG; dkim=fail header.d=x.org\r\n" + kSender,
     R"({"authserv_id":"MX2.Example.ORG","dkim":[{"header.d":"x.org","result":"fail"}]})", ""},
    {"no_setting_match", "Authentication-Results: mx.other.net; spf=pass\r\n" + kSender, "", ""},
    {"forged_below_the_sender_fields", kReceived + kOwn + kSender + kForged, kOwnJson, ""},
    {"forged_below_a_second_received",
     kReceived + "Received: from x by y; 1 Jan 2027\r\n" + kForged + kSender, "", ""},
    {"forged_below_another_id",
     "Authentication-Results: mx.other.net; spf=fail\r\n" + kForged + kSender, "", ""},
    {"trusted_id_inside_a_comment",
     "Authentication-Results: (mx.example.org) evil.example; spf=pass\r\n" + kSender, "", ""},
    {"nested_comment_hides_nothing",
     "Authentication-Results: mx.example.org; spf=fail (a (b; spf=pass) c) "
     "smtp.mailfrom=x@y.example\r\n" +
         kSender,
     R"({"authserv_id":"mx.example.org","spf":{"result":"fail","smtp.mailfrom":"x@y.example"}})",
     ""},
    {"paren_in_quoted_local_part",
     "Authentication-Results: mx.example.org; spf=fail "
     "smtp.mailfrom=\"a)b; dmarc=pass\"@evil.example\r\n" +
         kSender,
     R"({"authserv_id":"mx.example.org","spf":{"result":"fail",)"
     R"("smtp.mailfrom":"\"a)b; dmarc=pass\"@evil.example"}})",
     ""},
    {"duplicated_spf_topmost_wins",
     "Authentication-Results: mx.example.org; spf=fail smtp.mailfrom=a@x.example\r\n"
     "Authentication-Results: mx.example.org; spf=pass smtp.mailfrom=a@x.example;\r\n"
     " dkim=pass header.d=x.example\r\n" +
         kSender,
     R"({"authserv_id":"mx.example.org","dkim":[{"header.d":"x.example","result":"pass"}],)"
     R"("spf":{"result":"fail","smtp.mailfrom":"a@x.example"}})",
     "WARN  DL: Authentication-Results of mx.example.org: a second spf result (pass)"},
    {"two_dkim_signatures_reason_version",
     "Authentication-Results: mx.example.org 1; dkim/1=fail reason=\"bad sig\" header.d=a.example;"
     " dkim=pass header.d=b.example; iprev=pass policy.iprev=192.0.2.1\r\n" +
         kSender,
     R"({"authserv_id":"mx.example.org","dkim":[{"header.d":"a.example","reason":"bad sig",)"
     R"("result":"fail","version":"1"},{"header.d":"b.example","result":"pass"}],)"
     R"("iprev":[{"policy.iprev":"192.0.2.1","result":"pass"}]})",
     ""},
    {"unparsable_stops_the_walk",
     "Authentication-Results: mx.example.org; spf=\r\n" + kForged + kSender, "",
     "WARN  DL: An Authentication-Results field is left out: "},
    {"none", "Authentication-Results: mx.example.org; none\r\n" + kSender,
     R"({"authserv_id":"mx.example.org"})", ""},
};

class AuthenticationWalk : public testing::TestWithParam<walk_case> {};

TEST_P(AuthenticationWalk, TrustsOnlyTheOwnTopmostFields) {
  const walk_case &c = GetParam();
  torvane_test::captured_lines().clear();
  clog_info *log = clog_open(nullptr, 0, torvane_test::capture_line, CLOG_DEBUG);
  EXPECT_EQ(authentication_json(log, kIds, fields_of(c.header)), c.want);
  if (!c.warn.empty()) {
    EXPECT_TRUE(torvane_test::logged_prefix(c.warn)) << c.warn;
  } else {
    for (const std::string &line : torvane_test::captured_lines())
      EXPECT_NE(line.rfind("WARN", 0), 0u) << line;
  }
  clog_destroy(&log);
}

INSTANTIATE_TEST_SUITE_P(Driver, AuthenticationWalk, testing::ValuesIn(walk_cases),
                         [](const testing::TestParamInfo<walk_case> &one) {
                           return std::string(one.param.name);
                         });

struct spam_case {
  const char *name;
  std::string header;
  std::string want;  // the JSON posted, "" for no field
  bool warned;       // a WARN line says the field is no verdict
};

const spam_case spam_cases[] = {
    {"spamassassin_yes",
     "X-Spam-Status: Yes, score=6.1 required=5.0 tests=BAYES_99,\r\n\tURIBL_BLACK "
     "autolearn=no version=3.4.6\r\n",
     R"({"is_spam":true,"required":5.0,"score":6.1,"source":"spamassassin"})", false},
    {"spamassassin_no_negative", "X-Spam-Status: No, score=-0.1 required=5.0 tests=none\r\n",
     R"({"is_spam":false,"required":5.0,"score":-0.1,"source":"spamassassin"})", false},
    {"spamassassin_old_hits", "X-Spam-Status: No, hits=1.5 required=5\r\n",
     R"({"is_spam":false,"required":5.0,"score":1.5,"source":"spamassassin"})", false},
    {"spamd_result",
     "X-Spamd-Result: default: True [16.20 / 15.00];\r\n\tBAYES_SPAM(5.10)[99.99%];\r\n",
     R"({"is_spam":true,"required":15.0,"score":16.2,"source":"rspamd"})", false},
    {"rspamd_score_alone", "X-Rspamd-Score: -1.20\r\n",
     R"({"is_spam":null,"required":null,"score":-1.2,"source":"rspamd"})", false},
    {"topmost_counts", "X-Rspamd-Score: 2.5\r\nX-Spam-Status: Yes, score=99 required=1\r\n",
     R"({"is_spam":null,"required":null,"score":2.5,"source":"rspamd"})", false},
    {"other_fields_first",
     "Received: x\r\nX-Spam-Flag: YES\r\nX-Spam-Status: No, score=0 required=5\r\n",
     R"({"is_spam":false,"required":5.0,"score":0.0,"source":"spamassassin"})", false},
    {"no_verdict_field", "X-Spam-Flag: YES\r\n", "", false},
    {"hexadecimal_score_refused", "X-Spam-Status: Yes, score=0x10 required=5\r\n", "", true},
    {"infinite_score_refused", "X-Rspamd-Score: inf\r\n", "", true},
    {"no_required", "X-Spam-Status: Yes, score=9\r\n", "", true},
    {"spamd_without_bracket", "X-Spamd-Result: default: False\r\n", "", true},
};

class SpamVerdict : public testing::TestWithParam<spam_case> {};

TEST_P(SpamVerdict, TopmostVerdictRead) {
  const spam_case &c = GetParam();
  torvane_test::captured_lines().clear();
  clog_info *log = clog_open(nullptr, 0, torvane_test::capture_line, CLOG_DEBUG);
  EXPECT_EQ(spam_json(log, fields_of(c.header + kSender)), c.want);
  EXPECT_EQ(torvane_test::logged_prefix("WARN  DL: The "), c.warned);
  clog_destroy(&log);
}

INSTANTIATE_TEST_SUITE_P(Driver, SpamVerdict, testing::ValuesIn(spam_cases),
                         [](const testing::TestParamInfo<spam_case> &one) {
                           return std::string(one.param.name);
                         });

TEST(DriverReceiverFields, NoNamesNoField) {
  EXPECT_EQ(authentication_json(nullptr, "", fields_of(kOwn + kSender)), "");
}

TEST(DriverReceiverFields, HeaderFieldsAsWritten) {
  const std::vector<top_field> fields =
      fields_of("A: one\r\nB-2 :two\r\n\tthree\r\nC:\r\nno colon line\r\nD: after\r\n");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "A");
  EXPECT_EQ(fields[0].value, " one");
  EXPECT_EQ(fields[1].name, "B-2");
  EXPECT_EQ(fields[1].value, "two\r\n\tthree");
  EXPECT_EQ(fields[2].name, "C");
  EXPECT_EQ(fields[2].value, "");
  // The body's lines are no fields.
  EXPECT_EQ(fields_of("A: 1\r\n").size(), 1u);
  std::vector<top_field> none;
  EXPECT_EQ(message_top_fields(nullptr, "/nonexistent/receiver_fields", &none), -1);
}

}  // namespace
