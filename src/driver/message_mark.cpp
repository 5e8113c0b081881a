// message_mark - the one MARK line that says what became of a message
//
// An administrator's grep and log tools rely on its shape, so it is built
// here in one place for both modes:
//   Message NAME: <message-id> SIZE bytes[ cut]; URL VERDICT N.NN s; ...; ENDING
// Outside text in it (the Message-ID, URLs, a reply's first line) has its
// control bytes escaped by the log like every other line.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/delivery.h"
#include "driver/driver.h"
#include "driver/metrics.h"
#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

// The longest Message-ID shown; a longer one is cut (it names, it does not
// have to be whole).
constexpr int kLongestMessageId = 250;

// The longest reason written for the mail transfer agent.
constexpr size_t kLongestReason = 300;

cstring *copy_of(const char *text, size_t length) {
  return cstring_import(text, static_cast<int>(length));
}

void append(cstring *to, const char *text) {
  cstring_strcat_imp(to, text, static_cast<int>(strlen(text)));
}

// The length of the UTF-8 character `text` begins with; 0 when it begins
// with none (a stray byte, a sequence cut short).
int32_t utf8_character(const char *text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const int32_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  for (int32_t i = 1; i < length; ++i)
    if (text[i] == '\0') return 0;
  return cmime_utf8_clean(text, length) ? length : 0;
}

}  // namespace

int message_mark_begin(message_mark *mark, const char *stored_path) {
  *mark = message_mark{};
  mark->entries = cstring_new(0);
  if (stored_path != nullptr) {
    const char *name = spool_base_name(stored_path);
    mark->name = copy_of(name, strlen(name));
    struct stat info;
    if (stat(stored_path, &info) == 0) mark->size = static_cast<int64_t>(info.st_size);
    if (mark->name == nullptr) return -1;
  }
  return mark->entries != nullptr ? 0 : -1;
}

void message_mark_document(message_mark *mark, xml_node *email) {
  xml_node *id = cxml_node_get(nullptr, email, "email", "headers", "message-id",
                               static_cast<const char *>(nullptr));
  if (id == nullptr || id->data == nullptr || id->data->length == 0) return;
  cstring_destroy(&mark->message_id);
  int length = id->data->length < kLongestMessageId ? id->data->length : kLongestMessageId;
  mark->message_id = copy_of(id->data->buffer, static_cast<size_t>(length));
}

void message_mark_entry(message_mark *mark, const char *url, const char *verdict, double seconds) {
  if (mark == nullptr || mark->entries == nullptr) return;
  append(mark->entries, "; ");
  if (url != nullptr && url[0] != '\0') {
    clog_url_shown shown = clog_url_parts(url);
    cstring_strcat_imp(mark->entries, url, shown.prefix);
    append(mark->entries, shown.rest);
  } else {
    append(mark->entries, "-");
  }
  append(mark->entries, " ");
  append(mark->entries, verdict);
  cstring_destroy(&mark->verdict);
  mark->verdict = copy_of(verdict, strlen(verdict));
  metrics_post(url, verdict);
  // The reason a sender may read in a bounce: the verdict, without the URL.
  if (mark->reason == nullptr && strcmp(verdict, "accepted") != 0)
    mark->reason = copy_of(verdict, strlen(verdict));
  if (seconds >= 0) {
    char time[32];
    snprintf(time, sizeof time, " %.2f s", seconds);
    append(mark->entries, time);
  }
}

void message_mark_skip_all(clog_info *log, message_mark *mark, xml_node *root, const char *why) {
  if (root == nullptr) return;
  char verdict[160];
  snprintf(verdict, sizeof verdict, "skipped (%s)", why);
  for (xml_node *key = config_key_next(root, nullptr); key != nullptr;
       key = config_key_next(root, key)) {
    xml_node *parser = cxml_node_get(log, key, "key", "parser", static_cast<const char *>(nullptr));
    const char *url = parser != nullptr ? cxml_node_getattribute(log, parser, "url") : nullptr;
    message_mark_entry(mark, url, verdict, -1);
  }
}

void message_mark_write(clog_info *log, const message_mark *mark, const char *ending) {
  const char *entries = mark->entries != nullptr ? mark->entries->buffer : "";
  clog(log, CLOG_MARK, "Message %s: %s %lld bytes%s%s%s%s; %s",
       mark->name != nullptr ? mark->name->buffer : "-",
       mark->message_id != nullptr ? mark->message_id->buffer : "-",
       static_cast<long long>(mark->size), mark->cut != 0 ? " cut" : "",
       mark->mailbox != nullptr ? " from " : "",
       mark->mailbox != nullptr ? mark->mailbox->buffer : "", entries, ending);
}

void message_mark_mailbox(message_mark *mark, const char *mailbox) {
  if (mark == nullptr || mailbox == nullptr) return;
  cstring_destroy(&mark->mailbox);
  mark->mailbox = copy_of(mailbox, strlen(mailbox));
}

void message_mark_reason(message_mark *mark, const char *why) {
  if (mark == nullptr || mark->reason != nullptr || why == nullptr) return;
  mark->reason = copy_of(why, strlen(why));
}

int message_mark_reason_print(const message_mark *mark, int status, FILE *out) {
  char fallback[64];
  const char *reason = mark != nullptr && mark->reason != nullptr ? mark->reason->buffer : nullptr;
  if (reason == nullptr) {
    snprintf(fallback, sizeof fallback, "not delivered (exit %d), see the log", status);
    reason = fallback;
  }
  // The agent quotes the line in a bounce that goes back to the sender:
  // short, one line, nothing but printable text, and UTF-8 throughout (a
  // reply cut short or in another charset keeps its other bytes escaped, and
  // the cut falls between characters).
  std::string line = "torvane: ";
  for (const char *p = reason; *p != '\0' && line.size() < kLongestReason;) {
    const auto code = static_cast<unsigned char>(*p);
    const int32_t length = utf8_character(p);
    if (length > 1) {
      if (line.size() + static_cast<size_t>(length) > kLongestReason) break;
      line.append(p, static_cast<size_t>(length));
      p += length;
    } else if (code < 0x20 || code >= 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", code);
      line += escaped;
      ++p;
    } else {
      line += *p++;
    }
  }
  line += '\n';
  return fwrite(line.data(), 1, line.size(), out) == line.size() && fflush(out) == 0 ? 0 : -1;
}

void message_mark_release(message_mark *mark) {
  cstring_destroy(&mark->reason);
  cstring_destroy(&mark->mailbox);
  cstring_destroy(&mark->name);
  cstring_destroy(&mark->message_id);
  cstring_destroy(&mark->entries);
  cstring_destroy(&mark->verdict);
  *mark = message_mark{};
}
