// config_connect - `torvane --check --connect`: every mailbox and every
// parser URL tried once
//
// Each mailbox gets one session as a collection would open it (TLS, login
// with its password or token, the message count, QUIT or LOGOUT), and no
// message is fetched, flagged or removed. A mailbox whose password would
// cross the network in the clear is not tried at all. Each complete delivery
// entry gets one test post: user, password and the field test=1, no
// document and no files, signed like a message when the entry has a secret
// (over the SHA-256 of no bytes); a receiver answers it with an empty reply
// when it takes the credentials. Every result is one line.

#include <string>
#include <vector>

#include "driver/config_check.h"
#include "driver/delivery.h"
#include "driver/driver.h"
#include "driver/http_poster.h"
#include "driver/imap.h"
#include "driver/oauth2.h"
#include "net/cpop3.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "xml/cxml.h"

namespace {

// The SHA-256 of no bytes: what a signed test post signs.
constexpr const char *kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

config_finding result_line(uint32_t line, const std::string &what, bool good,
                           const std::string &text) {
  config_finding finding{line, what + ": " + text};
  finding.passed = good;
  return finding;
}

void try_pop3(clog_info *log, const run_config *config, linkedlist *pop3_list,
              std::vector<config_finding> *out) {
  if (pop3_list == nullptr) return;
  for (linkedlist_node *n = pop3_list->head; n != nullptr; n = n->next) {
    auto *pop3 = static_cast<cpop3 *>(n->data);
    const std::string what = std::string("pop3 ") +
                             (pop3->user != nullptr ? pop3->user->buffer : "") + "@" +
                             pop3->host->buffer + ":" + std::to_string(pop3->port);
    if (pop3->tls == CPOP3_TLS_NONE && !oauth2_host_is_loopback(pop3->host->buffer)) {
      out->push_back(result_line(0, what, false,
                                 "not tried: tls none would send the password "
                                 "in the clear"));
      continue;
    }
    std::string result;
    const bool good = pop3_try(log, pop3, config, &result) == 0;
    out->push_back(result_line(0, what, good, result));
  }
}

void try_imap(clog_info *log, const run_config *config, const std::vector<imap_entry> &entries,
              std::vector<config_finding> *out) {
  for (const imap_entry &entry : entries) {
    imap_box box;
    imap_box_start(&box, &entry, config);
    const std::string what = "imap " + box.name;
    if (entry.tls == imap_tls::none && !oauth2_host_is_loopback(entry.host)) {
      out->push_back(result_line(0, what, false,
                                 "not tried: tls none would send the password "
                                 "in the clear"));
      continue;
    }
    std::string result;
    const bool good = imap_box_try(log, &box, &result) == 0;
    out->push_back(result_line(0, what, good, result));
  }
}

void try_parsers(clog_info *log, const run_config *config, const config_audit *audit,
                 xml_node *root, std::vector<config_finding> *out) {
  std::vector<delivery_entry> complete;
  cxml_node_iterate(nullptr, root);
  while (xml_node *key = cxml_node_next(nullptr, root, "key")) {
    const delivery_entry entry = delivery_entry_read(nullptr, key);
    if (entry.url != nullptr && entry.user != nullptr && entry.password != nullptr)
      complete.push_back(entry);
  }
  if (complete.empty()) return;
  http_poster_owner poster(http_library_bind(log, config) == 0 ? http_poster_new(log) : nullptr);
  for (const delivery_entry &entry : complete) {
    const clog_url_shown shown = clog_url_parts(entry.url);
    const std::string what =
        "parser " + std::string(entry.url, static_cast<size_t>(shown.prefix)) + shown.rest;
    const uint32_t line = config_audit_line(audit, entry.parser);
    if (poster == nullptr) {
      out->push_back(result_line(line, what, false, "not tried: no HTTP library"));
      continue;
    }
    post_extras extras{};
    extras.test = "1";
    if (entry.secret != nullptr && entry.secret[0] != '\0') {
      extras.secret = entry.secret;
      extras.message_sha256 = kEmptySha256;
    }
    message_mark_line mark;
    (void)message_mark_begin(&mark.mark, nullptr);
    const post_outcome outcome =
        post_message(log, config, http_poster_handle(log, poster.get(), entry.url), nullptr,
                     nullptr, entry.url, entry.user, entry.password, &mark.mark, &extras);
    const char *verdict = mark.mark.verdict != nullptr ? mark.mark.verdict->buffer : "no verdict";
    out->push_back(result_line(line, what, outcome == post_outcome::accepted,
                               outcome == post_outcome::accepted
                                   ? std::string("the test post was accepted")
                                   : std::string("the test post was ") + verdict));
  }
}

}  // namespace

std::vector<config_finding> config_connect(clog_info *log, const run_config *config,
                                           const config_audit *audit, xml_node *root,
                                           linkedlist *pop3_list,
                                           const std::vector<imap_entry> &entries) {
  std::vector<config_finding> results;
  try_pop3(log, config, pop3_list, &results);
  try_imap(log, config, entries, &results);
  try_parsers(log, config, audit, root, &results);
  return results;
}
