// Unit tests of the spool: reading tmp_dir, the names made in it, the files
// made there and the check of the directory.
#include "spool/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifdef _WIN32
#include <direct.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/raii.h"
#include "test_support.h"

namespace {

using torvane_test::captured_lines;
using torvane_test::kSeparator;
using torvane_test::TempDir;

int make_dir(const std::string &path) {
#ifdef _WIN32
  return _mkdir(path.c_str());
#else
  return mkdir(path.c_str(), 0700);
#endif
}

std::string dir_text(const spool *s) { return std::string(s->dir->buffer, s->dir->length); }

// A made file, closed, removed and freed at the end of the scope.
struct made_file {
  cfile *f;
  explicit made_file(cfile *file) : f(file) {}
  ~made_file() {
    if (f == nullptr) return;
    cfile_close(&f);
    cfile_unlink(f->path);
    cfile_destroy(&f);
  }
};

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_lines().clear();
    log_.reset(clog_open(nullptr, 0, torvane_test::capture_line, CLOG_TRACE));
    ASSERT_NE(log_, nullptr);
  }
  clog_owner log_;
};

TEST_F(SpoolTest, OpenTakesTheSettingWithOneSeparator) {
  const std::string sep(1, kSeparator);
  const std::string with_separator = "/var/spool/torvane" + sep;
  const struct {
    const char *value;  // null: no tmp_dir element
    std::string want;
    const char *warning;  // the WARN line, or null for none
  } cases[] = {
      {nullptr, "", "WARN  tmp_dir not found in xml config file, using current directory"},
      {"", "", nullptr},
      {"spool", "spool" + sep, "added"},
      {"/var/spool/torvane", "/var/spool/torvane" + sep, "added"},
      {with_separator.c_str(), with_separator, nullptr},
#ifndef _WIN32
      // A backslash is an ordinary byte of a name here, not a separator.
      {"/var/spool\\x", "/var/spool\\x/", "added"},
      {"/var/spool\\", "/var/spool\\/", "added"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "<none>");
    captured_lines().clear();
    spool_owner s(spool_open(log_.get(), c.value));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dir_text(s.get()), c.want);
    if (c.warning == nullptr) {
      EXPECT_TRUE(captured_lines().empty());
    } else if (strcmp(c.warning, "added") == 0) {
      EXPECT_TRUE(torvane_test::logged(
          "WARN  XML: Trailing slash was not on the tmp_dir element. I added one! (" + c.want +
          ")"));
    } else {
      EXPECT_TRUE(torvane_test::logged(c.warning));
    }
    EXPECT_EQ(spool_template(s.get(), spool_kind::copy), c.want + "torvmail_XXXXXX");
    EXPECT_EQ(spool_template(s.get(), spool_kind::part), c.want + "torvmime_XXXXXX");
    EXPECT_EQ(spool_path(s.get(), "torvane.lock"), c.want + "torvane.lock");
  }
}

TEST(Spool, DestroyReleasesAndClearsAndAcceptsNull) {
  spool *s = spool_open(nullptr, "/x/");
  ASSERT_NE(s, nullptr);
  spool_destroy(&s);
  EXPECT_EQ(s, nullptr);
  spool_destroy(&s);  // a null *s
  spool_destroy(nullptr);
}

