// delivery.h - the pieces of one message's delivery (deliver_message in
// driver.h): the message's part files and the post to one delivery entry.
#pragma once

#include <map>
#include <string>

#include "driver/curl_binding.h"

struct clog_info;
struct cstring;
struct linkedlist;
struct message_mark;
struct run_config;
struct spool_parts;
struct xml_node;

// The file name and content type a part file is uploaded with (the
// upload_names setting), by the part file's path.
struct upload_label {
  std::string name;
  std::string type;
};
using upload_labels = std::map<std::string, upload_label>;

// The labels of every part file the completed document `email` lists: the
// part's own file name ("part-N" without one) and content type.
upload_labels upload_labels_of(const xml_node *email);

// Appends one file-upload field per part file of `parts` (as the parse listed them)
// to the form (head, tail), in order. Each field is named by the part
// file's path and holds its bytes; with `labels` (may be null) a part file
// it names is uploaded with that file name and content type. Returns 0, or
// -1 (logged ERROR) when a field could not be added.
int add_sub_files(clog_info *log, const spool_parts *parts, curl_httppost **head,
                  curl_httppost **tail, const upload_labels *labels = nullptr);

// One delivery entry (a `key` element) as read: its first `parser` child
// and that one's attributes, each null when missing. Every attribute of an
// entry is read here, so that the configuration check knows each one.
struct delivery_entry {
  xml_node *parser;
  const char *url;
  const char *user;
  const char *password;
  const char *secret;  // signs the posts; never logged
};

// Reads the entry `key`. Logs nothing: the caller says what is missing.
delivery_entry delivery_entry_read(clog_info *log, xml_node *key);

// The `key` entry after `after` below the configuration's `root` (the
// first for a null `after`), or null after the last. Moves no cursor of the
// tree, so threads may walk one configuration at once; use it, not
// cxml_node_iterate, wherever a post may run beside another.
xml_node *config_key_next(xml_node *root, xml_node *after);

// How one post ended.
enum class post_outcome {
  accepted,  // HTTP 2xx (or no status) and an empty reply
  refused,   // a reply text, or an HTTP status a retry cannot change
  failed     // the transfer failed, HTTP 5xx, 408 or 429, or the run was
             // stopped: a later try may work
};

// What a post carries beyond the described form, each only when set (see
// the `envelope`, `raw` and `idempotency` settings and an entry's `secret`).
struct post_extras {
  const char *envelope_from;     // field envelope_from ("" is a value: the null sender)
  const char *envelope_to;       // field envelope_to
  const char *message_sha256;    // hex: field message_sha256, header Idempotency-Key
  const char *raw_path;          // the stored message, uploaded as the field "raw"
  const char *secret;            // signs the post (needs message_sha256)
  const char *cut;               // field cut ("1"): the message ends inside its multipart body
  const char *test;              // field test ("1"): a check's post that carries no message
  const char *authentication;    // field authentication: the own MTA's sender checks (JSON)
  const char *spam;              // field spam: the own filter's spam verdict (JSON)
  const upload_labels *uploads;  // the part files' own names and types, or null
};

// Appends the plain fields of `extras` (envelope_from, envelope_to,
// message_sha256, cut, test, authentication, spam, in this order) to the form. Returns 0, or -1
// (logged ERROR) when a field could not be added.
int post_extras_fields(clog_info *log, const post_extras *extras, curl_httppost **head,
                       curl_httppost **tail);

// Appends the upload "raw" (content type message/rfc822) when raw_path is
// set. Returns 0, or -1 (logged ERROR).
int post_extras_raw(clog_info *log, const post_extras *extras, curl_httppost **head,
                    curl_httppost **tail);

// Appends the header lines of `extras` to *headers: Idempotency-Key, and
// with a secret X-Torvane-Timestamp (now, in Unix seconds) and
// X-Torvane-Signature "sha256=" + hex HMAC-SHA256 of "<timestamp>.<digest>".
// Returns 0, or -1 (logged ERROR) when a line could not be added or signed.
// The secret is never logged.
int post_extras_headers(clog_info *log, const post_extras *extras, curl_slist **headers);

// Posts the message document's XML text `xml` with the part files `parts`
// to one delivery entry (url, user, password) through the shared transfer
// handle and judges the reply; adds the entry's verdict to `mark`. Every
// refusal and failed transfer is logged. The password never reaches the log
// or the dumps.
// With `extras` (may be null) the post carries those fields and headers too.
// A null `xml` and `parts` post no document and no files (the check's test
// post, extras->test set).
[[nodiscard]] post_outcome post_message(clog_info *log, const run_config *config, CURL *curl,
                                        const cstring *xml, const spool_parts *parts,
                                        const char *url, const char *user, const char *password,
                                        message_mark *mark, const post_extras *extras = nullptr);
