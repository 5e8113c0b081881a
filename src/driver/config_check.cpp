// config_check - `torvane --check`: every problem a run would meet with a
// configuration file, one line each
//
// The file is read as a run reads it, through the same readers, with the
// log going to a collector instead of a file: whatever a reader would log at
// WARN or worse is a problem of the file, shown with the line of the
// element read last. Then come what the readers leave to later steps: names
// nothing reads, the temporary directory (there, a directory of this user,
// writable), the log file's folder, the HTTP library, the CA files, and
// mailboxes whose password would cross the network in the clear.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#endif

#include "driver/config_check.h"
#include "driver/delivery.h"
#include "driver/driver.h"
#include "driver/imap.h"
#include "driver/oauth2.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "xml/cxml.h"

namespace {

// A log line the readers wrote, with the line of the element read last.
struct collected {
  int level;
  uint32_t line;
  std::string text;
};

// The collector behind the check's log (a log callback has no context).
std::vector<collected> g_collected;
const config_audit *g_audit = nullptr;

int collect(int level, const char *text) {
  const uint32_t line = g_audit != nullptr && g_audit->last != nullptr
                            ? config_audit_line(g_audit, g_audit->last)
                            : 0;
  g_collected.push_back({level, line, text});
  return 0;
}

// A collected text as a problem: the configuration's own area prefix goes.
std::string problem_text(const std::string &text) {
  return text.rfind("XML: ", 0) == 0 ? text.substr(5) : text;
}

// The problems found so far, printed when the check ends.
struct report {
  std::string file;
  std::vector<config_finding> findings;
  void add(uint32_t line, std::string text) { findings.push_back({line, std::move(text)}); }
  // Every collected line from `from` on, as problems.
  void add_collected(size_t from) {
    for (size_t i = from; i < g_collected.size(); ++i)
      add(g_collected[i].line, problem_text(g_collected[i].text));
  }
  // In the order of the file; problems of no line after those.
  void print() {
    std::stable_sort(findings.begin(), findings.end(),
                     [](const config_finding &a, const config_finding &b) {
                       return (a.line - 1u) < (b.line - 1u);
                     });
    for (config_finding &f : findings)
      if (f.passed) f.text = "ok: " + f.text;
    for (const config_finding &f : findings)
      if (f.line != 0)
        printf("%s:%u: %s\n", file.c_str(), static_cast<unsigned>(f.line), f.text.c_str());
      else
        printf("%s: %s\n", file.c_str(), f.text.c_str());
  }
};

bool is_directory(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

bool may_write(const std::string &path) {
#ifdef _WIN32
  return _access(path.c_str(), 2) == 0;
#else
  return access(path.c_str(), W_OK | X_OK) == 0 ||
         (!is_directory(path) && access(path.c_str(), W_OK) == 0);
#endif
}

// The directory part of `path` ("." for a bare name).
std::string folder_of(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const char *value_of(xml_node *element, const char *name) {
  xml_node *node = element != nullptr ? cxml_node_get(nullptr, element, element->name->buffer, name,
                                                      static_cast<const char *>(nullptr))
                                      : nullptr;
  return node != nullptr ? cxml_node_getattribute(nullptr, node, "value") : nullptr;
}

xml_node *setting_element(xml_node *root, const char *group, const char *name) {
  return cxml_node_get(nullptr, root, "configuration", group, name,
                       static_cast<const char *>(nullptr));
}

void check_spool(clog_info *log, const config_audit &audit, xml_node *root,
                 const run_config &config, report *out) {
  const uint32_t line = config_audit_line(&audit, setting_element(root, "global", "tmp_dir"));
  const std::string dir = spool_directory(config.tmp);
  struct stat st {};
  const int found = stat(dir.c_str(), &st);
  if (found != 0 || (st.st_mode & S_IFMT) != S_IFDIR) {
    const bool missing = found != 0 && errno == ENOENT;  // errno means nothing after a success
    out->add(line, "tmp_dir " + dir + (missing ? " does not exist" : " is not a directory") +
                       ": no message can be stored");
    return;
  }
  const size_t from = g_collected.size();
  g_audit = nullptr;
  if (spool_check(log, config.tmp) != 0) {
    for (size_t i = from; i < g_collected.size(); ++i)
      out->add(line, problem_text(g_collected[i].text));
    return;
  }
  if (!may_write(dir)) out->add(line, "tmp_dir " + dir + " is not writable by this user");
}

void check_log_file(const char *log_path, report *out) {
  if (log_path == nullptr) return;
  struct stat st {};
  const std::string path = log_path;
  if (stat(log_path, &st) == 0) {
    if (!may_write(path)) out->add(0, "the log file " + path + " is not writable by this user");
    return;
  }
  const std::string folder = folder_of(path);
  if (!is_directory(folder))
    out->add(0, "the log folder " + folder + " does not exist");
  else if (!may_write(folder))
    out->add(0, "the log folder " + folder + " is not writable by this user");
}

void check_library(clog_info *log, const config_audit &audit, xml_node *root,
                   const run_config &config, report *out) {
  const size_t from = g_collected.size();
  const uint32_t line = config_audit_line(&audit, setting_element(root, "global", "libcurl"));
  if (http_library_bind(log, &config) == 0) {
    CURL *none = nullptr;
    http_library_destroy(&none);
    return;
  }
  for (size_t i = from; i < g_collected.size(); ++i)
    if (g_collected[i].level == CLOG_ERROR ||
        g_collected[i].text.rfind("DL: Could not load function", 0) == 0)
      out->add(line, g_collected[i].text);
}

void check_ca_files(const config_audit &audit, xml_node *root, const run_config &config,
                    report *out) {
  if (config.ssl_cainfo != nullptr) {
    const std::string file = config.ssl_cainfo->buffer;
    FILE *f = fopen(file.c_str(), "rb");
    const int error = errno;
    if (f != nullptr) fclose(f);
    if (f == nullptr || is_directory(file))
      out->add(config_audit_line(&audit, setting_element(root, "ssl", "cainfo")),
               "ssl cainfo " + file + " cannot be read" +
                   (f == nullptr ? std::string(": ") + strerror(error) : ": it is a directory"));
  }
  if (config.ssl_capath != nullptr && !is_directory(config.ssl_capath->buffer))
    out->add(config_audit_line(&audit, setting_element(root, "ssl", "capath")),
             std::string("ssl capath ") + config.ssl_capath->buffer + " is not a directory");
}

// Mailboxes whose login would cross the network in the clear.
void check_mailbox_tls(const config_audit &audit, xml_node *root, report *out) {
  for (const char *kind : {"pop3", "imap"}) {
    cxml_node_iterate(nullptr, root);
    while (xml_node *entry = cxml_node_next(nullptr, root, kind)) {
      const char *host = value_of(entry, "host");
      const char *tls = value_of(entry, "tls");
      if (host == nullptr || (tls != nullptr && strcmp(tls, "none") != 0)) continue;
      if (oauth2_host_is_loopback(host)) continue;
      const char *user = value_of(entry, "user");
      out->add(config_audit_line(&audit, entry),
               std::string("<") + kind + "> " + (user != nullptr ? user : "") + "@" + host +
                   ": tls none sends the password in the clear to another host; set tls " +
                   (strcmp(kind, "pop3") == 0 ? "pop3s" : "imaps") + " or starttls");
    }
  }
}

void check_delivery_entries(const config_audit &audit, xml_node *root, report *out) {
  bool any = false;
  cxml_node_iterate(nullptr, root);
  while (xml_node *key = cxml_node_next(nullptr, root, "key")) {
    any = true;
    const delivery_entry entry = delivery_entry_read(nullptr, key);
    const uint32_t line = config_audit_line(&audit, key);
    if (entry.parser == nullptr) {
      out->add(line, "<key> has no <parser> element: it is skipped for every message");
      continue;
    }
    // The first one missing, as the delivery names it.
    const char *missing = entry.url == nullptr        ? "url"
                          : entry.user == nullptr     ? "user"
                          : entry.password == nullptr ? "password"
                                                      : nullptr;
    if (missing != nullptr)
      out->add(config_audit_line(&audit, entry.parser),
               std::string("<parser> has no ") + missing +
                   " attribute: the entry is skipped for every message");
  }
  if (!any) out->add(0, "no <key> element: messages are posted nowhere");
}

int check_usage(const char *program) {
  fprintf(stderr, "CMDLINE: Usage: %.80s --check [--connect] xml_config_file [log.txt]\n", program);
  return TORVANE_EX_USAGE;
}

}  // namespace

int config_check(int argc, char **argv) {
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "torvane";
  int next = 2;  // argv[1] is --check or -t
  bool connect = false;
  if (next < argc && strcmp(argv[next], "--connect") == 0) {
    connect = true;
    ++next;
  }
  if (argc - next < 1 || argc - next > 2) return check_usage(program);
  const char *config_path = argv[next];
  const char *log_path = next + 1 < argc ? argv[next + 1] : nullptr;

  clog_owner log(clog_open(nullptr, 0, collect, CLOG_WARN));
  if (log == nullptr) return TORVANE_EX_SOFTWARE;
  report out;
  out.file = config_path;
  config_audit audit;
  cxml_root_owner doc(config_load(log.get(), config_path, &audit));
  if (doc == nullptr) {
    out.add(audit.failure_line, audit.failure.empty() ? "cannot be read" : audit.failure);
    out.print();
    return TORVANE_EX_CONFIG;
  }
  xml_node *root = doc->root;
  run_config config{};
  torvane::scope_exit release([&config] { config_release(&config); });
  g_audit = &audit;
  config_audit_watch(&audit, root);
  size_t from = g_collected.size();
  if (config_read(log.get(), root, &config) != 0) {
    config_audit_stop(&audit);
    out.add_collected(from);
    out.print();
    return TORVANE_EX_CONFIG;
  }
  linkedlist *pop3_list = pop3_sessions_read(log.get(), root, &config);
  std::vector<imap_entry> entries;
  (void)imap_entries_read(log.get(), root, &config, &entries);
  check_delivery_entries(audit, root, &out);
  config_audit_stop(&audit);
  g_audit = nullptr;
  out.add_collected(from);
  for (config_finding &finding : config_audit_findings(&audit, root))
    out.findings.push_back(std::move(finding));
  check_spool(log.get(), audit, root, config, &out);
  check_log_file(log_path, &out);
  check_library(log.get(), audit, root, config, &out);
  check_ca_files(audit, root, config, &out);
  check_mailbox_tls(audit, root, &out);
  const bool problems = !out.findings.empty();
  // Only a configuration without problems is tried: a run would not start
  // with it as it stands anyway, and every line above says why.
  if (connect && problems)
    out.add(0, "--connect: nothing was tried; mend the problems above first");
  if (connect && !problems)
    for (config_finding &result :
         config_connect(log.get(), &config, &audit, root, pop3_list, entries))
      out.findings.push_back(std::move(result));
  pop3_sessions_destroy(log.get(), &pop3_list);
  out.print();
  for (const config_finding &finding : out.findings)
    if (!finding.passed) return TORVANE_EX_CONFIG;
  printf("%s: OK\n", config_path);
  return fflush(stdout) == 0 ? TORVANE_EX_OK : TORVANE_EX_SOFTWARE;
}