TEST(Spool, DirectoryIsThePathWithoutItsSeparator) {
  const struct {
    const char *value;
    const char *want;
  } cases[] = {
      {"", "."},
#ifdef _WIN32
      {"C:\\spool\\", "C:\\spool"},
      {"\\", "\\"},
#else
      {"/", "/"},
      {"/var/spool//", "/var/spool"},
      {"a\\b", "a\\b"},
      {"a\\", "a\\"},
#endif
      {"rel/dir", "rel/dir"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    spool_owner s(spool_open(nullptr, c.value));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(spool_directory(s.get()), c.want);
  }
  EXPECT_EQ(spool_directory(nullptr), ".");
}

TEST(Spool, TokenPathNamesOneFilePerMailboxInsideTheSpool) {
  // The directory ends in the system's separator, so none is added.
  const std::string dir = std::string("/var/spool/torvane") + kSeparator;
  spool_owner s(spool_open(nullptr, dir.c_str()));
  ASSERT_NE(s, nullptr);
  const struct {
    const char *mailbox;
    std::string want;  // after the directory
  } cases[] = {
      {"intake@example.org@outlook.office365.com:995",
       "torvane-oauth2-intake@example.org@outlook.office365.com%3A995.token"},
      // Separators and other bytes cannot lead out of the spool or make two
      // mailboxes share a file.
      {"../x@h:1", "torvane-oauth2-..%2Fx@h%3A1.token"},
      {"a%3A@h:1", "torvane-oauth2-a%253A@h%3A1.token"},
      {"a b\\c@h:1", "torvane-oauth2-a%20b%5Cc@h%3A1.token"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mailbox);
    EXPECT_EQ(spool_token_path(s.get(), c.mailbox), dir + c.want);
  }
}

TEST(Spool, BaseNameIsAfterTheLastSeparator) {
  const struct {
    const char *path;
    const char *want;
  } cases[] = {
      {"/var/spool/torvmail_Ab12Cd", "torvmail_Ab12Cd"},
      {"torvmail_Ab12Cd", "torvmail_Ab12Cd"},
      {"dir/", ""},
      {"", ""},
#ifdef _WIN32
      {"C:\\spool\\torvmail_Ab12Cd", "torvmail_Ab12Cd"},
      {"C:\\a/b\\c", "c"},
      {"C:/a\\b/c", "c"},
#else
      {"/var/spool\\x/torvmail_Ab12Cd", "torvmail_Ab12Cd"},
      {"/var/spool/a\\torvmail_Ab12Cd", "a\\torvmail_Ab12Cd"},
#endif
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(spool_base_name(c.path), c.want);
  }
}

TEST(Spool, NamesOfEachKind) {
  const struct {
    const char *name;
    spool_kind kind;
    bool want;
  } cases[] = {
      {"torvmail_Ab12Cd", spool_kind::copy, true},
      {"torvmime_Ab12Cd", spool_kind::part, true},
      {"torvkept_Ab12Cd", spool_kind::record, true},
      {"torvmail_Ab12Cd", spool_kind::part, false},
      {"torvkept_Ab12Cd", spool_kind::copy, false},
      {"torvmail_Ab12C", spool_kind::copy, false},    // short
      {"torvmail_Ab12Cde", spool_kind::copy, false},  // long
      {"torvmail_Ab12C.", spool_kind::copy, false},   // not a letter or digit
      {"torvmail_Ab12Cd.new", spool_kind::copy, false},
      {"torvkept_Ab12Cd.new", spool_kind::record, false},
      {"xtorvmail_Ab12Cd", spool_kind::copy, false},
      {"", spool_kind::copy, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spool_name_is(c.name, c.kind), c.want);
  }
  EXPECT_STREQ(spool_prefix(spool_kind::copy), "torvmail_");
  EXPECT_STREQ(spool_prefix(spool_kind::part), "torvmime_");
  EXPECT_STREQ(spool_prefix(spool_kind::record), "torvkept_");
}

// State names are found again by later runs: each must stay byte for byte.
TEST(Spool, StateNamesOfMailboxesAndFolders) {
  const std::string dir = std::string("/var/spool/torvane") + kSeparator;
  spool_owner s(spool_open(nullptr, dir.c_str()));
  ASSERT_NE(s, nullptr);
  const struct {
    spool_state kind;
    const char *host, *user, *folder;
    const char *want;
  } cases[] = {
      {spool_state::pop3, "mail.example", "a/b c", nullptr,
       "torvane-pop3-mail.example-995-a%2Fb%20c.state"},
      {spool_state::pop3, "h", "u", "ignored", "torvane-pop3-h-995-u.state"},
      {spool_state::imap, "h", "u", "Sup/port", "torvane-imap-h-995-u-Sup%2Fport.state"},
      {spool_state::imap, "h", "u@x+y_z", "INBOX.a-b",
       "torvane-imap-h-995-u@x+y_z-INBOX.a-b.state"},
      // A backslash is an ordinary byte on Linux, but never a separator in
      // a name: escaped on every system, as are '%', ':' and '..' leaders.
      {spool_state::pop3, "h", "dom\\user", nullptr, "torvane-pop3-h-995-dom%5Cuser.state"},
      {spool_state::imap, "..", "%41", "a:b", "torvane-imap-..-995-%2541-a%3Ab.state"},
      {spool_state::pop3, "h\xc3\xa9", "", nullptr, "torvane-pop3-h%C3%A9-995-.state"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(spool_state_name(c.kind, c.host, 995, c.user, c.folder), c.want);
    EXPECT_EQ(spool_state_path(s.get(), c.kind, c.host, 995, c.user, c.folder), dir + c.want);
    EXPECT_TRUE(spool_state_is(c.want, c.kind));
    EXPECT_FALSE(spool_state_is(
        c.want, c.kind == spool_state::pop3 ? spool_state::imap : spool_state::pop3));
    // Its temporaries: made from its template, recognised as its own only.
    std::string temporary = spool_state_template(c.want);
    ASSERT_GE(temporary.size(), 6u);
    EXPECT_EQ(temporary.substr(temporary.size() - 17), ".state.new-XXXXXX");
    temporary.replace(temporary.size() - 6, 6, "Ab12Cd");
    EXPECT_TRUE(spool_state_temporary_is(temporary.c_str(), c.kind));
    EXPECT_TRUE(spool_state_temporary_is(temporary.c_str(), c.kind, c.want));
    EXPECT_FALSE(spool_state_is(temporary.c_str(), c.kind));
  }
  EXPECT_EQ(spool_state_path(s.get(), spool_state::pop3, "h", 110, "u"),
            dir + "torvane-pop3-h-110-u.state");
  EXPECT_EQ(spool_state_template(dir + "torvane-pop3-h-110-u.state"),
            dir + "torvane-pop3-h-110-u.state.new-XXXXXX");
  EXPECT_STREQ(spool_state_prefix(spool_state::pop3), "torvane-pop3-");
  EXPECT_STREQ(spool_state_prefix(spool_state::imap), "torvane-imap-");
}

TEST(Spool, StateFileAndTemporaryShapes) {
  const struct {
    const char *name;
    bool state, temporary;  // of a POP3 mailbox
  } cases[] = {
      {"torvane-pop3-h-110-u.state", true, false},
      {"torvane-pop3-h-110-u.state.new-Ab12Cd", false, true},
      {"torvane-pop3-h-110-x.state.new-abcdef.state", true, false},  // a user of that name
      {"torvane-pop3-h-110-x.state.new-abcdef.state.new-Ab12Cd", false, true},
      {"torvane-pop3-h-110-u.state.new", false, true},  // the fixed name early runs used
      {"torvane-pop3-.state.new", false, false},
      {"torvane-pop3-h-110-u.state.new-", false, false},
      {"torvane-pop3-h-110-u.state.new-Ab12C", false, false},    // short
      {"torvane-pop3-h-110-u.state.new-Ab12Cd7", false, false},  // long
      {"torvane-pop3-h-110-u.state.new-Ab12C.", false, false},
      {"torvane-pop3-h-110-u.state.bak", false, false},
      {"torvane-pop3-.state", false, false},  // the prefix and suffix alone
      {"torvane-pop3-.state.new-Ab12Cd", false, false},
      {"torvane-imap-h-993-u-x.state", false, false},  // another kind
      {"torvane-imap-h-993-u-x.state.new-Ab12Cd", false, false},
      {"xtorvane-pop3-h-110-u.state", false, false},
      {"torvane-oauth2-u@h%3A110.token", false, false},
      {"", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spool_state_is(c.name, spool_state::pop3), c.state);
    EXPECT_EQ(spool_state_temporary_is(c.name, spool_state::pop3), c.temporary);
  }
  // Asked for one state, a temporary of a longer or shorter name is another's.
  const char *state = "torvane-imap-h-993-u-Sup.state";
  EXPECT_TRUE(spool_state_temporary_is("torvane-imap-h-993-u-Sup.state.new-Ab12Cd",
                                       spool_state::imap, state));
  EXPECT_FALSE(spool_state_temporary_is("torvane-imap-h-993-u-Sup%2Fport.state.new-Ab12Cd",
                                        spool_state::imap, state));
  EXPECT_FALSE(spool_state_temporary_is("torvane-imap-h-993-u-Su.state.new-Ab12Cd",
                                        spool_state::imap, state));
  EXPECT_FALSE(spool_state_temporary_is("torvane-imap-h-993-u-Sup.state.new-Ab12Cd",
                                        spool_state::pop3, state));
  EXPECT_FALSE(
      spool_state_temporary_is("torvane-imap-h-993-u-Sup.state.new", spool_state::imap, state));
}

// Files are made in the spool's directory under a name of their kind, each
// new, private to the user.
TEST(Spool, FileNewMakesUniquePrivateFilesOfTheirKind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
#ifdef _WIN32
  const std::string folder = dir.file("x");
#else
  const std::string folder = dir.file("x\\y");  // a backslash in the directory's own name
#endif
  ASSERT_EQ(make_dir(folder), 0);
  spool_owner s(spool_open(nullptr, folder.c_str()));
  ASSERT_NE(s, nullptr);
  std::set<std::string> names;
  for (spool_kind kind : {spool_kind::copy, spool_kind::part, spool_kind::copy}) {
    made_file made(spool_file_new(s.get(), kind));
    ASSERT_NE(made.f, nullptr) << strerror(errno);
    const std::string path = made.f->path;
    EXPECT_EQ(path.compare(0, folder.size() + 1, folder + kSeparator), 0) << path;
    const char *name = spool_base_name(made.f->path);
    EXPECT_TRUE(spool_name_is(name, kind)) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
#ifndef _WIN32
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(cfile_write(&made.f, "abc", 3), 3);
  }
  EXPECT_EQ(torvane_test::dir_entries(folder).size(), 0u);  // each removed at its scope's end
}

TEST(Spool, FileNewFailsWithTheSystemsReason) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  spool_owner missing(spool_open(nullptr, dir.file("missing").c_str()));
  ASSERT_NE(missing, nullptr);
  errno = 0;
  EXPECT_EQ(spool_file_new(missing.get(), spool_kind::part), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(spool_file_new(nullptr, spool_kind::copy), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

#ifndef _WIN32
// The directory is checked as ssh checks a home directory.
TEST_F(SpoolTest, CheckRefusesADirectoryOthersCanWrite) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string spool_dir = dir.file("spool");
  ASSERT_EQ(mkdir(spool_dir.c_str(), 0700), 0);
  const std::string link = dir.file("link");
  ASSERT_EQ(symlink(spool_dir.c_str(), link.c_str()), 0);
  const struct {
    const char *name;
    mode_t mode;
    const char *value;  // the setting, relative to dir
    int want;
    std::string line;  // the ERROR line's text after "is not safe to use: "
  } cases[] = {
      {"private", 0700, "spool/", 0, ""},
      {"group readable", 0750, "spool", 0, ""},
      {"group writable", 0770, "spool/", -1,
       "it is writable by its group or others and not sticky (owner uid %ld, mode 0770)"},
      {"others writable", 0703, "spool", -1,
       "it is writable by its group or others and not sticky (owner uid %ld, mode 0703)"},
      {"sticky", 01777, "spool/", 0, ""},
      {"through a link", 0777, "link/", -1,
       "it is writable by its group or others and not sticky (the target of its symbolic link) "
       "(owner uid %ld, mode 0777)"},
      {"missing", 0700, "missing/", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(spool_dir.c_str(), c.mode), 0);
    captured_lines().clear();
    spool_owner s(spool_open(nullptr, dir.file(c.value).c_str()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(spool_check(log_.get(), s.get()), c.want);
    if (c.want == 0) {
      EXPECT_TRUE(captured_lines().empty());
      continue;
    }
    char reason[256];
    snprintf(reason, sizeof reason, c.line.c_str(), static_cast<long>(geteuid()));
    EXPECT_TRUE(torvane_test::logged("ERROR XML: tmp_dir " + spool_directory(s.get()) +
                                     " is not safe to use: " + reason));
  }
  chmod(spool_dir.c_str(), 0700);
}
#endif

}  // namespace

namespace {

std::vector<std::string> paths_of(const spool_parts &p) {
  std::vector<std::string> out;
  for (const spool_part &f : p.files) out.push_back(f.path);
  return out;
}

// A further piece of a body goes right after that body's last piece; a new
// body's first piece, and a piece of the body last listed, at the end.
TEST(SpoolParts, AddKeepsEachBodysPiecesTogether) {
  spool_parts_owner p(spool_parts_new());
  ASSERT_NE(p, nullptr);
  int text = 0, file = 0, other = 0;  // three bodies
  const struct {
    const char *path;
    const void *group;
    bool more;
  } adds[] = {
      {"text1", &text, false},  {"file1", &file, false},   {"file2", &file, true},
      {"text2", &text, true},   {"other1", &other, false}, {"text3", &text, true},
      {"other2", &other, true},
  };
  for (const auto &a : adds) EXPECT_EQ(spool_parts_add(p.get(), a.path, a.group, a.more), 0);
  EXPECT_EQ(paths_of(*p), (std::vector<std::string>{"text1", "text2", "text3", "file1", "file2",
                                                    "other1", "other2"}));
  EXPECT_EQ(spool_parts_add(nullptr, "x", &text, false), -1);
  spool_parts *raw = p.release();
  spool_parts_destroy(&raw);
  EXPECT_EQ(raw, nullptr);
  spool_parts_destroy(&raw);
}

// Every listed file goes (by helper threads from four files on), and the
// stored copy with them when it is given; one already gone is not
// reported, one that cannot be removed is, with its reason, in the order
// of the list whichever thread met it.
TEST_F(SpoolTest, RemoveDeletesEveryListedFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (size_t count : {size_t{1}, size_t{3}, size_t{4}, size_t{9}, size_t{40}}) {
    for (bool with_copy : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (with_copy ? " with the copy" : ""));
      captured_lines().clear();
      spool_parts p;
      for (size_t i = 0; i < count; ++i) {
        const std::string path = dir.file("torvmime_" + std::to_string(i));
        torvane_test::write_file(path, "piece");
        ASSERT_EQ(spool_parts_add(&p, path.c_str(), &p, true), 0);
      }
      ASSERT_EQ(spool_parts_add(&p, dir.file("gone").c_str(), &p, true), 0);
      const std::string copy = dir.file("torvmail_copy");
      torvane_test::write_file(copy, "message");
      EXPECT_EQ(spool_parts_remove(log_.get(), &p, with_copy ? copy.c_str() : nullptr), 0);
      EXPECT_TRUE(p.files.empty());
      EXPECT_EQ(dir.count(), with_copy ? 0u : 1u);
      EXPECT_TRUE(captured_lines().empty());
      (void)cfile_unlink(copy.c_str());
    }
  }
  // A copy already gone counts as removed; without a list the copy alone.
  const std::string copy = dir.file("torvmail_copy");
  EXPECT_EQ(spool_parts_remove(log_.get(), nullptr, copy.c_str()), 0);
  torvane_test::write_file(copy, "message");
  EXPECT_EQ(spool_parts_remove(log_.get(), nullptr, copy.c_str()), 0);
  EXPECT_EQ(dir.count(), 0u);
#ifndef _WIN32
  // A copy that cannot be removed (its name runs through a file) says why.
  torvane_test::write_file(copy, "message");
  errno = 0;
  EXPECT_EQ(spool_parts_remove(log_.get(), nullptr, (copy + "/x").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  (void)cfile_unlink(copy.c_str());
  // Directories in a long list cannot be unlinked: each says so, in order.
  {
    captured_lines().clear();
    spool_parts p;
    std::vector<std::string> stuck;
    for (int i = 0; i < 30; ++i) {
      std::string path = dir.file("torvmime_" + std::to_string(i));
      if (i % 7 == 2) {
        path = dir.file("stuck" + std::to_string(i));
        ASSERT_EQ(make_dir(path), 0);
        stuck.push_back(path);
      } else {
        torvane_test::write_file(path, "piece");
      }
      ASSERT_EQ(spool_parts_add(&p, path.c_str(), &p, true), 0);
    }
    spool_parts_remove(log_.get(), &p);
    ASSERT_EQ(captured_lines().size(), stuck.size());
    for (size_t i = 0; i < stuck.size(); ++i)
      EXPECT_EQ(captured_lines()[i].rfind(
                    "WARN  DL: Could not delete the part file " + stuck[i] + " (", 0),
                0u)
          << captured_lines()[i];
    EXPECT_EQ(dir.count(), stuck.size());
    for (const std::string &path : stuck) ASSERT_EQ(rmdir(path.c_str()), 0);
  }
#endif
#ifndef _WIN32
  // A directory in the list cannot be unlinked: it stays, and says so.
  captured_lines().clear();
  const std::string stuck = dir.file("stuck");
  ASSERT_EQ(make_dir(stuck), 0);
  spool_parts p;
  for (int i = 0; i < 5; ++i) {
    const std::string path = dir.file("torvmime_" + std::to_string(i));
    torvane_test::write_file(path, "piece");
    ASSERT_EQ(spool_parts_add(&p, (i == 3 ? stuck : path).c_str(), &p, false), 0);
  }
  spool_parts_remove(log_.get(), &p);
  EXPECT_EQ(torvane_test::dir_entries(dir.path()),
            (std::vector<std::string>{"stuck", "torvmime_3"}));
  ASSERT_EQ(captured_lines().size(), 1u);
  EXPECT_EQ(
      captured_lines()[0].rfind("WARN  DL: Could not delete the part file " + stuck + " (", 0), 0u)
      << captured_lines()[0];
#endif
  spool_parts_remove(log_.get(), nullptr);
}

}  // namespace

#ifndef _WIN32
namespace {

// One collection run at a time: a second taker finds the lock held, and
// the lock is never taken through a link.
TEST_F(SpoolTest, LockIsHeldByOneTakerAtATime) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  spool_owner s(spool_open(nullptr, (dir.path() + "/").c_str()));
  ASSERT_NE(s, nullptr);
  int first = -2, second = -2;
  ASSERT_EQ(spool_lock_take(log_.get(), s.get(), &first), 0);
  ASSERT_GE(first, 0);
  captured_lines().clear();
  EXPECT_EQ(spool_lock_take(log_.get(), s.get(), &second), 0);
  EXPECT_EQ(second, -1);
  EXPECT_TRUE(torvane_test::logged("WARN  another collection run holds the lock"));
  close(first);
  EXPECT_EQ(spool_lock_take(log_.get(), s.get(), &second), 0);  // free again
  EXPECT_GE(second, 0);
  close(second);
  const std::string lock = dir.file("torvane.lock");
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), lock.c_str()), 0);
  EXPECT_EQ(spool_lock_take(log_.get(), s.get(), &second), -1);
  EXPECT_EQ(second, -1);
  EXPECT_NE(access(dir.file("elsewhere").c_str(), F_OK), 0);
}

// Part files older than a day go, younger ones and other names stay.
TEST_F(SpoolTest, PartsSweepTakesOnlyOldPartFiles) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  spool_owner s(spool_open(nullptr, (dir.path() + "/").c_str()));
  ASSERT_NE(s, nullptr);
  const time_t old = time(nullptr) - 25 * 60 * 60;
  for (const char *name : {"torvmime_old1", "torvmime_old2", "torvmime_new", "torvmail_old"}) {
    torvane_test::write_file(dir.file(name), "x");
    if (strstr(name, "old") != nullptr) {
      struct timespec times[2] = {{old, 0}, {old, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, dir.file(name).c_str(), times, 0), 0);
    }
  }
  captured_lines().clear();
  EXPECT_EQ(spool_parts_sweep(log_.get(), s.get()), 2);
  EXPECT_EQ(torvane_test::dir_entries(dir.path()),
            (std::vector<std::string>{"torvmail_old", "torvmime_new"}));
  EXPECT_TRUE(torvane_test::logged("WARN  DL: Removed 2 part files older than a day from " +
                                   dir.path() + "/"));
  EXPECT_EQ(spool_parts_sweep(log_.get(), s.get()), 0);
}

}  // namespace
#endif
