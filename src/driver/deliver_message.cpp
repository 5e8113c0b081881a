// deliver_message - parse one stored message and post it to every entry
//
// A message counts as delivered when at least one entry accepted it and no
// entry was defective. Its part files are removed whatever happened (they
// can be made again from the stored message); the stored message itself is
// removed only once delivered, or always with superclean, so an undelivered
// message waits in the temporary directory for a re-import through the pipe.
//
// The document is serialised once and its part files listed once; every
// entry gets the same text and the same uploads. Each resource has one
// owner here, so no path of the function can leak it.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "driver/delivery.h"
#include "driver/driver.h"
#include "driver/http_poster.h"
#include "driver/receiver_fields.h"
#include "mime/cmime.h"
#include "spool/spool.h"
#include "support/cdigest.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "support/raii.h"
#include "xml/cxml.h"

namespace {

struct tally {
  int32_t accepted_count = 0;
  int32_t error_count = 0;
  int32_t failed_count = 0;  // posts that failed for a reason that may pass
  std::string reason;        // the verdict of the first entry that did not accept
};

// What one message needs for its posts.
struct message {
  const cstring *xml;  // the document text: XML, or JSON with document json
  const spool_parts *parts;
  const post_extras *extras;  // the message's receiver extras (no secret)
};

// The extras of one entry's post: the message's, signed with the entry's
// secret when it has one. A signed post carries the digest it signs even
// without the idempotency setting, since the receiver checks against it.
post_extras entry_extras(clog_info *log, const run_config *config, const post_extras &base,
                         const delivery_entry &entry) {
  post_extras extras = base;
  const char *secret = entry.secret;
  if (secret != nullptr && secret[0] == '\0') {
    clog_url_shown shown = clog_url_parts(entry.url);
    clog(log, CLOG_WARN, "DL: The secret for %.*s%s is empty; the post is not signed", shown.prefix,
         entry.url, shown.rest);
    secret = nullptr;
  }
  if (secret != nullptr) {
    clog_url_shown shown = clog_url_parts(entry.url);
    clog(log, CLOG_DEBUG, "DL: Signing the post to %.*s%s", shown.prefix, entry.url, shown.rest);
  }
  extras.secret = secret;
  if (config->idempotency == 0 && secret == nullptr) extras.message_sha256 = nullptr;
  return extras;
}

// One delivery entry: its first `parser` child must carry url, user and
// password; a defective entry counts as an error and is not posted to.
void deliver_to_entry(clog_info *log, const run_config *config, http_poster *poster,
                      const message &mail, xml_node *key, tally *counts, message_mark *mark) {
  const delivery_entry entry = delivery_entry_read(log, key);
  if (entry.parser == nullptr) {
    counts->error_count++;
    clog(log, CLOG_ERROR, "Parser could not be found for the key!");
    message_mark_entry(mark, nullptr, "skipped (no parser element)", -1);
    if (counts->reason.empty()) counts->reason = "skipped (no parser element)";
    return;
  }
  // url, user and password, in this order: the first one missing makes the
  // entry defective.
  const struct {
    const char *value;
    const char *missing;
    const char *verdict;
  } required[] = {
      {entry.url, "URL could not be found for the key parser!", "skipped (no url)"},
      {entry.user, "User could not be found for the URL parser!", "skipped (no user)"},
      {entry.password, "Password could not be found for the URL parser!", "skipped (no password)"},
  };
  for (const auto &field : required)
    if (field.value == nullptr) {
      counts->error_count++;
      clog(log, CLOG_ERROR, "%s", field.missing);
      message_mark_entry(mark, entry.url, field.verdict, -1);
      if (counts->reason.empty()) counts->reason = field.verdict;
      return;
    }
  const post_extras extras = entry_extras(log, config, *mail.extras, entry);
  const post_outcome outcome =
      post_message(log, config, http_poster_handle(log, poster, entry.url), mail.xml, mail.parts,
                   entry.url, entry.user, entry.password, mark, &extras);
  if (outcome == post_outcome::accepted)
    counts->accepted_count++;
  else if (outcome == post_outcome::failed)
    counts->failed_count++;
  if (outcome != post_outcome::accepted && counts->reason.empty() && mark->verdict != nullptr)
    counts->reason = mark->verdict->buffer;
}

tally deliver_to_all(clog_info *log, const run_config *config, xml_node *root, http_poster *poster,
                     const message &mail, message_mark *mark) {
  tally counts;
  if (root == nullptr) return counts;
  for (xml_node *key = config_key_next(root, nullptr); key != nullptr;
       key = config_key_next(root, key))
    deliver_to_entry(log, config, poster, mail, key, &counts, mark);
  return counts;
}

// One post of a parsed message: the MARK line it fills and its extras in,
// what became of it out.
struct target {
  explicit target(message_mark *m) : mark(m) {}
  message_mark *mark;
  post_extras extras{};
  delivery_outcome outcome{TORVANE_EX_SOFTWARE, false, false};
  std::string reason;  // why it was not delivered: the first verdict that was not "accepted"
};

void skip_all(clog_info *log, xml_node *root, target *targets, size_t count, const char *why,
              delivery_outcome outcome) {
  for (size_t i = 0; i < count; ++i) {
    message_mark_skip_all(log, targets[i].mark, root, why);
    targets[i].outcome = outcome;
    targets[i].reason = why;
  }
}

// Parses and completes an opened message once, then posts it for every
// target. The stored copy is not touched here. The part files are removed
// on the way out, or with `handed` given, left listed there for the caller
// to remove.
void parse_and_post(clog_info *log, const run_config *config, xml_node *root, http_poster *poster,
                    cfile *file, const char *message_path, parse_ahead *ahead, target *targets,
                    size_t count, spool_parts *handed) {
  const delivery_outcome failed{TORVANE_EX_SOFTWARE, false, false};
  cmime_outcome found{};
  // The part files are removed whatever becomes of the message: the decoded
  // bodies can be made again from the stored copy, which a failed delivery
  // keeps.
  spool_parts_owner parts(spool_parts_new());
  if (parts == nullptr) {
    clog(log, CLOG_ERROR, "DL: Out of memory while listing the part files");
    clog(log, CLOG_FATAL, "The email %s could not be parsed!", message_path);
    skip_all(log, root, targets, count, "not parsed", failed);
    return;
  }
  auto remove_parts = torvane::scope_exit([&] {
    if (handed != nullptr)
      handed->files.swap(parts->files);
    else
      spool_parts_remove(log, parts.get());
  });
  cxml_node_owner email(ahead != nullptr
                            ? parse_ahead_take(ahead, &found, parts.get())
                            : cmime_message_parse(log, &file, config->tmp, config->max_parts,
                                                  nullptr, &found, parts.get()));
  if (email == nullptr && found.too_many_parts != 0) {
    clog(log, CLOG_ERROR,
         "DL: The email %s has more than %d parts (max_parts): it is not parsed and not posted",
         message_path, config->max_parts);
  }
  // A part file that could not be stored (a full disk, a quota) is a
  // condition that passes, as for the stored copy itself.
  const bool part_file_failed = email == nullptr && found.part_file_error != 0;
  if (part_file_failed)
    clog(log, CLOG_ERROR, "DL: A part file of the email %s could not be written (%s)", message_path,
         strerror(found.part_file_error));
  if (email == nullptr || document_complete(log, email.get(), message_path, config->utf8) != 0) {
    // A parse that gave up has removed its part files already; a document
    // that could not be completed is not posted half-made.
    clog(log, CLOG_FATAL, "The email %s could not be parsed!", message_path);
    skip_all(log, root, targets, count,
             part_file_failed ? "not parsed (part file not written)" : "not parsed",
             {TORVANE_EX_SOFTWARE, part_file_failed, false});
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    message_mark_document(targets[i].mark, email.get());
    targets[i].mark->cut = found.cut;
  }
  header_cuts_log(log, found, message_path);
  // A cut message is posted with the field cut, so that the receiver does
  // not take a shortened last part for a whole one.
  if (found.cut != 0) {
    clog(log, CLOG_WARN,
         "DL: The email %s ends inside its multipart body (no closing boundary): it may have "
         "been cut off; posting it as it is, with the field cut",
         message_path);
    for (size_t i = 0; i < count; ++i) targets[i].extras.cut = "1";
  }

  const bool json = config->document_json != 0;
  cstring_owner xml(json ? document_json(email.get())
                         : cxml_node_tostring(nullptr, email.get(), 0));
  if (xml == nullptr) {
    clog(log, CLOG_FATAL, "The email %s could not be written as %s!", message_path,
         json ? "JSON" : "XML");
    skip_all(log, root, targets, count, json ? "no JSON text" : "no XML text", failed);
    return;
  }

  // The part files' own names and types, for the upload_names setting.
  upload_labels labels;
  if (config->upload_names != 0) {
    labels = upload_labels_of(email.get());
    for (size_t i = 0; i < count; ++i) targets[i].extras.uploads = &labels;
  }

  for (size_t i = 0; i < count; ++i) {
    target &t = targets[i];
    tally counts =
        deliver_to_all(log, config, root, poster, {xml.get(), parts.get(), &t.extras}, t.mark);
    if (counts.accepted_count > 0 && counts.error_count == 0) {
      t.outcome = {TORVANE_EX_OK, false, false};
      continue;
    }
    clog(log, CLOG_FATAL, "The email %s could not be delivered!", message_path);
    // Defective entries need a person; a failed post may work next time.
    t.outcome = {TORVANE_EX_SOFTWARE, counts.error_count == 0 && counts.failed_count > 0, false};
    t.reason = counts.reason.empty() ? "no delivery entry" : counts.reason;
  }
}

// The texts of the fields read from the message's own header: they live as
// long as the posts that carry them.
struct header_texts {
  std::string authentication;
  std::string spam;
};

// The fields taken from the top of the stored message's header, when a
// setting asks for one. A header that cannot be read leaves them out.
void header_extras(clog_info *log, const run_config *config, const char *message_path,
                   header_texts *texts, post_extras *extras) {
  if (config->authserv_ids == nullptr && config->spam_headers == 0) return;
  std::vector<top_field> fields;
  if (message_top_fields(log, message_path, &fields) != 0) return;
  if (config->authserv_ids != nullptr) {
    texts->authentication = authentication_json(log, config->authserv_ids->buffer, fields);
    if (!texts->authentication.empty()) extras->authentication = texts->authentication.c_str();
  }
  if (config->spam_headers != 0) {
    texts->spam = spam_json(log, fields);
    if (!texts->spam.empty()) extras->spam = texts->spam.c_str();
  }
}

// The message's receiver extras, as far as the settings ask for them. The
// digest is taken whenever a post may need it (entry_extras decides per
// entry); the one computed while the message was stored is used when there
// is one. -1 (logged) when the digest is wanted and cannot be taken.
int message_extras(clog_info *log, const run_config *config, xml_node *root,
                   const char *message_path, const message_origin *origin, post_extras *extras,
                   char *digest, header_texts *texts) {
  *extras = post_extras{};
  header_extras(log, config, message_path, texts, extras);
  if (config->envelope != 0 && origin != nullptr) {
    extras->envelope_from = envelope_value(log, "SENDER", origin->envelope_from);
    extras->envelope_to = envelope_value(log, "RECIPIENT", origin->envelope_to);
  }
  if (config->raw != 0) extras->raw_path = message_path;
  if (!message_digest_wanted(log, config, root)) return 0;
  if (origin != nullptr && origin->sha256_hex != nullptr) {
    snprintf(digest, CDIGEST_SHA256_HEX_SIZE, "%s", origin->sha256_hex);
  } else if (message_digest_file(log, message_path, digest) != 0) {
    return -1;
  }
  extras->message_sha256 = digest;
  return 0;
}

// Opens the stored copy, takes its extras and parses and posts it for every
// target (whose extras hold the envelope of each); the part files as
// parse_and_post leaves them.
void deliver_targets(clog_info *log, const run_config *config, xml_node *root, http_poster *poster,
                     const char *message_path, const message_origin *origin, parse_ahead *ahead,
                     target *targets, size_t count, spool_parts *handed = nullptr) {
  post_extras extras{};
  header_texts texts;
  char digest[CDIGEST_SHA256_HEX_SIZE] = "";
  if (cfile_owner file{cfile_open(message_path, O_RDONLY)}; file == nullptr) {
    clog(log, CLOG_FATAL, "DL: Could not open the stored email %s (%s)", message_path,
         strerror(errno));
    skip_all(log, root, targets, count, "stored copy not readable",
             {TORVANE_EX_SOFTWARE, false, false});
  } else if (message_extras(log, config, root, message_path, origin, &extras, digest, &texts) !=
             0) {
    skip_all(log, root, targets, count, "no SHA-256 of the stored copy",
             {TORVANE_EX_SOFTWARE, false, false});
  } else {
    for (size_t i = 0; i < count; ++i) {
      const char *to = targets[i].extras.envelope_to;
      targets[i].extras = extras;
      if (config->envelope != 0 && to != nullptr) targets[i].extras.envelope_to = to;
    }
    parse_and_post(log, config, root, poster, file.get(), message_path, ahead, targets, count,
                   handed);
  }
  // A message stopped by a signal before any entry accepted it may be
  // handled whole next time; one that was delivered meanwhile stays so.
  for (size_t i = 0; i < count; ++i)
    if (g_cfile_stop != 0 && targets[i].outcome.status != TORVANE_EX_OK)
      targets[i].outcome.may_pass = true;
}

}  // namespace

