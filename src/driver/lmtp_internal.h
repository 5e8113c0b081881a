// lmtp_internal.h - what the LMTP service's own files share.
#pragma once

#include <string>
#include <vector>

struct clog_info;
struct clmtp;
struct run_config;
struct xml_node;
struct http_poster;

// One transaction of a session: MAIL FROM and the recipients taken.
struct lmtp_transaction {
  bool mail = false;
  std::string sender;                   // "" for the null sender
  std::vector<std::string> recipients;  // in RCPT order
};

// Posts the stored copy at `path` once per recipient of `t` (parsed once),
// adds one reply per recipient to the session `s`, writes one MARK line per
// recipient, and settles the copy: removed unless a recipient was refused
// for good, in which case it is kept (with its kept record naming that
// recipient; a further copy for each further one), as pipe mode keeps a
// message its mail transfer agent will not bring again.
void lmtp_transaction_deliver(clog_info *log, const run_config *config, xml_node *root,
                              http_poster *poster, const char *path, const lmtp_transaction &t,
                              clmtp *s);
