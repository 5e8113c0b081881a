// Tests of the IMAP side of the driver that need no server: reading the
// imap entries of a configuration, and the state file of a folder.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/imap.h"
#include "driver/pop3_internal.h"
#include "support/clog.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

using torvane_test::capture_line;
using torvane_test::captured_lines;
using torvane_test::logged;
using torvane_test::read_file;
using torvane_test::write_file;

class ImapEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_lines().clear();
    log_ = clog_open(nullptr, 0, capture_line, CLOG_TRACE);
  }
  void TearDown() override {
    config_release(&config_);
    cxml_root_destroy(nullptr, &doc_);
    clog_destroy(&log_);
  }
  // Reads the entries of a configuration holding `entries` (XML text).
  int Read(const std::string &entries, std::vector<imap_entry> *out) {
    doc_ = cxml_root_new(nullptr);
    EXPECT_EQ(read_xml_text(nullptr, doc_, "<configuration>" + entries + "</configuration>"), 1);
    EXPECT_EQ(config_read(nullptr, doc_->root, &config_), 0);
    return imap_entries_read(log_, doc_->root, &config_, out);
  }
  static std::string Entry(const std::string &extra) {
    return "<imap><host value=\"h\"/><user value=\"u\"/><password value=\"p\"/>" + extra +
           "</imap>";
  }
  clog_info *log_ = nullptr;
  xml_data *doc_ = nullptr;
  run_config config_{};
};

TEST_F(ImapEntriesTest, DefaultsAndEveryValue) {
  std::vector<imap_entry> entries;
  ASSERT_EQ(Read(Entry("") +
                     Entry("<tls value=\"imaps\"/><folder value=\"Support\"/>"
                           "<max_messages value=\"5\"/><max_size value=\"1000\"/>"
                           "<on_success value=\"move Done/Handled mail\"/>"
                           "<on_failure value=\"move Failed\"/><idle value=\"1\"/>") +
                     Entry("<tls value=\"starttls\"/><port value=\"70000\"/>"
                           "<on_success value=\"seen\"/><on_failure value=\"keep\"/>"),
                 &entries),
            3);
  ASSERT_EQ(entries.size(), 3u);
  const imap_entry &plain = entries[0];
  EXPECT_EQ(plain.port, 143);
  EXPECT_EQ(plain.tls, imap_tls::none);
  EXPECT_EQ(plain.folder, "INBOX");
  EXPECT_EQ(plain.max_messages, 1024);  // max_pop3_messages
  EXPECT_EQ(plain.max_size, 0);
  EXPECT_EQ(plain.on_success, imap_action::expunge);
  EXPECT_EQ(plain.on_failure, imap_action::keep);
  EXPECT_FALSE(plain.idle);
  EXPECT_TRUE(
      logged("DEBUG IMAP: u@h:143/INBOX: tls none (the password is sent in the clear), "
             "max_messages 1024, max_size 0, on_success delete, on_failure keep, idle 0"));
  const imap_entry &full = entries[1];
  EXPECT_EQ(full.port, 993);
  EXPECT_EQ(full.folder, "Support");
  EXPECT_EQ(full.max_messages, 5);
  EXPECT_EQ(full.max_size, 1000);
  EXPECT_EQ(full.on_success, imap_action::move);
  EXPECT_EQ(full.success_folder, "Done/Handled mail");
  EXPECT_EQ(full.on_failure, imap_action::move);
  EXPECT_EQ(full.failure_folder, "Failed");
  EXPECT_TRUE(full.idle);
  EXPECT_EQ(entries[2].port, 4464);
  EXPECT_EQ(entries[2].tls, imap_tls::starttls);
  EXPECT_EQ(entries[2].on_success, imap_action::seen);
}

