// imap_entries_read - turn the configuration's imap entries into records
//
// An entry is shaped like a pop3 entry; what it does with a message is
// read from on_success ("delete", "move FOLDER", "seen"; default delete)
// and on_failure ("keep", "move FOLDER"; default keep). A value that is
// none of these skips the entry: a typo must neither lose mail nor turn
// into a plain-text login. The same folder of the same mailbox named twice
// is skipped too: two sessions would take each other's messages for their
// own and share one state file.
#include <cstring>

#include "driver/driver.h"
#include "driver/imap.h"
#include "driver/oauth2.h"
#include "net/csasl.h"
#include "support/clog.h"
#include "xml/cxml.h"

namespace {

constexpr uint16_t kDefaultImapPort = 143;
constexpr uint16_t kDefaultImapsPort = 993;

// Null stands for a value that is not configured, and the callers then fall back to a default or
// refuse the entry. The text is not freed here, and callers copy what they keep into strings.
const char *entry_value(clog_info *log, xml_node *entry, const char *name) {
  xml_node *node = cxml_node_get(log, entry, "imap", name, static_cast<const char *>(nullptr));
  return node != nullptr ? cxml_node_getattribute(log, node, "value") : nullptr;
}

// A missing value means none. The comparison is exact, so "STARTTLS" is refused, and *tls is then
// left as it was.
bool read_tls(const char *text, imap_tls *tls) {
  if (text == nullptr || strcmp(text, "none") == 0) {
    *tls = imap_tls::none;
  } else if (strcmp(text, "starttls") == 0) {
    *tls = imap_tls::starttls;
  } else if (strcmp(text, "imaps") == 0) {
    *tls = imap_tls::imaps;
  } else {
    return false;
  }
  return true;
}

// "delete", "seen", "keep" or "move FOLDER", on_success allows the first two, on_failure keep.
bool read_action(const char *text, bool success, imap_action *action, std::string *folder) {
  if (text == nullptr) return true;  // the default stands
  // Everything after the first space is the folder name, unchanged: "move Old Mail" gives "Old
  // Mail". A bare "move" or "move " has no folder, matches nothing below and is refused.
  if (strncmp(text, "move ", 5) == 0 && text[5] != 0) {
    *action = imap_action::move;
    *folder = text + 5;
    return true;
  }
  // `success` keeps the two lists apart: "delete" is refused for on_failure, where it would
  // destroy a message that was not delivered, and "keep" is refused for on_success.
  if (success && strcmp(text, "delete") == 0) {
    *action = imap_action::expunge;
  } else if (success && strcmp(text, "seen") == 0) {
    *action = imap_action::seen;
  } else if (!success && strcmp(text, "keep") == 0) {
    *action = imap_action::keep;
  } else {
    return false;
  }
  return true;
}

const char *tls_name(imap_tls tls) {
  switch (tls) {
    case imap_tls::starttls:
      return "starttls";
    case imap_tls::imaps:
      return "imaps";
    default:
      return "none";
  }
}

// The entry below `entry` into *out; false (logged ERROR) when unusable.
bool read_entry(clog_info *log, xml_node *entry, const run_config *config, imap_entry *out) {
  // The host is read first because the later messages name the entry by it. When false is
  // returned, *out may be half filled, and the caller drops it.
  const char *host = entry_value(log, entry, "host");
  if (host == nullptr || *host == 0) {
    clog(log, CLOG_ERROR, "IMAP: an imap entry without a host, skipping it");
    return false;
  }
  out->host = host;
  const char *tls = entry_value(log, entry, "tls");
  // read_tls accepts null, so `tls` is a real string whenever the message below prints it.
  if (!read_tls(tls, &out->tls)) {
    clog(log, CLOG_ERROR,
         "IMAP: %s: tls value \"%s\" is none of none, starttls and imaps, skipping the entry", host,
         tls);
    return false;
  }
  const char *port = entry_value(log, entry, "port");
  // Needs out->tls, so it has to follow read_tls: without a port, imaps gets 993, while none and
  // starttls get 143.
  out->port = port == nullptr ? (out->tls == imap_tls::imaps ? kDefaultImapsPort : kDefaultImapPort)
                              : static_cast<uint16_t>(static_cast<uint32_t>(config_integer(port)));
  const char *user = entry_value(log, entry, "user");
  const char *password = entry_value(log, entry, "password");
  const char *auth = entry_value(log, entry, "auth");
  // A missing auth and "login" both leave out->auth untouched. Its value 0 means a password login,
  // here and in open_session; any other value selects the bearer token.
  if (auth != nullptr && strcmp(auth, "xoauth2") == 0) {
    out->auth = CSASL_XOAUTH2;
  } else if (auth != nullptr && strcmp(auth, "oauthbearer") == 0) {
    out->auth = CSASL_OAUTHBEARER;
  } else if (auth != nullptr && strcmp(auth, "login") != 0) {
    clog(log, CLOG_ERROR,
         "IMAP: %s: auth value \"%s\" is none of login, xoauth2 and oauthbearer, skipping the "
         "entry",
         host, auth);
    return false;
  }
  // A password is required only for the password login; with a token mechanism it may be missing.
  if (user == nullptr || (password == nullptr && out->auth == 0)) {
    clog(log, CLOG_ERROR, "IMAP: %s: User or Password was NULL, skipping", host);
    return false;
  }
  out->user = user;
  if (password != nullptr) out->password = password;
  if (out->auth != 0) {
    const std::string mailbox = std::string(user) + "@" + host;
    // A bearer token is as good as a password for as long as it lives.
    if (out->tls == imap_tls::none && !oauth2_host_is_loopback(host)) {
      clog(log, CLOG_ERROR,
           "IMAP: %s: auth %s with tls none would send the token in the clear: use imaps or "
           "starttls; skipping the entry",
           mailbox.c_str(), auth);
      return false;
    }
    // Read only after the TLS check, so an entry that would expose its token is refused before its
    // settings are loaded.
    oauth2_settings *settings = oauth2_settings_read(log, entry, mailbox, config->tmp);
    if (settings == nullptr) return false;
    // The pointer is shared, so copies of the entry use the same settings and the last one frees
    // them. The lambda is there because oauth2_settings_destroy wants the address of a pointer.
    out->oauth2.reset(settings, [](oauth2_settings *p) { oauth2_settings_destroy(&p); });
  }
  if (const char *folder = entry_value(log, entry, "folder"); folder != nullptr && *folder != 0)
    out->folder = folder;
  // The limit for POP3 is the default, and the entry's own value replaces it. imap_box_collect
  // compares it as an unsigned number with the messages fetched so far: 0 fetches none, and -1
  // becomes 4294967295, in effect no limit.
  out->max_messages = config->max_pop3_messages;
  if (const char *max = entry_value(log, entry, "max_messages"))
    out->max_messages = config_integer(max);
  if (const char *max = entry_value(log, entry, "max_size")) {
    out->max_size = config_integer(max);
    // Unlike a wrong tls or action, a negative size does not cost the entry: it is collected
    // without a size limit, and the WARN says so.
    if (out->max_size < 0) {
      clog(log, CLOG_WARN, "IMAP: %s: max_size %lld is negative, using 0 (no limit)", host,
           static_cast<long long>(out->max_size));
      out->max_size = 0;
    }
  }
  const char *success = entry_value(log, entry, "on_success");
  const char *failure = entry_value(log, entry, "on_failure");
  // Both texts are checked in one condition, so the message prints both, with the default's name
  // for one that was not given.
  if (!read_action(success, true, &out->on_success, &out->success_folder) ||
      !read_action(failure, false, &out->on_failure, &out->failure_folder)) {
    clog(log, CLOG_ERROR,
         "IMAP: %s: on_success \"%s\" or on_failure \"%s\" is not an action (on_success: delete, "
         "move FOLDER, seen; on_failure: keep, move FOLDER), skipping the entry",
         host, success != nullptr ? success : "delete", failure != nullptr ? failure : "keep");
    return false;
  }
  // A message moved into its own folder would come back under a new UID and be collected again as
  // new. The test needs out->folder, so the folder must have been read by now.
  if (out->on_success == imap_action::move && out->success_folder == out->folder) {
    clog(log, CLOG_ERROR, "IMAP: %s: on_success moves to the folder collected (%s), skipping", host,
         out->folder.c_str());
    return false;
  }
  if (const char *idle = entry_value(log, entry, "idle")) out->idle = config_integer(idle) != 0;
  clog(log, CLOG_DEBUG,
       "IMAP: %s@%s:%u/%s: tls %s%s, max_messages %d, max_size %lld, on_success %s, on_failure "
       "%s, idle %d",
       user, host, static_cast<unsigned>(out->port), out->folder.c_str(), tls_name(out->tls),
       out->tls == imap_tls::none ? " (the password is sent in the clear)" : "", out->max_messages,
       static_cast<long long>(out->max_size),
       imap_action_text(out->on_success, out->success_folder).c_str(),
       imap_action_text(out->on_failure, out->failure_folder).c_str(), out->idle ? 1 : 0);
  return true;
}

}  // namespace

