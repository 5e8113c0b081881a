// config_check.h - judging a configuration file: the names the reader
// knows, the audit of one reading (lines, names asked, names nobody reads)
// and `torvane --check`.
//
// A run reads its file through config_load with an audit and logs a WARN
// line for every element or attribute no reader knows; the check reports
// those and every other problem a run would meet, one line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct clog_info;
struct imap_entry;
struct linkedlist;
struct run_config;
struct xml_data;
struct xml_node;

// --- the known names (config_known.cpp) -------------------------------------

// One element the readers read: the path of element names of its parent
// ("configuration/global"), its name, its attributes (names separated by
// one space; "" for a group) and whether it may stand more than once.
struct config_known_element {
  const char *parent;
  const char *name;
  const char *attributes;
  bool repeats;
};

// Every row, and their number in *count. The table lives as long as the
// program.
const config_known_element *config_known_table(size_t *count);

// The row of `name` below `parent`, or null.
const config_known_element *config_known_find(const char *parent, const char *name);

// --- the audit of one reading (config_audit.cpp) ---------------------------

// What a reading of the configuration file saw: the line of every element,
// the path of each, and every child and attribute name the readers asked
// for (found or not), by the path of the element asked.
struct config_audit {
  std::string file;                                          // the path as given
  std::map<const xml_node *, uint32_t> lines;                // start-tag line
  std::map<const xml_node *, std::string> paths;             // "configuration/pop3"
  std::set<std::pair<std::string, std::string>> children;    // (path, name) asked
  std::set<std::pair<std::string, std::string>> attributes;  // (path, name) asked
  const xml_node *last = nullptr;  // the element whose attribute was asked last
  uint32_t failure_line = 0;       // a file config_load could not read: where
  std::string failure;             // and why ("" when it was read)
};

// One problem: the line it is on (0: none) and what is wrong. A `check_only`
// one is a form a run takes quietly (a setting written without its value
// attribute keeps its default), reported by the check alone.
struct config_finding {
  uint32_t line;
  std::string text;
  bool check_only = false;
  bool passed = false;  // a result of --connect that went well: shown, not a problem
};

// Reads the configuration file at `path` with the lines of its elements
// into *audit, logging the reading's DEBUG lines; on failure an ERROR line
// names the file and line and the result is null. Release with
// cxml_root_destroy.
xml_data *config_load(clog_info *log, const char *path, config_audit *audit);

// Makes the lookups report to *audit from now on (process-wide: only while
// no other thread queries trees) until config_audit_stop.
void config_audit_watch(config_audit *audit, const xml_node *root);
void config_audit_stop(config_audit *audit);

// The line of `element` in the file, 0 when it is not known.
uint32_t config_audit_line(const config_audit *audit, const xml_node *element);

// Every element and attribute below `root` that neither the table knows nor
// a reader asked for (with the nearest known name, or where it belongs),
// a setting that stands twice where only the first is read, and a setting
// without its value attribute; in the order of the file.
std::vector<config_finding> config_audit_findings(const config_audit *audit, const xml_node *root);

// Logs each finding but the check's own at WARN, "XML: FILE:LINE: text".
void config_audit_log(clog_info *log, const config_audit *audit,
                      const std::vector<config_finding> &findings);

// --- trying the peers (config_connect.cpp) ------------------------------------

// One session with every mailbox of `pop3_list` and `entries` (connect,
// TLS, login, the message count, QUIT or LOGOUT; no message fetched or
// marked; a mailbox with tls none to another host is not tried), and one
// test post (user, password, field test=1, no document) to every complete
// delivery entry below `root`. One result per mailbox and entry, `passed`
// when it went well. Binds the HTTP library itself.
std::vector<config_finding> config_connect(clog_info *log, const run_config *config,
                                           const config_audit *audit, xml_node *root,
                                           linkedlist *pop3_list,
                                           const std::vector<imap_entry> &entries);

// --- the check (config_check.cpp) ---------------------------------------------

// Exit status of a check that found a problem (EX_CONFIG).
inline constexpr int TORVANE_EX_CONFIG = 78;

// `torvane --check [--connect] CONFIG.xml [LOG]` (argv as main got it):
// reads the configuration as a run would and prints one line per problem on
// standard output (the log file's folder is checked when LOG is given);
// with --connect also the result of config_connect. 0 when nothing is
// wrong, 78 otherwise, 64 for a wrong command line.
int config_check(int argc, char **argv);
