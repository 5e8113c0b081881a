// collected_post - post one collected message and write its line
//
// Every collection posts the same way: the MARK line begun on the stored
// copy, the delivery (with the mailbox as the envelope recipient), what the
// collection does with the outcome, the line's ending. The run has one HTTP
// poster; collections that run at once (the folders of the long-running
// mode) post one message at a time through it.
#include <mutex>

#include "driver/driver.h"
#include "driver/metrics.h"

namespace {
std::mutex g_post_lock;
}

delivery_outcome collected_post(clog_info *log, const run_config *config, xml_node *root,
                                http_poster *poster, const char *path, const char *mailbox,
                                const std::function<bool(const delivery_outcome &)> &settle) {
  std::lock_guard<std::mutex> hold(g_post_lock);
  message_mark_line line;
  message_mark *mark = &line.mark;
  message_mark_begin(mark, path);
  message_mark_mailbox(mark, mailbox);
  delivery_outcome outcome{TORVANE_EX_SOFTWARE, true, false};
  if (poster != nullptr) {
    const message_origin origin{nullptr, mailbox, nullptr};
    outcome = deliver_message(log, config, root, poster, path, mark, &origin);
  } else {
    message_mark_skip_all(log, mark, root, "no HTTP library");
  }
  const bool removed = settle(outcome);
  message_mark_write(log, mark, removed ? "removed" : "kept");
  metrics_message(!removed                          ? metrics_result::kept
                  : outcome.status == TORVANE_EX_OK ? metrics_result::delivered
                                                    : metrics_result::returned);
  return outcome;
}
