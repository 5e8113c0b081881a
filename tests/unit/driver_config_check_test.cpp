// Tests of the configuration audit: the table of known names against what
// the readers ask for, and the findings for names nothing reads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/config_check.h"
#include "driver/delivery.h"
#include "driver/driver.h"
#include "driver/imap.h"
#include "support/linkedlist.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

using torvane_test::TempDir;

// Every reader of a run over the file at `path`, with the audit watching.
struct Audited {
  config_audit audit;
  xml_data *doc = nullptr;
  run_config config{};
  std::vector<config_finding> findings;

  explicit Audited(const std::string &path) {
    doc = config_load(nullptr, path.c_str(), &audit);
    if (doc == nullptr) return;
    config_audit_watch(&audit, doc->root);
    if (config_read(nullptr, doc->root, &config) == 0) {
      linkedlist *pop3_list = pop3_sessions_read(nullptr, doc->root, &config);
      pop3_sessions_destroy(nullptr, &pop3_list);
      std::vector<imap_entry> entries;
      (void)imap_entries_read(nullptr, doc->root, &config, &entries);
      cxml_node_iterate(nullptr, doc->root);
      while (xml_node *key = cxml_node_next(nullptr, doc->root, "key"))
        (void)delivery_entry_read(nullptr, key);
    }
    config_audit_stop(&audit);
    findings = config_audit_findings(&audit, doc->root);
  }
  ~Audited() {
    config_release(&config);
    cxml_root_destroy(nullptr, &doc);
  }
  Audited(const Audited &) = delete;
  Audited &operator=(const Audited &) = delete;
};

// A mailbox entry that passes every early return of its reader, so that
// each of its settings is looked up: a token login with every oauth2
// setting. `secret` is the client_secret or client_secret_file element.
std::string mailbox(const std::string &kind, const std::string &user, const std::string &secret) {
  return "<" + kind + "><host value=\"127.0.0.1\"/><tls value=\"none\"/><user value=\"" + user +
         "\"/><auth value=\"xoauth2\"/><oauth2><token_url value=\"https://127.0.0.1/t\"/>"
         "<client_id value=\"c\"/><grant value=\"refresh_token\"/>"
         "<refresh_token_file value=\"/nonexistent\"/>" +
         secret + "</oauth2></" + kind + ">\n";
}

// The readers look up no name the table lacks, and every element of the
// table is looked up by some reader (found or not): the table is the
// readers' own list.
TEST(ConfigKnown, TableIsWhatTheReadersAsk) {
  TempDir dir;
  const std::string secret_file = dir.path() + "/secret";
  torvane_test::write_file(secret_file, "s");
  ASSERT_EQ(chmod(secret_file.c_str(), 0600), 0);
  const std::string inline_secret = "<client_secret value=\"s\"/>";
  const std::string file_secret = "<client_secret_file value=\"" + secret_file + "\"/>";
  const std::string path = dir.path() + "/config.xml";
  torvane_test::write_file(
      path, "<configuration><global><tmp_dir value=\"" + dir.path() +
                "/\"/></global><debug/><ssl/>\n" + mailbox("pop3", "a", inline_secret) +
                mailbox("pop3", "b", file_secret) + mailbox("imap", "a", inline_secret) +
                mailbox("imap", "b", file_secret) +
                "<key><parser url=\"http://127.0.0.1/\" user=\"u\" password=\"p\"/></key>"
                "</configuration>\n");
  Audited run(path);
  ASSERT_NE(run.doc, nullptr);

  size_t count = 0;
  const config_known_element *table = config_known_table(&count);
  std::set<std::pair<std::string, std::string>> rows, row_attributes;
  for (size_t i = 0; i < count; ++i) {
    rows.emplace(table[i].parent, table[i].name);
    const std::string element = std::string(table[i].parent) + "/" + table[i].name;
    std::string names = table[i].attributes;
    for (size_t at = 0; at < names.size();) {
      const size_t end = std::min(names.find(' ', at), names.size());
      row_attributes.emplace(element, names.substr(at, end - at));
      at = end + 1;
    }
  }
  for (const auto &asked : run.audit.children)
    EXPECT_EQ(rows.count(asked), 1u)
        << asked.first << "/" << asked.second << " is read but not in config_known.cpp";
  for (const auto &row : rows)
    EXPECT_EQ(run.audit.children.count(row), 1u)
        << row.first << "/" << row.second << " is in config_known.cpp but no reader asks for it";
  for (const auto &asked : run.audit.attributes)
    EXPECT_EQ(row_attributes.count(asked), 1u) << asked.first << " @" << asked.second;
  // Attributes are looked up only on elements that stand in the file: the
  // parser's all are.
  for (const auto &row : row_attributes)
    if (row.first == "configuration/key/parser") {
      EXPECT_EQ(run.audit.attributes.count(row), 1u) << row.first << " @" << row.second;
    }
  EXPECT_TRUE(run.findings.empty()) << run.findings.front().text;
}

