// pop3_sessions_read - turn the configuration's pop3 entries into sessions
//
// Runs after the global settings, so pop3_timeout applies to every entry
// wherever it stands in the file. The first pop3 element puts the run in
// POP3 mode even when no entry turns out usable; an entry without a host
// is skipped, and so is one whose `tls` value is not one of the three
// known: a typo must not turn into a plain-text login. A host that does not
// resolve is tried again when its mailbox is polled, which then reports it.
// An entry for the mailbox of an earlier one (the same user, address and
// port) is skipped with an ERROR. An entry that logs in with a token (auth
// xoauth2 or oauthbearer) brings its token endpoint's settings (oauth2),
// kept with its session.
//
// TLS sessions check the server's certificate with the `ssl` settings that
// HTTPS uses: cainfo and capath replace the system's trust store when set,
// and verify 0 turns the check off (said on every session).
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/oauth2.h"
#include "driver/pop3_internal.h"
#include "net/cpop3.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "xml/cxml.h"

namespace {

constexpr uint16_t kDefaultPop3Port = 110;
constexpr uint16_t kDefaultPop3sPort = 995;

// The `tls` value as a cpop3_tls_mode; -1 for an unknown value.
int tls_mode(const char *text) {
  if (text == nullptr || strcmp(text, "none") == 0) return CPOP3_TLS_NONE;
  if (strcmp(text, "starttls") == 0) return CPOP3_TLS_STARTTLS;
  if (strcmp(text, "pop3s") == 0) return CPOP3_TLS_POP3S;
  return -1;
}

const char *tls_name(int mode) {
  switch (mode) {
    case CPOP3_TLS_STARTTLS:
      return "starttls";
    case CPOP3_TLS_POP3S:
      return "pop3s";
    default:
      return "none";
  }
}

// The `value` of pop3/<name> below `entry`, or null.
const char *entry_value(clog_info *log, xml_node *entry, const char *name) {
  xml_node *node = cxml_node_get(log, entry, "pop3", name, static_cast<const char *>(nullptr));
  return node != nullptr ? cxml_node_getattribute(log, node, "value") : nullptr;
}

// The port as the configuration reads integers, handed on modulo 65536.
uint16_t entry_port(const char *text, int mode) {
  if (text == nullptr) return mode == CPOP3_TLS_POP3S ? kDefaultPop3sPort : kDefaultPop3Port;
  return static_cast<uint16_t>(static_cast<uint32_t>(config_integer(text)));
}

// The `auth` value as a cpop3_auth_mech; -1 for an unknown value.
int auth_mech(const char *text) {
  if (text == nullptr || strcmp(text, "password") == 0) return CPOP3_AUTH_PASSWORD;
  if (strcmp(text, "xoauth2") == 0) return CPOP3_AUTH_XOAUTH2;
  if (strcmp(text, "oauthbearer") == 0) return CPOP3_AUTH_OAUTHBEARER;
  return -1;
}

void settings_free(void *settings) {
  auto *record = static_cast<oauth2_settings *>(settings);
  oauth2_settings_destroy(&record);
}

// The token login of `pop3` (auth xoauth2 or oauthbearer): false (logged
// ERROR) when the entry cannot be used. A token is never sent in the clear
// to another host: with tls none the host must be written as a loopback
// address.
bool token_login(clog_info *log, xml_node *entry, const run_config *config, cpop3 *pop3,
                 const char *auth) {
  const char *host = pop3->host->buffer;
  const std::string mailbox = std::string(pop3->user != nullptr ? pop3->user->buffer : "") + "@" +
                              host + ":" + std::to_string(pop3->port);
  if (pop3->tls == CPOP3_TLS_NONE && !oauth2_host_is_loopback(host)) {
    clog(log, CLOG_ERROR,
         "POP3: %s: auth %s with tls none would send the token in the clear: use pop3s or "
         "starttls (none only for a host written as 127.0.0.1, ::1 or localhost), skipping the "
         "entry",
         mailbox.c_str(), auth);
    return false;
  }
  if (pop3->user == nullptr) {
    clog(log, CLOG_ERROR, "POP3: %s: auth %s needs a user, skipping the entry", mailbox.c_str(),
         auth);
    return false;
  }
  oauth2_settings *settings = oauth2_settings_read(log, entry, mailbox, config->tmp);
  if (settings == nullptr) return false;
  pop3->caller = settings;
  pop3->caller_free = settings_free;
  if (const char *initial = entry_value(log, entry, "auth_initial_response"))
    pop3->auth_initial = config_integer(initial) != 0;
  clog(log, CLOG_DEBUG, "POP3: %s: auth %s, auth_initial_response %d", mailbox.c_str(), auth,
       pop3->auth_initial);
  return true;
}

cstring *copy_text(const char *text) {
  return text == nullptr ? nullptr : cstring_import(text, static_cast<int>(strlen(text)));
}

// One session for `entry`, or null when the entry is not usable.
cpop3 *session_for(clog_info *log, xml_node *entry, const run_config *config) {
  const char *host = entry_value(log, entry, "host");
  if (host == nullptr) return nullptr;
  const char *tls = entry_value(log, entry, "tls");
  const int mode = tls_mode(tls);
  if (mode < 0) {
    clog(log, CLOG_ERROR,
         "POP3: %s: tls value \"%s\" is none of none, starttls and pop3s, skipping the entry", host,
         tls);
    return nullptr;
  }
  const char *auth = entry_value(log, entry, "auth");
  const int mech = auth_mech(auth);
  if (mech < 0) {
    clog(log, CLOG_ERROR,
         "POP3: %s: auth value \"%s\" is none of password, xoauth2 and oauthbearer, skipping the "
         "entry",
         host, auth);
    return nullptr;
  }
  uint16_t port = entry_port(entry_value(log, entry, "port"), mode);
  cpop3 *pop3 = cpop3_init(log, host, port, config->pop3_timeout);
  if (pop3 == nullptr) return nullptr;
  pop3->tls = mode;
  pop3->tls_settings.cainfo = config->ssl_cainfo != nullptr ? config->ssl_cainfo->buffer : nullptr;
  pop3->tls_settings.capath = config->ssl_capath != nullptr ? config->ssl_capath->buffer : nullptr;
  pop3->tls_settings.verify = config->ssl_verify;
  clog(log, CLOG_DEBUG, "POP3: %s:%u: tls %s%s", host, static_cast<unsigned>(port), tls_name(mode),
       mode == CPOP3_TLS_NONE && mech == CPOP3_AUTH_PASSWORD
           ? " (the password is sent in the clear)"
           : "");
  pop3->user = copy_text(entry_value(log, entry, "user"));
  pop3->password = copy_text(entry_value(log, entry, "password"));
  pop3->auth = mech;
  if (mech != CPOP3_AUTH_PASSWORD && !token_login(log, entry, config, pop3, auth)) {
    cpop3_destroy(log, &pop3);
    return nullptr;
  }
  const char *del = entry_value(log, entry, "delete");
  if (del != nullptr && strcmp(del, "false") == 0) pop3->delete_flag = 0;
  if (del != nullptr && strcmp(del, "delivered") == 0) pop3->delete_flag = kPop3DeleteDelivered;
  if (const char *uidl = entry_value(log, entry, "uidl"))
    pop3->want_uidl = config_integer(uidl) != 0;
  if (const char *max_size = entry_value(log, entry, "max_size")) {
    pop3->max_size = config_integer(max_size);
    if (pop3->max_size < 0) {
      clog(log, CLOG_WARN, "POP3: %s: max_size %lld is negative, using 0 (no limit)", host,
           static_cast<long long>(pop3->max_size));
      pop3->max_size = 0;
    }
  }
  clog(log, CLOG_DEBUG, "POP3: %s:%u: uidl %d, max_size %lld", host, static_cast<unsigned>(port),
       pop3->want_uidl, static_cast<long long>(pop3->max_size));
  if (const char *limit = entry_value(log, entry, "session_timeout")) {
    pop3->session_timeout = config_integer(limit);
    if (pop3->session_timeout < 0) {
      clog(log, CLOG_WARN, "POP3: %s: session_timeout %d is negative, using 0 (no limit)", host,
           pop3->session_timeout);
      pop3->session_timeout = 0;
    }
  }
  clog(log, CLOG_DEBUG, "POP3: %s:%u: session_timeout %d seconds%s", host,
       static_cast<unsigned>(port), pop3->session_timeout,
       pop3->session_timeout == 0 ? " (no limit)" : "");
  return pop3;
}

// Whether two resolved addresses are the same host address.
bool same_address(const csocket_address &a, const csocket_address &b) {
  if (a.sa.ss_family != b.sa.ss_family) return false;
  if (a.sa.ss_family == AF_INET)
    return memcmp(&reinterpret_cast<const sockaddr_in *>(&a.sa)->sin_addr,
                  &reinterpret_cast<const sockaddr_in *>(&b.sa)->sin_addr, sizeof(in_addr)) == 0;
  if (a.sa.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6 *>(&a.sa)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 *>(&b.sa)->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// Whether `pop3` polls the same mailbox as an entry already in the list:
// the same user at the same port of an address both names resolve to,
// whatever name led there (two sessions on one mailbox would each take the
// other's messages for its own, and share one state file).
const cpop3 *same_mailbox(const linkedlist *pop3_list, const cpop3 *pop3) {
  const char *user = pop3->user != nullptr ? pop3->user->buffer : "";
  for (const linkedlist_node *n = pop3_list->head; n != nullptr; n = n->next) {
    const auto *other = static_cast<const cpop3 *>(n->data);
    if (other->port != pop3->port ||
        strcmp(other->user != nullptr ? other->user->buffer : "", user) != 0)
      continue;
    for (int i = 0; i < other->sock->addr_count; ++i)
      for (int j = 0; j < pop3->sock->addr_count; ++j)
        if (same_address(other->sock->addrs[i], pop3->sock->addrs[j])) return other;
  }
  return nullptr;
}

}  // namespace

void pop3_sessions_destroy(clog_info *log, linkedlist **pop3_list) {
  if (pop3_list == nullptr) return;
  while (auto *pop3 = static_cast<cpop3 *>(linkedlist_remove_last(*pop3_list)))
    cpop3_destroy(log, &pop3);
  linkedlist_destroy(pop3_list);
}

linkedlist *pop3_sessions_read(clog_info *log, xml_node *root, const run_config *config) {
  if (cxml_node_get(log, root, "configuration", static_cast<const char *>(nullptr)) == nullptr)
    return nullptr;
  linkedlist *pop3_list = nullptr;
  cxml_node_iterate(log, root);
  while (xml_node *entry = cxml_node_next(log, root, "pop3")) {
    if (pop3_list == nullptr) {
      pop3_list = linkedlist_new(0, nullptr);
      if (pop3_list == nullptr) {
        clog(log, CLOG_FATAL, "POP3: out of memory, no mailbox can be polled");
        return nullptr;
      }
    }
    cpop3 *pop3 = session_for(log, entry, config);
    const cpop3 *first = pop3 != nullptr ? same_mailbox(pop3_list, pop3) : nullptr;
    if (first != nullptr) {
      clog(log, CLOG_ERROR,
           "POP3: %s@%s:%u is the mailbox of an earlier entry (%s@%s:%u): skipping this entry",
           pop3->user != nullptr ? pop3->user->buffer : "", pop3->host->buffer,
           static_cast<unsigned>(pop3->port), first->user != nullptr ? first->user->buffer : "",
           first->host->buffer, static_cast<unsigned>(first->port));
      cpop3_destroy(log, &pop3);
    } else if (pop3 != nullptr && linkedlist_add(pop3_list, pop3) != 1) {
      clog(log, CLOG_ERROR, "POP3: out of memory, skipping a mailbox");
      cpop3_destroy(log, &pop3);
    }
  }
  return pop3_list;
}
