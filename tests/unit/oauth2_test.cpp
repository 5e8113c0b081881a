// oauth2_test - the token pieces of the driver that need no token endpoint:
// where tokens may travel, the private files (atomic replacement, the
// checks of a read), the access-token cache, and the oauth2 settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "driver/oauth2.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "test_support.h"
#include "xml/cxml.h"

namespace {

using torvane_test::capture_line;
using torvane_test::captured_lines;

// Exercises the token code without a network: the host and URL rules as plain tables, the rest on
// files in a temporary folder. The file tests write a file with chosen text and permissions, call
// the driver, and compare the result and the reason it gives. Cache tests pass the current time in
// as an argument, so expiry does not depend on the real clock. Settings tests go the whole way
// from XML text through the parser to the settings object, and also search the captured log for
// secrets. Permission checks are left out on Windows.
TEST(Oauth2Rules, LoopbackHostsAndTokenUrls) {
  struct Case {
    const char *host;
    bool loopback;
  };
  const Case hosts[] = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"localhost", true},
      {"128.0.0.1", false},
      {"127.1", false},
      {"0177.0.0.1", false},
      {"localhost.", false},
      {"mail.test", false},
      {"127.0.0.1.x", false},
      {"", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto &c : hosts) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(oauth2_host_is_loopback(c.host), c.loopback);
  }
  struct Url {
    const char *url;
    bool allowed;
  };
  const Url urls[] = {
      {"https://login.example.org/token", true},
      {"HTTPS://login.example.org/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://localhost/token", true},
      {"http://[::1]:9/token", true},
      {"http://login.example.org/token", false},
      {"http://127.0.0.1.example.org/token", false},
      {"http://user@127.0.0.1/token", false},
      {"http://evil.example@127.0.0.1/token", false},
      {"ftp://127.0.0.1/token", false},
      {"https://", false},
      {"", false},
  };
  for (const auto &c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(oauth2_url_allowed(c.url), c.allowed);
  }
}

class Oauth2Files : public ::testing::Test {
 protected:
  std::string path(const char *name) { return dir_.path() + "/" + name; }
  // The stream is a temporary, so the file is flushed and closed before chmod runs. Setting the
  // mode explicitly keeps the umask from changing what a test asks for.
  void write(const std::string &file, const std::string &text, int mode = 0600) {
    std::ofstream(file, std::ios::binary) << text;
    chmod(file.c_str(), static_cast<mode_t>(mode));
  }
  torvane_test::TempDir dir_{"oauth2_test"};
};