imap_entry::~imap_entry() {
  // The password must not linger in freed memory.
  volatile char *p = password.data();
  // Writes through a volatile pointer may not be dropped by the compiler, though the string is
  // freed right afterwards. Each copy of an entry wipes its own password, including the local one
  // in imap_entries_read.
  for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
}

// Gives back the words the configuration uses, so expunge is shown as "delete" and a move to "Old"
// as "move Old".
std::string imap_action_text(imap_action action, const std::string &folder) {
  switch (action) {
    case imap_action::expunge:
      return "delete";
    case imap_action::move:
      return "move " + folder;
    case imap_action::seen:
      return "seen";
    default:
      return "keep";
  }
}

// Returns the number of imap elements found, skipped ones included: three elements, one of them
// without a host, return 3 while two entries are added. New entries are appended to *entries, and
// whatever it already holds takes part in the check for duplicates.
int imap_entries_read(clog_info *log, xml_node *root, const run_config *config,
                      std::vector<imap_entry> *entries) {
  if (cxml_node_get(log, root, "configuration", static_cast<const char *>(nullptr)) == nullptr)
    return 0;
  int count = 0;
  cxml_node_iterate(log, root);
  while (xml_node *node = cxml_node_next(log, root, "imap")) {
    ++count;
    // A fresh entry for each element, so that nothing set by a skipped or earlier one carries
    // over.
    imap_entry entry;
    if (!read_entry(log, node, config, &entry)) continue;
    bool twice = false;
    // Host, port, user and folder are the same four values imap_box_open names the state with, so
    // two equal entries would share it. The first one stays. TLS and the actions do not count:
    // entries that differ only there are still duplicates.
    for (const imap_entry &other : *entries)
      twice = twice || (other.host == entry.host && other.port == entry.port &&
                        other.user == entry.user && other.folder == entry.folder);
    if (twice) {
      clog(log, CLOG_ERROR, "IMAP: %s@%s:%u/%s is the folder of an earlier entry: skipping",
           entry.user.c_str(), entry.host.c_str(), static_cast<unsigned>(entry.port),
           entry.folder.c_str());
      continue;
    }
    entries->push_back(entry);
  }
  return count;
}
