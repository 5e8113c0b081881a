// config_read, config_release, config_integer - the settings of the configuration file
//
// Every setting is the `value` attribute of an element found by its path
// below the document element; a missing element or attribute leaves the
// default. The steps run in a fixed order (temporary directory, debug
// switches, TLS, POP3 limits, HTTP library, log file mode) so the log lines always come in
// the same order. The `pop3` entries are read afterwards by
// pop3_sessions_read, once pop3_timeout is known.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "driver/driver.h"
#include "driver/lmtp.h"
#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

constexpr int32_t kDefaultMaxPop3Messages = 1024;
constexpr int32_t kDefaultKeepDays = 7;
constexpr int32_t kDefaultPop3Timeout = 30;
// IMAP: the read time-out (a NOOP that waits longer finds the connection
// dead), and the seconds between polls of the long-running mode.
constexpr int32_t kDefaultImapTimeout = 30;
constexpr int32_t kDefaultPollInterval = 300;
constexpr size_t kShortestLibraryPath = 8;
constexpr int32_t kDefaultHttpConnectTimeout = 30;
constexpr int32_t kDefaultHttpStallTimeout = 120;
constexpr int32_t kDefaultLogMode = 0600;

// The `value` of configuration/<group>/<name>, or null.
const char *setting(clog_info *log, xml_node *root, const char *group, const char *name) {
  xml_node *node =
      cxml_node_get(log, root, "configuration", group, name, static_cast<const char *>(nullptr));
  return node != nullptr ? cxml_node_getattribute(log, node, "value") : nullptr;
}

void read_integer_setting(clog_info *log, xml_node *root, const char *group, const char *name,
                          int32_t *field) {
  const char *value = setting(log, root, group, name);
  if (value != nullptr) *field = config_integer(value);
}

// A number of seconds: digits after optional white space and a plus sign;
// 0 turns the limit off. A negative or unreadable value keeps the default
// with a WARN line.
void read_seconds_setting(clog_info *log, xml_node *root, const char *name, int32_t *field) {
  const char *value = setting(log, root, "global", name);
  if (value == nullptr) return;
  const char *p = value;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '+') ++p;
  if (*p >= '0' && *p <= '9') {
    *field = config_integer(value);
    return;
  }
  clog(log, CLOG_WARN, "XML: %s value \"%s\" is not a number of seconds, using %d", name, value,
       *field);
}

cstring *copy_text(const char *text) {
  return cstring_import(text, static_cast<int>(strlen(text)));
}

// Copies the `value` of configuration/<group>/<name>, if there is one, into
// *field. False only when the copy could not be made.
bool read_text_setting(clog_info *log, xml_node *root, const char *group, const char *name,
                       cstring **field) {
  const char *value = setting(log, root, group, name);
  if (value == nullptr) return true;
  *field = copy_text(value);
  return *field != nullptr;
}

// Step 3: the temporary directory. An element without a value is the
// current directory, as an empty value is.
int read_tmp_dir(clog_info *log, xml_node *root, run_config *config) {
  xml_node *node = cxml_node_get(log, root, "configuration", "global", "tmp_dir",
                                 static_cast<const char *>(nullptr));
  const char *value = node != nullptr ? cxml_node_getattribute(log, node, "value") : nullptr;
  config->tmp = spool_open(log, node == nullptr ? nullptr : value != nullptr ? value : "");
  return config->tmp != nullptr ? 0 : -1;
}

// The mode of a log file this run creates, an octal number: read and write
// for the owner, at most read and write for the group, nothing for others
// (the log names senders, subjects and the parser URLs).
int32_t read_log_mode(clog_info *log, xml_node *root) {
  const char *value = setting(log, root, "global", "log_mode");
  if (value == nullptr) return kDefaultLogMode;
  char *end = nullptr;
  long mode = strtol(value, &end, 8);
  if (end == value || *end != '\0' || (mode & ~0660L) != 0 || (mode & 0600L) != 0600) {
    clog(log, CLOG_WARN, "XML: log_mode \"%.20s\" is not 0600, 0620, 0640 or 0660, using 0600",
         value);
    return kDefaultLogMode;
  }
  return static_cast<int32_t>(mode);
}

// Steps 1 and 2: the document element must be `configuration`.
bool check_document_element(clog_info *log, xml_node *root) {
  clog(log, CLOG_DEBUG, "XML: XML Config file loaded");
  clog(log, CLOG_DEBUG, "XML: Checking for first XML Config element");
  if (root != nullptr)
    clog(log, CLOG_DEBUG, "XML: Found first XML Config element");
  else
    clog(log, CLOG_FATAL, "XML: First XML Config element not found");
  clog(log, CLOG_DEBUG, "XML: Loading information from XML Config file");
  if (root == nullptr) return false;
  clog(log, CLOG_DEBUG, "XML: -- Checking for the 'configuration' node");
  if (root->name == nullptr || strcmp(root->name->buffer, "configuration") != 0) {
    clog(log, CLOG_FATAL, "XML: -- 'configuration' node not found");
    return false;
  }
  return true;
}