TEST_F(Oauth2Files, ReplaceIsWholeAndPrivateAndReadChecksTheFile) {
  const std::string file = path("refresh");
  std::string reason;
  // Starts with a file others can read, so the 0600 found below must come from the replacement and
  // not from the old file's mode.
  write(file, "old-token\n", 0644);
  ASSERT_EQ(oauth2_file_replace(file, "new-token\n", &reason), 0) << reason;
  oauth2_secret read;
  ASSERT_EQ(oauth2_file_read(file, true, &read, &reason), 0) << reason;
  EXPECT_EQ(read.text, "new-token");  // trailing line break removed
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(torvane_test::dir_entries(dir_.path()), std::vector<std::string>{"refresh"});

  struct Case {
    const char *name;
    std::string text;
    int mode;
    const char *reason;  // "" for a file that reads
  };
  // Each refused case breaks one condition. The size case holds 65537 bytes, one more than the 64
  // KiB limit. Mode 0640 lets the group read and 0602 lets others write, and either one is enough
  // to refuse the file.
  const Case cases[] = {
      {"private", "secret\r\n\n", 0600, ""},
#ifndef _WIN32
      {"readable by the group", "secret", 0640, "can be read or written by other users"},
      {"writable by others", "secret", 0602, "can be read or written by other users"},
#endif
      {"too large", std::string(64 * 1024 + 1, 'x'), 0600, "is larger than 64 KiB"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.text, c.mode);
    // Two neighbouring cases expect the same text, so a reason left over from the first could hide
    // a missing one in the second.
    reason.clear();
    const int got = oauth2_file_read(file, true, &read, &reason);
    EXPECT_EQ(got, c.reason[0] == '\0' ? 0 : -1);
    // Searching for an empty string matches at offset 0, so this line holds for the readable case
    // whatever the reason contains.
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  EXPECT_EQ(oauth2_file_read(path("missing"), true, &read, &reason), -1);
  EXPECT_NE(reason.find("cannot be opened"), std::string::npos) << reason;
  // A replacement in a folder that does not exist leaves nothing behind.
  EXPECT_EQ(oauth2_file_replace(path("none/refresh"), "x", &reason), -1);
}

TEST_F(Oauth2Files, CacheHoldsATokenForItsEndpointClientAndScopeUntilNearExpiry) {
  oauth2_settings settings;
  settings.token_url = "https://login.example.org/token";
  settings.client_id = "app";
  settings.scope = "mail";
  settings.cache_path = path("torvane-oauth2-a@b:995.token");
  std::string reason;
  const int64_t now = 1800000000;
  ASSERT_EQ(oauth2_cache_write(&settings, "at-123", now + 3600, &reason), 0) << reason;
  oauth2_secret token;
  int64_t expires_at = 0;
  ASSERT_EQ(oauth2_cache_read(&settings, now, &token, &expires_at), 0);
  EXPECT_EQ(token.text, "at-123");
  EXPECT_EQ(expires_at, now + 3600);
  // Within a minute of its expiry it is not used.
  EXPECT_EQ(oauth2_cache_read(&settings, now + 3600 - kOauth2ExpiryMargin, &token, &expires_at),
            -1);
  // One second earlier the token is still served. It is used only while more than
  // kOauth2ExpiryMargin seconds remain; exactly that many is already too few.
  EXPECT_EQ(oauth2_cache_read(&settings, now + 3600 - kOauth2ExpiryMargin - 1, &token, &expires_at),
            0);
  // Another endpoint, client or scope does not take it.
  for (std::string oauth2_settings::*field :
       {&oauth2_settings::token_url, &oauth2_settings::client_id, &oauth2_settings::scope}) {
    oauth2_settings other;
    other.token_url = settings.token_url;
    other.client_id = settings.client_id;
    other.scope = settings.scope;
    other.cache_path = settings.cache_path;
    // Changes only the field the loop points at. The cache path stays the same, so the same file
    // is found and the refusal can only come from the changed field.
    other.*field += "x";
    EXPECT_EQ(oauth2_cache_read(&other, now, &token, &expires_at), -1);
  }
  // Files of another shape are not used.
  const char *broken[] = {
      "",
      "torvane-oauth2-token 2\n1900000000\nhttps://login.example.org/token\napp\nmail\nat\n",
      "torvane-oauth2-token 1\nsoon\nhttps://login.example.org/token\napp\nmail\nat\n",
      "torvane-oauth2-token 1\n1900000000\nhttps://login.example.org/token\napp\nmail\n",
      "torvane-oauth2-token 1\n1900000000\nhttps://login.example.org/token\napp\nmail\nat\nmore",
  };
  // The texts are, in turn, empty, marked 2 instead of 1, given a word as expiry, missing the
  // token line, and followed by extra text. The expiry 1900000000 lies well after now, so a
  // refusal is not due to age.
  for (const char *text : broken) {
    SCOPED_TRACE(text);
    write(settings.cache_path, text);
    EXPECT_EQ(oauth2_cache_read(&settings, now, &token, &expires_at), -1);
  }
#ifndef _WIN32
  // Writes a good cache again, since the loop left a broken file at this path; the loosened mode
  // is then the only reason to refuse it.
  ASSERT_EQ(oauth2_cache_write(&settings, "at-123", now + 3600, &reason), 0);
  chmod(settings.cache_path.c_str(), 0644);
  EXPECT_EQ(oauth2_cache_read(&settings, now, &token, &expires_at), -1);
#endif
  // An empty token removes the cache.
  ASSERT_EQ(oauth2_cache_write(&settings, "", 0, &reason), 0);
  EXPECT_EQ(torvane_test::dir_entries(dir_.path()), std::vector<std::string>{});
}

TEST_F(Oauth2Files, SettingsThatCannotBeUsedAreRefusedWithTheirReason) {
  const std::string secret_file = path("secret");
  write(secret_file, "cs-file-secret\n");
  const std::string open_secret = path("open-secret");
  write(open_secret, "cs-file-secret\n", 0644);
  struct Case {
    const char *name;
    std::string oauth2;  // the elements of the oauth2 element
    const char *error;   // "" for usable settings
  };
  // The two elements that the client credentials and refresh grants both need, so a case built on
  // it differs only in its grant and its secret or file.
  const std::string base =
      R"(<token_url value="https://login.example.org/token"/><client_id value="app"/>)";
  // With no grant element, client credentials are assumed, which is why the base alone fails for
  // lack of a secret. The refresh case is usable although the test never creates the file r, so
  // reading the settings does not depend on that file.
  const Case cases[] = {
      {"client credentials", base + R"(<client_secret value="cs-inline-secret"/>)", ""},
      {"secret from a file", base + "<client_secret_file value=\"" + secret_file + "\"/>", ""},
      {"refresh grant", base + R"(<grant value="refresh_token"/><refresh_token_file value="r"/>)",
       ""},
      {"no token_url", R"(<client_id value="app"/><client_secret value="s"/>)",
       "oauth2 needs token_url and client_id"},
      {"plain http elsewhere",
       R"(<token_url value="http://login.example.org/token"/><client_id value="app"/>)"
       R"(<client_secret value="s"/>)",
       "token_url must be https"},
      {"unknown grant", base + R"(<grant value="password"/>)", "grant \"password\" is neither"},
      {"refresh grant without its file", base + R"(<grant value="refresh_token"/>)",
       "needs refresh_token_file"},
      {"client credentials without a secret", base, "needs client_secret or client_secret_file"},
#ifndef _WIN32
      {"secret file open to others", base + "<client_secret_file value=\"" + open_secret + "\"/>",
       "can be read or written by other users"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The captured lines are shared between cases, so an error logged by an earlier case would
    // otherwise count for this one.
    captured_lines().clear();
    const std::string config = path("config.xml");
    write(config, "<configuration><pop3><host value=\"h\"/><oauth2>" + c.oauth2 +
                      "</oauth2></pop3></configuration>");
    // Declared first so that it is destroyed last: the document, spool and settings below are all
    // created with this log.
    clog_owner log(clog_open(nullptr, 0, capture_line, CLOG_TRACE));
    cxml_root_owner doc(cxml_root_new(log.get()));
    ASSERT_EQ(cxml_read_file(log.get(), doc.get(), config.c_str()), 1);
    cxml_node_iterate(log.get(), doc->root);
    xml_node *entry = cxml_node_next(log.get(), doc->root, "pop3");
    ASSERT_NE(entry, nullptr);
    spool_owner tmp(spool_open(log.get(), (dir_.path() + "/").c_str()));
    oauth2_settings_owner settings(oauth2_settings_read(log.get(), entry, "u@h:995", tmp.get()));
    EXPECT_EQ(settings == nullptr, c.error[0] != '\0');
    // Usable settings have no error to look for, so found starts out true for them; the other
    // cases need a matching log line.
    bool found = c.error[0] == '\0';
    for (const auto &line : captured_lines()) {
      // rfind with position 0 tests for a prefix. The entry's label and the expected reason have
      // to appear in the same line.
      if (line.rfind("ERROR POP3: u@h:995: ", 0) == 0 && line.find(c.error) != std::string::npos)
        found = true;
      // Checked on every captured line of every case, accepted or refused, so neither the inline
      // secret nor the one read from a file may reach the log, even at trace level.
      EXPECT_EQ(line.find("cs-inline-secret"), std::string::npos) << line;
      EXPECT_EQ(line.find("cs-file-secret"), std::string::npos) << line;
    }
    EXPECT_TRUE(found) << c.error;
    if (settings != nullptr) {
      // The cache file is named after the entry's label, with the colon written as %3A and the @
      // kept.
      EXPECT_EQ(settings->cache_path, spool_path(tmp.get(), "torvane-oauth2-u@h%3A995.token"));
    }
  }
}

}  // namespace
