// lmtp_settings_read, lmtp_settings_release, lmtp_recipient_accepted - the
// settings of the LMTP service
//
// Read after the other global settings, in a fixed order, each with its
// DEBUG line. Without `lmtp` nothing else of them matters, and nothing of
// a run changes.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/lmtp.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

// Octal: read and write for owner and group, nothing for others. It passes the same test that
// mode() applies to a configured value.
constexpr int32_t kDefaultMode = 0660;
constexpr int32_t kDefaultSessions = 4;
constexpr int32_t kMostSessions = 256;
constexpr int32_t kDefaultTimeout = 300;        // RFC 5321's wait for a command: 5 minutes
constexpr int32_t kDefaultDataTimeout = 600;    // a whole message: 10 minutes
// 100 * 1048576 = 104857600. The shift is done in int before it widens to int64_t, so 2048 << 20
// would already overflow here.
constexpr int64_t kDefaultMaxSize = 100 << 20;  // 100 MiB

// A null result means the setting is not in the file; each caller takes that as "keep what the
// field holds".
const char *setting(clog_info *log, xml_node *root, const char *group, const char *name) {
  xml_node *node =
      cxml_node_get(log, root, "configuration", group, name, static_cast<const char *>(nullptr));
  return node != nullptr ? cxml_node_getattribute(log, node, "value") : nullptr;
}

// An absent or empty value leaves `*field` as it was and still counts as success, so false means
// only that the import gave no string. The old pointer is overwritten, not destroyed.
bool copy(const char *value, cstring **field) {
  if (value == nullptr || value[0] == '\0') return true;
  *field = cstring_import(value, static_cast<int>(strlen(value)));
  return *field != nullptr;
}

// A count from `low` to `high`; anything else keeps `*field` with a WARN.
void bounded(clog_info *log, const char *value, const char *name, int32_t low, int32_t high,
             int32_t *field) {
  if (value == nullptr) return;
  char *end = nullptr;
  const long long n = strtoll(value, &end, 10);
  // `end == value` catches text without digits, the empty string included, and `*end` catches a
  // tail as in "10s". A number too large for long long comes back clamped to its limit and so
  // fails the range test, with no need to look at errno.
  if (end == value || *end != '\0' || n < low || n > high) {
    clog(log, CLOG_WARN, "XML: %s \"%.20s\" is not a number from %d to %d, using %d", name, value,
         low, high, *field);
    return;
  }
  *field = static_cast<int32_t>(n);
}

// The socket's permission bits: octal, read and write for the owner at
// least, nothing that executes.
void mode(clog_info *log, const char *value, int32_t *field) {
  if (value == nullptr) return;
  char *end = nullptr;
  const long bits = strtol(value, &end, 8);
  // Base 8 reads "660" and "0660" alike. 0755 is refused because 0755 & ~0666 leaves 0111, 0060
  // because the owner's bits are missing; 0640 passes both tests.
  if (end == value || *end != '\0' || (bits & ~0666L) != 0 || (bits & 0600L) != 0600) {
    clog(log, CLOG_WARN,
         "XML: lmtp_mode \"%.20s\" is not a mode like 0600, 0660 or 0666, using %04o", value,
         static_cast<unsigned>(*field));
    return;
  }
  *field = static_cast<int32_t>(bits);
}