// The switches for what the parser script receives beyond the document,
// each logged with the value in force.
void read_receiver_extras(clog_info *log, xml_node *root, run_config *config) {
  static constexpr struct {
    const char *name;
    int32_t run_config::*field;
    const char *what;
  } extras[] = {
      {"envelope", &run_config::envelope, "posting the envelope sender and recipient"},
      {"raw", &run_config::raw, "posting the raw message"},
      {"utf8", &run_config::utf8, "UTF-8 conversion of the document"},
      {"idempotency", &run_config::idempotency, "posting the idempotency key"},
      {"spam_headers", &run_config::spam_headers, "posting the spam verdict"},
      {"upload_names", &run_config::upload_names, "posting the parts' own file names"},
  };
  for (const auto &extra : extras) {
    read_integer_setting(log, root, "global", extra.name, &(config->*extra.field));
    clog(log, CLOG_DEBUG, "XML: setting %s to %d", extra.what, config->*extra.field);
  }
}

// The form the document is posted in: "xml" (the default) or "json".
void read_document_form(clog_info *log, xml_node *root, run_config *config) {
  const char *value = setting(log, root, "global", "document");
  if (value != nullptr && strcmp(value, "json") == 0)
    config->document_json = 1;
  else if (value != nullptr && strcmp(value, "xml") != 0)
    clog(log, CLOG_WARN, "XML: document \"%.20s\" is neither xml nor json, using xml", value);
  clog(log, CLOG_DEBUG, "XML: setting the document form to %s",
       config->document_json != 0 ? "json" : "xml");
}

// The names the own MTA writes as its authserv-id: every `authserv_id`
// element of `global`, each value one name or several separated by blanks or
// commas; kept one a line. Returns false when out of memory.
bool read_authserv_ids(clog_info *log, xml_node *root, run_config *config) {
  xml_node *node = cxml_node_get(log, root, "configuration", "global", "authserv_id", nullptr);
  std::string names;
  for (; node != nullptr; node = cxml_node_next_child(log, node)) {
    if (node->name == nullptr || strcmp(node->name->buffer, "authserv_id") != 0) break;
    const char *value = cxml_node_getattribute(log, node, "value");
    for (const char *p = value != nullptr ? value : ""; *p != '\0';) {
      const size_t length = strcspn(p, " \t\r\n,");
      if (length > 0) names.append(names.empty() ? "" : "\n").append(p, length);
      p += length;
      if (*p != '\0') ++p;
    }
  }
  std::string shown = names;
  for (char &c : shown)
    if (c == '\n') c = ',';
  clog(log, CLOG_DEBUG, "XML: setting the trusted authserv-ids to %s",
       shown.empty() ? "none" : shown.c_str());
  if (names.empty()) return true;
  config->authserv_ids = cstring_import(names.data(), static_cast<int>(names.size()));
  return config->authserv_ids != nullptr;
}

}  // namespace