TEST_F(ImapEntriesTest, UnusableEntriesAreSkipped) {
  struct Case {
    const char *name;
    std::string xml;
    const char *line;
  };
  const Case cases[] = {
      {"no host", "<imap><user value=\"u\"/><password value=\"p\"/></imap>",
       "ERROR IMAP: an imap entry without a host, skipping it"},
      {"no password", "<imap><host value=\"h\"/><user value=\"u\"/></imap>",
       "ERROR IMAP: h: User or Password was NULL, skipping"},
      {"unknown tls", Entry("<tls value=\"ssl\"/>"),
       "ERROR IMAP: h: tls value \"ssl\" is none of none, starttls and imaps, skipping the entry"},
      {"keep is no success action", Entry("<on_success value=\"keep\"/>"), "skipping the entry"},
      {"seen is no failure action", Entry("<on_failure value=\"seen\"/>"), "skipping the entry"},
      {"move without a folder", Entry("<on_success value=\"move \"/>"), "skipping the entry"},
      {"a typo", Entry("<on_success value=\"Delete\"/>"), "skipping the entry"},
      {"moving into the folder collected", Entry("<on_success value=\"move INBOX\"/>"),
       "ERROR IMAP: h: on_success moves to the folder collected (INBOX), skipping"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    captured_lines().clear();
    config_release(&config_);
    cxml_root_destroy(nullptr, &doc_);
    std::vector<imap_entry> entries;
    EXPECT_EQ(Read(c.xml, &entries), 1);
    EXPECT_TRUE(entries.empty());
    bool found = false;
    for (const auto &line : captured_lines()) found = found || line.find(c.line) != line.npos;
    EXPECT_TRUE(found) << c.line;
  }
}

TEST_F(ImapEntriesTest, TheSameFolderTwiceIsSkippedAnotherFolderIsNot) {
  std::vector<imap_entry> entries;
  ASSERT_EQ(Read(Entry("") + Entry("<folder value=\"INBOX\"/>") + Entry("<folder value=\"B\"/>"),
                 &entries),
            3);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].folder, "B");
  EXPECT_TRUE(logged("ERROR IMAP: u@h:143/INBOX is the folder of an earlier entry: skipping"));
}

class ImapStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = clog_open(nullptr, 0, capture_line, CLOG_TRACE);
    dir_ = temp_.path() + torvane_test::kSeparator;
  }
  void TearDown() override { clog_destroy(&log_); }
  clog_info *log_ = nullptr;
  torvane_test::TempDir temp_{"imap_state_test"};
  std::string dir_;
};

// A folder's state has a name and a header of its own, beside the POP3
// state of the same login, and records acted on messages.
TEST_F(ImapStateTest, AFolderHasItsOwnFileAndRecordsActs) {
  const std::string path = dir_ + "torvane-imap-h-993-u-Sup%2Fport.state";
  pop3_state *pop3 = pop3_state_open(log_, dir_, "h", 993, "u");
  ASSERT_NE(pop3, nullptr);
  pop3_state *state = pop3_state_open(log_, dir_, "h", 993, "u", "Sup/port");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->name, "u@h:993/Sup/port");
  ASSERT_EQ(pop3_state_set(log_, state, "7.1", pop3_status::stored, "torvmail_aaaaaa"), 0);
  ASSERT_EQ(pop3_state_set(log_, state, "7.1", pop3_status::delivered, ""), 0);
  ASSERT_EQ(pop3_state_set(log_, state, "7.1", pop3_status::acted, ""), 0);
  ASSERT_EQ(pop3_state_rewrite(log_, state), 0);
  EXPECT_EQ(read_file(path), "torvane-imap-state 1\n7.1 acted\n");
  pop3_state_destroy(&state);
  pop3_state_destroy(&pop3);
  EXPECT_TRUE(pop3_state_is_file("torvane-imap-h-993-u-Sup%2Fport.state"));
  // Its temporaries are its own to sweep: the POP3 sweep leaves them.
  EXPECT_FALSE(pop3_state_is_temporary("torvane-imap-h-993-u-x.state.new-Ab12Cd"));
  write_file(dir_ + "torvane-imap-h-993-u-Sup%2Fport.state.new-Ab12Cd", "torvane-imap-state 1\n");
  write_file(dir_ + "torvane-imap-h-993-u-Sup.state.new-Ab12Cd", "torvane-imap-state 1\n");
  state = pop3_state_open(log_, dir_, "h", 993, "u", "Sup/port");
  ASSERT_NE(state, nullptr);
  pop3_state_destroy(&state);
#ifndef _WIN32  // no directory is swept there
  EXPECT_TRUE(logged("WARN  IMAP: removed " + dir_ +
                     "torvane-imap-h-993-u-Sup%2Fport.state.new-Ab12Cd, left by a run that ended "
                     "while writing it"));
#endif
  EXPECT_EQ(read_file(dir_ + "torvane-imap-h-993-u-Sup.state.new-Ab12Cd"),
            "torvane-imap-state 1\n");
  // A POP3 state is not read as a folder's.
  write_file(path, "torvane-pop3-state 1\n7.1 acted\n");
  EXPECT_EQ(pop3_state_open(log_, dir_, "h", 993, "u", "Sup/port"), nullptr);
  EXPECT_EQ(read_file(path), "torvane-pop3-state 1\n7.1 acted\n");
}

}  // namespace