// Compares by length, ignoring case, so neither text has to end in a NUL: `b` may point into the
// middle of the recipient list.
bool same_text(const char *a, size_t n, const char *b, size_t m) {
  if (n != m) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The defaults go in first because mode() and bounded() leave a field alone when its value is
// absent or refused. Bad numbers only warn; -1 comes solely from a failed string copy, and strings
// copied before it stay in `config` for lmtp_settings_release.
int lmtp_settings_read(clog_info *log, xml_node *root, run_config *config) {
  config->lmtp_mode = kDefaultMode;
  config->lmtp_sessions = kDefaultSessions;
  config->lmtp_timeout = kDefaultTimeout;
  config->lmtp_data_timeout = kDefaultDataTimeout;
  config->lmtp_max_size = kDefaultMaxSize;
  if (!copy(setting(log, root, "global", "lmtp"), &config->lmtp) ||
      !copy(setting(log, root, "global", "lmtp_group"), &config->lmtp_group) ||
      !copy(setting(log, root, "global", "lmtp_recipients"), &config->lmtp_recipients)) {
    clog(log, CLOG_FATAL, "XML: out of memory while reading the config file");
    return -1;
  }
  clog(log, CLOG_DEBUG, "XML: setting the LMTP service to %s",
       config->lmtp != nullptr ? config->lmtp->buffer : "off");
  // Without the service the rest is read (its warnings given) but not logged.
  clog_info *detail = config->lmtp != nullptr ? log : nullptr;
  mode(log, setting(log, root, "global", "lmtp_mode"), &config->lmtp_mode);
  clog(detail, CLOG_DEBUG, "XML: setting the mode of the LMTP socket to %04o",
       static_cast<unsigned>(config->lmtp_mode));
  clog(detail, CLOG_DEBUG, "XML: setting the group of the LMTP socket to %s",
       config->lmtp_group != nullptr ? config->lmtp_group->buffer : "(unchanged)");
  // No default is set here, so without the setting the field keeps what the caller put in it. Any
  // nonzero number is stored as 1.
  if (const char *any = setting(log, root, "global", "lmtp_any_address"))
    config->lmtp_any_address = config_integer(any) != 0 ? 1 : 0;
  clog(detail, CLOG_DEBUG, "XML: setting LMTP on other than loopback addresses to %d",
       config->lmtp_any_address);
  clog(detail, CLOG_DEBUG, "XML: setting the LMTP recipients to %s",
       config->lmtp_recipients != nullptr ? config->lmtp_recipients->buffer : "(any)");
  bounded(log, setting(log, root, "global", "lmtp_sessions"), "lmtp_sessions", 1, kMostSessions,
          &config->lmtp_sessions);
  clog(detail, CLOG_DEBUG, "XML: setting the LMTP sessions at once to %d", config->lmtp_sessions);
  // 86400 seconds is one day; 0 is refused, so it cannot be used to switch the timeout off.
  bounded(log, setting(log, root, "global", "lmtp_timeout"), "lmtp_timeout", 1, 86400,
          &config->lmtp_timeout);
  clog(detail, CLOG_DEBUG, "XML: setting the LMTP command timeout to %d seconds",
       config->lmtp_timeout);
  bounded(log, setting(log, root, "global", "lmtp_data_timeout"), "lmtp_data_timeout", 1, 86400,
          &config->lmtp_data_timeout);
  clog(detail, CLOG_DEBUG, "XML: setting the LMTP DATA timeout to %d seconds",
       config->lmtp_data_timeout);
  // Parsed here because bounded() stores an int32_t, while this limit may pass 2 GiB. There is no
  // upper bound: a number beyond long long is clamped to the largest one.
  if (const char *value = setting(log, root, "global", "lmtp_max_size")) {
    char *end = nullptr;
    const long long n = strtoll(value, &end, 10);
    if (end == value || *end != '\0' || n < 1)
      clog(log, CLOG_WARN, "XML: lmtp_max_size \"%.20s\" is not a number of bytes, using %lld",
           value, static_cast<long long>(config->lmtp_max_size));
    else
      config->lmtp_max_size = n;
  }
  clog(detail, CLOG_DEBUG, "XML: setting the largest LMTP message to %lld bytes",
       static_cast<long long>(config->lmtp_max_size));
  return 0;
}

void lmtp_settings_release(run_config *config) {
  cstring_destroy(&config->lmtp);
  cstring_destroy(&config->lmtp_group);
  cstring_destroy(&config->lmtp_recipients);
}

// The list is words separated by commas or white space: "@domain" takes
// every address ending in it, anything else one address.
bool lmtp_recipient_accepted(const run_config *config, const char *address) {
  // An empty setting also ends up here, since copy() leaves the field null for it. A list of
  // nothing but separators is not null and accepts no address.
  if (config->lmtp_recipients == nullptr) return true;
  const size_t length = strlen(address);
  const char *p = config->lmtp_recipients->buffer;
  while (*p != '\0') {
    while (*p == ',' || isspace(static_cast<unsigned char>(*p))) ++p;
    const char *word = p;
    while (*p != '\0' && *p != ',' && !isspace(static_cast<unsigned char>(*p))) ++p;
    const size_t n = static_cast<size_t>(p - word);
    // Only separators at the end of the list give an empty word; `p` is then at the NUL and the
    // loop ends.
    if (n == 0) continue;
    if (word[0] == '@') {
      if (length > n && same_text(address + length - n, n, word, n)) return true;
    } else if (same_text(address, length, word, n)) {
      return true;
    }
  }
  return false;
}