// Values beyond the 32-bit range are clamped to it instead of wrapping.
int32_t config_integer(const char *text) {
  long long value = strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int config_read(clog_info *log, xml_node *root, run_config *config) {
  config->ssl_verify = -1;
  config->max_pop3_messages = kDefaultMaxPop3Messages;
  config->pop3_timeout = kDefaultPop3Timeout;
  config->imap_timeout = kDefaultImapTimeout;
  config->poll_interval = kDefaultPollInterval;
  config->keep_days = kDefaultKeepDays;
  config->http_connect_timeout = kDefaultHttpConnectTimeout;
  config->http_stall_timeout = kDefaultHttpStallTimeout;
  config->max_parts = CMIME_DEFAULT_MAX_PARTS;
  if (!check_document_element(log, root)) return -1;

  if (read_tmp_dir(log, root, config) != 0) {
    clog(log, CLOG_FATAL, "XML: out of memory while reading the config file");
    return -1;
  }

  read_integer_setting(log, root, "debug", "xml", &config->debug_xml);
  read_integer_setting(log, root, "debug", "curl", &config->debug_curl);
  read_integer_setting(log, root, "debug", "superclean", &config->superclean);

  if (!read_text_setting(log, root, "ssl", "cainfo", &config->ssl_cainfo) ||
      !read_text_setting(log, root, "ssl", "capath", &config->ssl_capath)) {
    clog(log, CLOG_FATAL, "XML: out of memory while reading the config file");
    return -1;
  }
  read_integer_setting(log, root, "ssl", "verify", &config->ssl_verify);

  read_integer_setting(log, root, "global", "max_pop3_messages", &config->max_pop3_messages);
  clog(log, CLOG_DEBUG, "XML: setting the maximum number of POP3 emails to download to %d",
       config->max_pop3_messages);

  read_integer_setting(log, root, "global", "pop3_timeout", &config->pop3_timeout);
  if (config->pop3_timeout < 1) config->pop3_timeout = kDefaultPop3Timeout;
  clog(log, CLOG_DEBUG, "XML: setting the pop3 timeout to %d seconds", config->pop3_timeout);

  read_integer_setting(log, root, "global", "imap_timeout", &config->imap_timeout);
  if (config->imap_timeout < 1) config->imap_timeout = kDefaultImapTimeout;
  clog(log, CLOG_DEBUG, "XML: setting the imap timeout to %d seconds", config->imap_timeout);
  read_integer_setting(log, root, "global", "poll_interval", &config->poll_interval);
  if (config->poll_interval < 1) config->poll_interval = kDefaultPollInterval;
  clog(log, CLOG_DEBUG, "XML: setting the poll interval of the long-running mode to %d seconds",
       config->poll_interval);

  read_integer_setting(log, root, "global", "max_parts", &config->max_parts);
  if (config->max_parts < 0) config->max_parts = 0;
  clog(log, CLOG_DEBUG, "XML: setting the maximum number of parts of an email to %d%s",
       config->max_parts, config->max_parts == 0 ? " (no limit)" : "");

  read_integer_setting(log, root, "global", "tempfail", &config->tempfail);
  clog(log, CLOG_DEBUG, "XML: setting tempfail to %d", config->tempfail);
  read_seconds_setting(log, root, "http_connect_timeout", &config->http_connect_timeout);
  clog(log, CLOG_DEBUG, "XML: setting the HTTP connect timeout to %d seconds",
       config->http_connect_timeout);
  read_seconds_setting(log, root, "http_stall_timeout", &config->http_stall_timeout);
  clog(log, CLOG_DEBUG, "XML: setting the HTTP stall timeout to %d seconds",
       config->http_stall_timeout);

  read_integer_setting(log, root, "global", "pop3_batch", &config->pop3_batch);
  if (config->pop3_batch < 0) {
    clog(log, CLOG_WARN, "XML: pop3_batch %d is negative, using 0", config->pop3_batch);
    config->pop3_batch = 0;
  }
  clog(log, CLOG_DEBUG, "XML: setting the pop3 batch to %d messages per session (0: no limit)",
       config->pop3_batch);

  read_integer_setting(log, root, "global", "keep_days", &config->keep_days);
  if (config->keep_days < 0) {
    clog(log, CLOG_WARN, "XML: keep_days %d is negative, using 0", config->keep_days);
    config->keep_days = 0;
  }
  clog(log, CLOG_DEBUG,
       "XML: setting the days a kept POP3 email is offered again to %d (0: never offered again)",
       config->keep_days);

  const char *library = setting(log, root, "global", "libcurl");
  if (library != nullptr && strlen(library) >= kShortestLibraryPath) {
    config->libcurl_path = copy_text(library);
    if (config->libcurl_path == nullptr) {
      clog(log, CLOG_FATAL, "XML: out of memory while reading the config file");
      return -1;
    }
    clog(log, CLOG_DEBUG, "XML: setting the libcurl location to %s", library);
  }

  // The counters for node_exporter's textfile collector (metrics.h).
  if (!read_text_setting(log, root, "global", "metrics_file", &config->metrics_file)) {
    clog(log, CLOG_FATAL, "XML: out of memory while reading the config file");
    return -1;
  }
  if (config->metrics_file != nullptr && config->metrics_file->length == 0)
    cstring_destroy(&config->metrics_file);
  clog(log, CLOG_DEBUG, "XML: setting the metrics file to %s",
       config->metrics_file != nullptr ? config->metrics_file->buffer : "none");

  config->log_mode = read_log_mode(log, root);
  clog(log, CLOG_DEBUG, "XML: setting the mode of a new log file to %04o",
       static_cast<unsigned>(config->log_mode));
  read_receiver_extras(log, root, config);
  read_document_form(log, root, config);
  if (!read_authserv_ids(log, root, config)) {
    clog(log, CLOG_FATAL, "XML: out of memory while reading the config file");
    return -1;
  }
  return lmtp_settings_read(log, root, config);
}

void config_release(run_config *config) {
  spool_destroy(&config->tmp);
  lmtp_settings_release(config);
  for (cstring *text : {config->ssl_cainfo, config->ssl_capath, config->libcurl_path,
                        config->metrics_file, config->authserv_ids})
    cstring_destroy(&text);
  *config = run_config{};
}
