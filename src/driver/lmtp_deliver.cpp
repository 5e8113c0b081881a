// lmtp_transaction_deliver - post one LMTP message per recipient and answer each
//
// The copy is parsed once and posted once per recipient, each post with
// its recipient as envelope_to; each recipient then gets the reply its
// posts earned: 250 when delivered; 451 when the failure may pass (the
// client keeps the message for that recipient and tries again), also for a
// defective delivery entry, which a person mends without the message being
// lost; 550 for a refusal, with the receiver's first reply line. A refused
// recipient's message is bounced by the client, so its copy is kept for a
// re-import with a kept record naming the recipient, as pipe mode keeps a
// message its mail transfer agent will not bring again; a copy that cannot
// be kept turns the reply into a 451.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "driver/driver.h"
#include "driver/lmtp_internal.h"
#include "net/clmtp.h"
#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"

namespace {

// The reply one recipient gets.
struct verdict {
  int code;
  const char *status;
  std::string text;
};

bool starts_with(const std::string &text, const char *prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// A delivery entry without parser, url, user or password, or none at all.
bool configuration_fault(const std::string &reason) {
  return starts_with(reason, "skipped (no ") || reason == "no delivery entry";
}

// The receiver's first reply line out of `refused "..."` (its escapes undone).
std::string refusal_line(const std::string &reason) {
  std::string line;
  for (size_t i = strlen("refused \""); i + 1 < reason.size(); ++i) {
    if (reason[i] == '\\' && i + 2 < reason.size()) ++i;
    line += reason[i];
  }
  return line;
}

verdict judge(const recipient_delivery &d) {
  const std::string to = std::string("<") + d.address + "> ";
  if (d.outcome.status == TORVANE_EX_OK) return {250, "2.0.0", to + "delivered"};
  if (d.outcome.may_pass) return {451, "4.3.0", to + "not delivered now: " + d.reason};
  if (configuration_fault(d.reason))
    return {451, "4.3.5", to + "not delivered: a delivery entry is incomplete: " + d.reason};
  if (starts_with(d.reason, "refused \""))
    return {550, "5.7.1", to + "refused by the parser script: " + refusal_line(d.reason)};
  if (starts_with(d.reason, "not parsed")) return {550, "5.6.0", to + d.reason};
  return {550, "5.7.1", to + "refused: " + d.reason};
}

// A further stored copy of `path` for a further refused recipient: its
// path, or "" (logged) when it could not be made whole.
std::string copy_stored(clog_info *log, const run_config *config, const char *path) {
  cfile_owner in(cfile_open(path, O_RDONLY));
  cfile_owner out(spool_file_new(config->tmp, spool_kind::copy));
  if (in == nullptr || out == nullptr) {
    clog(log, CLOG_ERROR, "LMTP: could not copy the stored email %s (%s)", path, strerror(errno));
    return "";
  }
  const std::string made = out->path;
  char buffer[65536];
  cfile *from = in.get(), *to = out.get();
  for (;;) {
    const ssize_t n = cfile_read(&from, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || cfile_write(&to, buffer, static_cast<size_t>(n)) != n) {
      clog(log, CLOG_ERROR, "LMTP: could not copy the stored email %s (%s)", path, strerror(errno));
      out.reset();
      (void)cfile_unlink(made.c_str());
      return "";
    }
  }
  if (cfile_close(&to) != 0) {
    clog(log, CLOG_ERROR, "LMTP: could not copy the stored email %s (%s)", path, strerror(errno));
    out.reset();
    (void)cfile_unlink(made.c_str());
    return "";
  }
  return made;
}

// Keeps the copy at `path` for the refused `recipient`: synced, with its
// kept record. False (logged) when it could not be kept.
bool keep(clog_info *log, const char *path, const std::string &sender, const char *recipient) {
  spool_record record;
  record.origin = "lmtp";
  record.has_sender = true;
  record.sender = sender;
  record.has_recipient = true;
  record.recipient = recipient;
  return keep_stored(log, path) == 0 && spool_record_keep(log, path, record) == 0;
}

}  // namespace

void lmtp_transaction_deliver(clog_info *log, const run_config *config, xml_node *root,
                              http_poster *poster, const char *path, const lmtp_transaction &t,
                              clmtp *s) {
  const size_t count = t.recipients.size();
  std::unique_ptr<message_mark_line[]> lines(new message_mark_line[count]);
  std::unique_ptr<recipient_delivery[]> each(new recipient_delivery[count]);
  for (size_t i = 0; i < count; ++i) {
    message_mark_begin(&lines[i].mark, path);
    each[i].address = t.recipients[i].c_str();
    each[i].mark = &lines[i].mark;
  }
  const message_origin origin{t.sender.c_str(), nullptr, nullptr};
  if (poster != nullptr) {
    deliver_recipients(log, config, root, poster, path, &origin, each.get(), count);
  } else {
    for (size_t i = 0; i < count; ++i) {
      message_mark_skip_all(log, each[i].mark, root, "no HTTP library");
      each[i].outcome = {TORVANE_EX_SOFTWARE, true, false};
      each[i].reason = "no HTTP library";
    }
  }
  // Replies first, then the copy: the first refused recipient keeps the
  // stored copy itself, each further one a copy of it.
  std::unique_ptr<verdict[]> replies(new verdict[count]);
  std::unique_ptr<bool[]> kept(new bool[count]());
  bool copy_kept = false;
  for (size_t i = 0; i < count; ++i) {
    replies[i] = judge(each[i]);
    if (replies[i].code != 550 || config->superclean != 0) continue;
    const std::string where = copy_kept ? copy_stored(log, config, path) : std::string(path);
    if (!where.empty() && keep(log, where.c_str(), t.sender, each[i].address)) {
      kept[i] = true;
      copy_kept = copy_kept || where == path;
      if (where != path) {
        clog(log, CLOG_WARN, "LMTP: the email for <%s> is kept in %s", each[i].address,
             where.c_str());
        // Its MARK line names the copy kept for it, not the first one.
        const char *name = spool_base_name(where.c_str());
        if (cstring *copy = cstring_import(name, static_cast<int>(strlen(name)))) {
          cstring_destroy(&lines[i].mark.name);
          lines[i].mark.name = copy;
        }
      }
    } else {
      if (!where.empty() && where != path) (void)cfile_unlink(where.c_str());
      replies[i] = {451, "4.3.0",
                    std::string("<") + each[i].address +
                        "> not delivered now: the refused email could not be kept"};
    }
  }
  if (!copy_kept && cfile_unlink(path) != 0 && errno != ENOENT)
    clog(log, CLOG_ERROR, "DL: Could not remove the stored copy %s (%s)", path, strerror(errno));
  for (size_t i = 0; i < count; ++i) {
    clmtp_reply(s, replies[i].code, replies[i].status, replies[i].text.c_str());
    char ending[CLMTP_MAX_ADDRESS + 48];
    snprintf(ending, sizeof ending, "rcpt <%s> %d%s", each[i].address, replies[i].code,
             kept[i] ? " kept" : "");
    message_mark_write(log, &lines[i].mark, ending);
  }
}
