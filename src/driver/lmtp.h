// lmtp.h - the LMTP service of the long-running mode.
//
// With the `lmtp` setting the run listens for a mail transfer agent's LMTP
// client (RFC 2033) instead of reading one message from standard input: a
// bounded pool of workers, each taking one connection at a time with an
// HTTP poster of its own, so libcurl is loaded once and each
// worker's connections to the parser URLs are kept alive between
// messages. A message is stored once (the stored copy of pipe mode),
// parsed once and posted once per accepted recipient, and every recipient
// gets the reply its posts earned: 250 delivered, 451 for what may pass
// (the client keeps the message and tries again), 550 for a refusal.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/csocket.h"
#include "support/raii.h"

struct clog_info;
struct run_config;
struct xml_node;
struct lmtp_service;
struct http_poster;

// Reads the settings of the service (global/lmtp, lmtp_mode, lmtp_group,
// lmtp_any_address, lmtp_recipients, lmtp_sessions, lmtp_timeout,
// lmtp_data_timeout, lmtp_max_size), each logged at DEBUG. 0, or -1 when
// memory ran out (logged FATAL).
int lmtp_settings_read(clog_info *log, xml_node *root, run_config *config);

// Releases what the settings hold (config_release calls it).
void lmtp_settings_release(run_config *config);

// Whether the service takes mail for `address` (lmtp_recipients: none set
// takes every address; else a list of addresses and "@domain" suffixes,
// compared without regard to case).
bool lmtp_recipient_accepted(const run_config *config, const char *address);

// Opens the listening socket the settings name. -1 (logged) when it cannot.
csocket_fd lmtp_listen(clog_info *log, const run_config *config);

// Starts config->lmtp_sessions workers on `listener` for `config` and the
// configuration below `root` (both must outlive the service). Null (logged)
// when not one worker could start.
lmtp_service *lmtp_service_start(clog_info *log, const run_config *config, xml_node *root,
                                 csocket_fd listener);

// Asks every worker to end: a session waiting for a command is answered
// 421 and closed, one inside a transaction finishes it first (a stop
// signal ends it at once, unanswered). Waits for all of them, releases
// the service and sets *p to null. Accepts null and a null *p.
void lmtp_service_destroy(lmtp_service **p);
using lmtp_service_owner = torvane::owned<lmtp_service, lmtp_service_destroy>;

// One session on the accepted connection `fd` (closed at its end), until
// QUIT, the client's close, a time limit or `*stop`.
void lmtp_session_run(clog_info *log, const run_config *config, xml_node *root, http_poster *poster,
                      csocket_fd fd, const std::atomic<bool> *stop);
