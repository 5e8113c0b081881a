// metrics.h - the run's counters for node_exporter's textfile collector
//
// While a run goes on, the delivery and the collections note what happened
// (every entry's verdict, every message's end, every mailbox's session);
// when the run ends, metrics_write adds that to the counters of the
// `metrics_file` setting and replaces the file atomically. Concurrent runs
// (the pipe runs of a busy mail transfer agent) take turns through a lock
// file beside it and each adds its own counts to what the last one wrote,
// so none is lost, and the one file node_exporter reads stays whole. The
// notes are taken from any thread; without the setting they are kept and
// never written.
#pragma once

#include <cstdint>
#include <string>

struct clog_info;
struct run_config;

// What became of one message: delivered; its copy kept in tmp_dir for a
// later try; or handed back (a pipe run that removed its copy for the
// mail transfer agent to bring again, or that stored none).
enum class metrics_result { delivered, kept, returned };

// One delivery entry's verdict for one message ("accepted", "refused ...",
// "failed (...)", "skipped (...)"), by the URL without its user:password.
void metrics_post(const char *url, const char *verdict);

// One message's end.
void metrics_message(metrics_result result);

// `count` messages fetched from `mailbox` (user@host), and the end of a
// mailbox's collection in this run: whole (`good`) or not.
void metrics_collected(const std::string &mailbox, uint32_t count = 1);
void metrics_mailbox_done(const std::string &mailbox, bool good);

// Adds the run's notes to the counters in config->metrics_file (nothing
// when that is not set) and replaces it: the Prometheus text format, mode
// 0644. `mode` names the run ("pipe", "pop3", "imap", "collect"), `status`
// its exit status. 0, or -1 (logged ERROR) when the file could not be
// written: the run's status is not changed by it.
int metrics_write(clog_info *log, const run_config *config, const char *mode, int status);