delivery_outcome deliver_message(clog_info *log, const run_config *config, xml_node *root,
                                 http_poster *poster, const char *message_path, message_mark *mark,
                                 const message_origin *origin, parse_ahead *ahead) {
  target one(mark);
  // The part files are removed here, together with the stored copy when it
  // goes too: the largest file is removed while they are.
  spool_parts_owner parts(spool_parts_new());
  deliver_targets(log, config, root, poster, message_path, origin, ahead, &one, 1, parts.get());
  delivery_outcome outcome = one.outcome;
  if (outcome.status == TORVANE_EX_OK || config->superclean != 0) {
    // A collection frees the copy's storage off this thread (removal_deferred).
    if (removals_deferred_active()) {
      spool_parts_remove(log, parts.get());
      outcome.stored_removed = removal_deferred(message_path) == 0 || errno == ENOENT;
    } else {
      outcome.stored_removed = spool_parts_remove(log, parts.get(), message_path) == 0;
    }
  } else {
    spool_parts_remove(log, parts.get());
  }
  return outcome;
}

void deliver_recipients(clog_info *log, const run_config *config, xml_node *root,
                        http_poster *poster, const char *message_path, const message_origin *origin,
                        recipient_delivery *each, size_t count) {
  std::vector<target> targets;
  targets.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    targets.emplace_back(each[i].mark);
    targets.back().extras.envelope_to = envelope_value(log, "RCPT TO", each[i].address);
  }
  deliver_targets(log, config, root, poster, message_path, origin, nullptr, targets.data(), count);
  for (size_t i = 0; i < count; ++i) {
    each[i].outcome = targets[i].outcome;
    each[i].reason = targets[i].reason;
  }
}