// What the audit says about names nothing reads, each on its own line.
TEST(ConfigAudit, FindingsNameTheLineAndTheNearestName) {
  TempDir dir;
  const std::string path = dir.path() + "/config.xml";
  torvane_test::write_file(path,
                           "<configuration>\n"
                           "<global>\n"
                           "  <tmpdir value=\"/x/\"/>\n"   // 3
                           "  <keep_days valeu=\"2\"/>\n"  // 4
                           "</global>\n"
                           "<debug><tmp_dir value=\"/x/\"/></debug>\n"                  // 6
                           "<global><raw value=\"1\"/></global>\n"                      // 7
                           "<key><parser url=\"u\" user=\"u\" pasword=\"p\"/></key>\n"  // 8
                           "<pop3><host value=\"127.0.0.1\"/><uidl value=\"1\"/></pop3>\n"
                           "<pop3><host value=\"127.0.0.2\"/></pop3>\n"  // repeats
                           "<nothing_like_it/>\n"                        // 11
                           "</configuration>\n");
  Audited run(path);
  ASSERT_NE(run.doc, nullptr);
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (const config_finding &f : run.findings) seen.emplace_back(f.line, f.text);
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {3, "unknown element <tmpdir> in <global>, ignored; did you mean tmp_dir?"},
      {4, "unknown attribute valeu of <global/keep_days>, ignored; did you mean value?"},
      {4,
       "<keep_days> has no value attribute (a setting is written <keep_days value=\"...\" />): "
       "the default stays"},
      {6, "unknown element <tmp_dir> in <debug>, ignored; tmp_dir is read in <global>"},
      {7,
       "<global> stands again in <configuration>, ignored: only the first one (line 2) is "
       "read"},
      {8, "unknown attribute pasword of <key/parser>, ignored; did you mean password?"},
      {11, "unknown element <nothing_like_it> in <configuration>, ignored"},
  };
  EXPECT_EQ(seen, want);
  ASSERT_EQ(run.findings.size(), want.size());
  EXPECT_TRUE(run.findings[2].check_only);  // a run takes that form quietly
  EXPECT_FALSE(run.findings[0].check_only);
}

// A file that cannot be read is named with the line and the reason.
TEST(ConfigLoad, FailureHasLineAndReason) {
  TempDir dir;
  const std::string path = dir.path() + "/config.xml";
  torvane_test::write_file(path, "<configuration>\n<global>\n</globl>\n");
  config_audit audit;
  EXPECT_EQ(config_load(nullptr, path.c_str(), &audit), nullptr);
  EXPECT_EQ(audit.failure_line, 3u);
  EXPECT_EQ(audit.failure, "mismatched tag");
  config_audit missing;
  EXPECT_EQ(config_load(nullptr, (dir.path() + "/none.xml").c_str(), &missing), nullptr);
  EXPECT_EQ(missing.failure_line, 0u);
  EXPECT_EQ(missing.failure, strerror(ENOENT));
}

}  // namespace
