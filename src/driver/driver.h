// driver.h - the phases of one torvane run, as main() calls them.
//
// main() (torvane.cpp) runs the phases once each, in order: command line, log,
// configuration, intake (pipe or POP3), HTTP library binding and start, one
// delivery per stored message, shut-down. This header is the contract between
// those phases; each phase logs its own lines and reports failure by its
// result, and only main() picks the exit status.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "support/raii.h"

struct clog_info;
struct cstring;
struct cfile;
struct cdigest;
struct linkedlist;
struct cpop3;
struct pop3_ledger;
struct xml_node;
struct parse_ahead;
struct cmime_outcome;
struct spool;
struct spool_parts;
struct spool_growth;
struct http_poster;
typedef void CURL;

// Exit statuses of the run (the sysexits values).
inline constexpr int TORVANE_EX_OK = 0;
inline constexpr int TORVANE_EX_USAGE = 64;
inline constexpr int TORVANE_EX_SOFTWARE = 70;
// With `tempfail` on, pipe mode ends with this status (EX_TEMPFAIL) when the
// message could not be delivered for a reason that may pass: mail transfer
// agents then keep the message and try again later.
inline constexpr int TORVANE_EX_TEMPFAIL = 75;

// The build number in every message document's parser_version ("2.x build
// 592"), which parser scripts may test; it is the document's, not the
// program's: the program's version (--version, the banner, the package, the
// man pages) is the CMake project's, TORVANE_VERSION.
inline constexpr const char *TORVANE_BUILD = "592";

// The settings of one run, read from the configuration file.
struct run_config {
  spool *tmp;                    // the temporary directory and its names
  int32_t debug_xml;             // dump each message's XML on standard output
  int32_t debug_curl;            // dump each reply on standard output
  int32_t superclean;            // delete stored messages even when undelivered
  cstring *ssl_cainfo;           // CA file for HTTPS peers, or null
  cstring *ssl_capath;           // CA directory for HTTPS peers, or null
  int32_t ssl_verify;            // peer verification level, -1 when unset
  int32_t max_pop3_messages;     // per-server retrieval limit (unsigned compare)
  int32_t pop3_timeout;          // socket read time-out in seconds
  int32_t imap_timeout;          // IMAP socket read time-out in seconds
  int32_t poll_interval;         // long-running mode: seconds between polls
  int32_t pop3_batch;            // messages per POP3 session; 0: one session per mailbox
  int32_t keep_days;             // days a kept POP3 copy is offered again; 0: never
  cstring *libcurl_path;         // HTTP library to load, or null
  int32_t log_level;             // level word of the command line (clog level)
  int32_t tempfail;              // pipe mode: exit 75 for failures that may pass
  int32_t http_connect_timeout;  // seconds to connect to a parser URL, 0 none
  int32_t http_stall_timeout;    // seconds a transfer may stall, 0 no limit
  int32_t log_mode;              // permission bits of a log file this run created
  int32_t max_parts;             // most parts (sub elements) of a message, 0 no limit
  // What the parser script receives beyond the document and its part files
  // (each off by default, leaving the post as it always was):
  int32_t envelope;       // the fields envelope_from and envelope_to
  int32_t raw;            // the stored message as the file field "raw"
  int32_t utf8;           // every text of the document well-formed UTF-8
  int32_t idempotency;    // Idempotency-Key header and message_sha256 field
  int32_t document_json;  // the document posted as JSON in the field "json"
                          // instead of XML in "xml"
  cstring *authserv_ids;  // the own MTA's authserv-ids, one a line, or null:
                          // its sender checks in the field "authentication"
  int32_t spam_headers;   // the own filter's spam verdict in the field "spam"
  int32_t upload_names;   // each upload with its part's own file name and type
  // The LMTP service (lmtp.h), off without `lmtp`:
  cstring *lmtp;              // where it listens: a socket path, 127.0.0.1:PORT or [::1]:PORT
  int32_t lmtp_mode;          // a Unix socket's permission bits
  cstring *lmtp_group;        // a Unix socket's group, or null
  int32_t lmtp_any_address;   // a TCP address other than a loopback one is allowed
  cstring *lmtp_recipients;   // the recipients taken, or null for every one
  int32_t lmtp_sessions;      // sessions served at once
  int32_t lmtp_timeout;       // seconds a command may take to arrive
  int32_t lmtp_data_timeout;  // seconds a whole DATA may take to arrive
  int64_t lmtp_max_size;      // most bytes of a message (announced as SIZE)
  cstring *metrics_file;      // the counters' file (metrics.h), or null: none
};

// --- configuration (config.cpp) -------------------------------------------

// Reads every setting below the document element `root` into `config` (which
// starts zeroed), with the defaults and log lines of the configuration file
// format. Returns 0, or -1 (logged FATAL) when `root` is missing or not named
// "configuration"; nothing is read then.
int config_read(clog_info *log, xml_node *root, run_config *config);

// Releases what `config` owns and zeroes it. Accepts a zeroed config.
void config_release(run_config *config);

// A setting's text read as a decimal integer: leading white space and a
// sign, digits up to the first other character, 0 without digits; clamped to
// the signed 32-bit range.
int32_t config_integer(const char *text);

// Reads the `pop3` entries of the configuration into a list of cpop3 session
// records (last entry last). Returns null when there is no `pop3` element
// (pipe mode); an empty list when there were entries but none was usable.
linkedlist *pop3_sessions_read(clog_info *log, xml_node *root, const run_config *config);

// --- the line per message (message_mark.cpp) ----------------------------------
//
// Every message's handling ends with one MARK line, so it shows at every log
// level:
//   Message torvmail_Ab12Cd: <id@example> 53211 bytes; URL accepted 0.21 s;
//   URL refused "first line" 0.05 s; exit 0
// (one line in the log). Use: message_mark_begin when the message is stored
// (or could not be), message_mark_document once it is parsed, one
// message_mark_entry per delivery entry (deliver_message does these two),
// then message_mark_write with the run's verdict on the stored copy -- in
// pipe mode "exit N", in POP3 mode "kept" or "removed" -- and
// message_mark_release. A copy in the temporary directory is kept for a
// re-import only when its MARK line says so.
struct message_mark {
  cstring *name;        // stored file's name without its directory; null: "-"
  cstring *message_id;  // the Message-ID as it stands; null: "-"
  int64_t size;         // stored bytes
  int32_t cut;          // the input ended inside a multipart body
  cstring *entries;     // "; URL verdict N.NN s" per delivery entry
  cstring *verdict;     // the verdict of the last entry added, or null
  cstring *mailbox;     // the mailbox a collected message came from (user@host), or null
  cstring *reason;      // why the message was not delivered: the verdict of
                        // the first entry not accepted ("refused \"...\""),
                        // or what failed before any post; null: nothing said
};

// Starts `mark` (overwritten) for the stored message at `stored_path` (null
// when none could be stored): its name and size. Returns 0, or -1 when
// memory ran out (the line then lacks the name).
int message_mark_begin(message_mark *mark, const char *stored_path);

// Takes the Message-ID of the parsed document `email`.
void message_mark_document(message_mark *mark, xml_node *email);

// Adds one delivery entry: `url` (its user:password part left out), the
// verdict text ("accepted", "refused \"...\"", "failed (...)", "skipped (...)")
// and the seconds taken (negative: none shown).
void message_mark_entry(message_mark *mark, const char *url, const char *verdict, double seconds);

// Adds "URL skipped (why)" for every delivery entry below `root`.
void message_mark_skip_all(clog_info *log, message_mark *mark, xml_node *root, const char *why);

// Writes the MARK line, ending in `ending` ("exit 0", "kept", "removed").
void message_mark_write(clog_info *log, const message_mark *mark, const char *ending);

// Names the mailbox (user@host) the message was collected from; the MARK
// line shows it after the size: "... 5321 bytes from intake@pop.example.org; ...".
void message_mark_mailbox(message_mark *mark, const char *mailbox);

// Says why the message was not delivered, unless an entry said so already
// (a failure before any post: the copy could not be stored, ...).
void message_mark_reason(message_mark *mark, const char *why);

// The pipe run's line on standard output for a message not delivered,
// which mail transfer agents put into the bounce or the deferral:
// "torvane: REASON" (no URL, control bytes as \xHH, cut to 300 bytes);
// "torvane: not delivered (exit N), see the log" when none was said.
// 0, or -1 when it could not be written.
int message_mark_reason_print(const message_mark *mark, int status, FILE *out);

// Releases what `mark` holds and zeroes it.
void message_mark_release(message_mark *mark);

// The line of one message, released (message_mark_release) when the scope
// ends.
struct message_mark_line {
  message_mark mark{};
  message_mark_line() = default;
  message_mark_line(const message_mark_line &) = delete;
  message_mark_line &operator=(const message_mark_line &) = delete;
  ~message_mark_line() { message_mark_release(&mark); }
};

// --- signals (run_signals.cpp) ---------------------------------------------------

// Makes SIGTERM, SIGINT and SIGHUP stop the run instead of ending the
// process: the handler only sets g_cfile_stop (support/cfile.h), which the
// copy and parse loops and the transfer look at. Returns 0, or -1 (logged).
int run_signals_install(clog_info *log);

// The long-running mode: the first SIGTERM or SIGINT asks the run to end
// once the work at hand is done (run_end_asked), a second one stops it as
// one stops a plain run; SIGHUP asks for the configuration to be read again
// (run_reload_take: true once per SIGHUP). 0, or -1 (logged).
int run_signals_long_running(clog_info *log);
bool run_end_asked();
bool run_reload_take();

// The name of the signal that stopped the run ("SIGTERM"), or null while
// none did.
const char *run_signal_name();

// --- intake -------------------------------------------------------------------

// Why save_input stored nothing.
enum class save_failure {
  none,       // stored
  no_input,   // standard input was empty: there is no message
  not_stored  // the file could not be made or written, the input could not
              // be read, or the run was stopped: a retry may work
};

// Copies standard input into a new stored copy in `where`, turning
// bare LF into CR LF, and returns it open at its start. Returns null (and
// says why in *why) after its ERROR line and FATAL block when the file
// cannot be made, when standard input is empty, or when not every byte
// could be stored (disk full, write error, read error on standard input, a
// stop signal); the empty or partial file is removed then: a truncated
// message must neither be posted nor be kept as if it were whole. A null
// spool returns null (not_stored). With `digest` given, the stored bytes
// are added to it while they are written.
// With `ahead`, a message longer than its first 512 KiB is parsed while the
// rest is stored (parse_ahead_start on the file once that much is stored);
// *ahead is the running parse then, or null when the message was shorter
// (the caller parses the stored copy) or no parse could be started.
cfile *save_input(clog_info *log, const spool *where, save_failure *why, cdigest *digest = nullptr,
                  const run_config *config = nullptr, parse_ahead **ahead = nullptr);

// A parse of a message on a second thread, reading the stored copy while
// save_input writes it (parse_ahead.cpp). Starts it for the file *writer is
// being copied into; null when no thread, memory or reader could be had
// (nothing is left behind: the message is then parsed after it is stored).
[[nodiscard]] parse_ahead *parse_ahead_start(const run_config *config, cfile **writer);

// The copy has ended, stored or not: the parse reads on to the end of file.
void parse_ahead_stored(parse_ahead *p);

// The growth record the parse follows the copy by (spool_pipe shows it the
// chunks it stores); null for a null p.
spool_growth *parse_ahead_growth(parse_ahead *p);

// Waits for the parse and hands over its document (the caller frees it and
// removes its part files), null when the parse failed; *found and *parts
// (an empty list; may be null) as cmime_message_parse fills them
// (config->max_parts applies). Later calls give null.
[[nodiscard]] xml_node *parse_ahead_take(parse_ahead *p, cmime_outcome *found, spool_parts *parts);

// Waits for the parse, removes the part files of a document nobody took,
// releases everything and sets *ahead to null. Null ahead or *ahead is
// accepted.
void parse_ahead_destroy(parse_ahead **ahead);
using parse_ahead_owner = torvane::owned<parse_ahead, parse_ahead_destroy>;

// Pipe mode, at the end of the run: syncs the stored message at `path` when
// it is still on disk (a kept copy is then the only one), with its
// directory; a removed one is skipped and never synced. Returns 0, or -1
// when it could not be synced (logged ERROR with the path).
int keep_stored(clog_info *log, const char *path);

// Pipe mode, before intake: removes stored copies older than a day that
// have no kept record, that no mailbox or folder state (torvane-pop3-*.state,
// torvane-imap-*.state) names and that were made after the temporary
// directory first held kept records (copies older than that were kept by
// earlier versions, which marked kept copies only in the log:
// torvane-requeue -l takes those). One WARN
// line with the count when there were any. Returns the count.
int stale_copies_sweep(clog_info *log, const run_config *config);

// Closes and releases every session of a list made by pop3_sessions_read,
// and the list, and sets *pop3_list to null. Accepts null.
void pop3_sessions_destroy(clog_info *log, linkedlist **pop3_list);

// Polls every session of `pop3_list` (last entry first), handing each stored
// message to the deliveries through `ledger` (pop3_ledger_next) in retrieval
// order once it is ready for delivery, copies stored by an earlier run and not
// delivered (and kept copies due again) first; made to run on a thread of its
// own while the caller posts. Each message with a unique id is tied in
// `ledger` to its mailbox's state. Ends the ledger's collection however it
// ends.
// Consumes and frees `pop3_list` and every session in it. Returns 0, or -1
// when a message could not be stored (it stays on the server), a session
// was lost or its QUIT not accepted, a DELE was refused, a server still
// listed what it had deleted, or a mailbox's state could not be used: the
// run must then end with 70.
// A hint at the tls setting for a connection that failed with `failure`:
// "" or " (...)" to append. `tls_first`: the session started with TLS
// (pop3s, imaps); `imap`: an IMAP mailbox (its ports and words).
std::string tls_hint(bool tls_first, bool imap, const char *failure);

// Connects to the mailbox of `pop3` (TLS as it says), logs in (password or
// token), asks how many messages there are and quits: no message is
// fetched or marked. 0 with *result "TLS, logged in, N messages", or -1
// with *result saying which step failed and why (each step logs as in a
// collection).
int pop3_try(clog_info *log, cpop3 *pop3, const run_config *config, std::string *result);

int pop3_collect(clog_info *log, linkedlist *pop3_list, const run_config *config,
                 pop3_ledger *ledger);

// A new, empty ledger; null when memory is exhausted. Release with
// pop3_ledger_destroy.
[[nodiscard]] pop3_ledger *pop3_ledger_new();

// Waits for the next stored message pop3_collect hands over and sets *path
// to it. False once the collection has ended and every message was taken.
bool pop3_ledger_next(pop3_ledger *ledger, std::string *path);

// Records the outcome of delivering the stored message `path` (the status
// deliver_message returned) in its mailbox's state: delivered or kept.
// Paths the ledger does not know are ignored.
void pop3_ledger_delivered(clog_info *log, pop3_ledger *ledger, const char *path, int status);

// The mailbox the stored message `path` was collected from, as an address:
// the mailbox's user when it holds an "@", else user@host. Null for a path
// the ledger does not know. Valid until pop3_ledger_destroy.
const char *pop3_ledger_mailbox(const pop3_ledger *ledger, const char *path);

// Rewrites every state of the ledger whole. 0, or -1 when a state could not
// be written (logged ERROR). Accepts null.
int pop3_ledger_write(clog_info *log, pop3_ledger *ledger);

// Releases the ledger and sets *p to null; null p or *p is accepted.
void pop3_ledger_destroy(pop3_ledger **p);
using pop3_ledger_owner = torvane::owned<pop3_ledger, pop3_ledger_destroy>;

// --- removals (removal_deferred.cpp) -------------------------------------------
//
// Between removals_deferred_begin and removals_deferred_end (a run that
// delivers many messages), removal_deferred removes a stored copy's name at
// once and leaves the freeing of its storage to a thread of its own;
// otherwise, and on Windows, it is cfile_unlink. Its result and errno are
// those of the removal of the name.
void removals_deferred_begin();
bool removals_deferred_active();
int removal_deferred(const char *path);
// Waits until every file removed meanwhile is freed; the thread ends.
void removals_deferred_end();

// --- HTTP library (curl_binding.cpp) -------------------------------------------

// Loads the HTTP library (config->libcurl_path, then "./libcurl.so.2") and
// binds its entry points, logging each. Returns 0, or -1 (logged) when the
// library cannot be loaded or an entry point is missing; nothing stays bound.
int http_library_bind(clog_info *log, const run_config *config);

// Starts the bound library (global init, one transfer handle) and logs its
// version lines. Returns the transfer handle, or null (logged). Runs that
// post hold an http_poster (http_poster.h), which starts the library so.
CURL *http_library_start(clog_info *log);

// Cleans up the transfer handle and the library (each only if bound), closes
// the library, clears every binding and sets *curl to null. Accepts a null
// curl or *curl.
void http_library_destroy(CURL **curl);

// The library bound and started on a thread of its own while a piped
// message is stored (http_ahead.cpp): http_ahead_start begins it (null when
// no thread or memory could be had); http_ahead_take waits for it, writes
// the lines the binding logged to `log` as if it had run there and then, and
// returns what http_library_bind and http_poster_new made of it (null,
// logged, when they failed); with a null *ahead it binds there and then.
// http_ahead_destroy releases a binding nobody took, without a line.
struct http_ahead;
[[nodiscard]] http_ahead *http_ahead_start(const run_config *config);
[[nodiscard]] http_poster *http_ahead_take(clog_info *log, const run_config *config,
                                           http_ahead **ahead);
void http_ahead_destroy(http_ahead **ahead);

// --- one message (deliver_message.cpp, document_complete.cpp) ----------------

// Adds parser_version and torvmail (with `message_path`) under the message
// document `email` and decodes its first subject in place. With `utf8` set,
// the subject's words are converted to UTF-8 from their charsets and every
// text of the document is made well-formed UTF-8 (cmime_document_utf8).
// Returns 0, or -1 when the document could not be completed.
int document_complete(clog_info *log, xml_node *email, const char *message_path, int utf8 = 0);

// The completed document `email` as JSON text (document_json.cpp says how
// elements become members; every string is well-formed UTF-8), ending in a
// line feed. Null when memory ran out. The caller releases the result with
// cstring_destroy. Logs nothing.
[[nodiscard]] cstring *document_json(const xml_node *email);

// One WARN line when the parse cut or left out header fields at its limits
// (found as cmime_message_parse filled it), naming the first such field and
// the message at `message_path`; nothing otherwise.
void header_cuts_log(clog_info *log, const cmime_outcome &found, const char *message_path);

// What became of one message.
struct delivery_outcome {
  int status;           // 0 delivered, 70 not parsed or not delivered
  bool may_pass;        // not delivered for a reason that may pass (a failed
                        // transfer, HTTP 5xx, 408 or 429, a stop signal)
  bool stored_removed;  // the stored copy was removed (delivered, or superclean)
};

// What the intake knows of a message beyond its stored file, for the fields
// the `envelope` and `idempotency` settings (and signed entries) post. Any
// member may be null: the field is then left out (envelope) or the digest
// is taken from the stored file (sha256_hex).
struct message_origin {
  const char *envelope_from;  // the MTA's SENDER ("" for a bounce), pipe mode only
  const char *envelope_to;    // the MTA's RECIPIENT, or the POP3 mailbox
  const char *sha256_hex;     // SHA-256 of the stored file, taken while it was stored
};

// Whether the posts of this run need the stored message's SHA-256: the
// `idempotency` setting, or a delivery entry with a `secret`.
bool message_digest_wanted(clog_info *log, const run_config *config, xml_node *root);

// The SHA-256 of the file at `path` as hex into out[CDIGEST_SHA256_HEX_SIZE].
// Returns 0, or -1 (logged ERROR) when the file cannot be read.
int message_digest_file(clog_info *log, const char *path, char *out);

// The value of an envelope variable as it may be posted: `value` itself, or
// null when it is missing, or when it holds a control byte (logged WARN with
// the variable's name, since it is not a value an MTA sets).
const char *envelope_value(clog_info *log, const char *name, const char *value);

// Parses the stored message at `message_path`, completes its document (the
// part files are listed and the document serialised once), posts it to every
// `key` entry of the configuration below `root`, judges the replies and
// cleans up: the part files always, the stored copy when delivered or with
// superclean. Fills `mark` (begun by the caller) with the Message-ID and one
// entry per delivery entry.
// `origin` (may be null) carries what the receiver extras post. With
// `ahead`, the document is the one that parse made while the message was
// stored, instead of a parse of its own.
delivery_outcome deliver_message(clog_info *log, const run_config *config, xml_node *root,
                                 http_poster *poster, const char *message_path, message_mark *mark,
                                 const message_origin *origin = nullptr,
                                 parse_ahead *ahead = nullptr);

// One recipient of a message handed in over LMTP: its address and MARK
// line (begun by the caller) in, what became of its posts out.
struct recipient_delivery {
  const char *address;       // the RCPT TO address, posted as envelope_to with `envelope` on
  message_mark *mark;        // one line per recipient
  delivery_outcome outcome;  // stored_removed is never set: the caller settles the copy
  std::string reason;        // why not delivered: the first verdict that was not "accepted"
};

// Parses the stored message at `message_path` once and posts it to every
// `key` entry once per recipient of `each` (count of them), with
// `origin`'s envelope sender and digest; the part files are removed, the
// stored copy is left to the caller.
void deliver_recipients(clog_info *log, const run_config *config, xml_node *root,
                        http_poster *poster, const char *message_path, const message_origin *origin,
                        recipient_delivery *each, size_t count);

// Posts a collected message's stored copy `path` (from `mailbox`, an
// address, posted as the envelope recipient with `envelope` on; may be
// null) with its MARK line: `settle` gets the outcome (status 70 when
// `poster` is null: nothing was posted) and returns whether the stored copy
// is gone, which the line's ending says ("removed" or "kept"). Posts of
// collections running at once go one at a time.
delivery_outcome collected_post(clog_info *log, const run_config *config, xml_node *root,
                                http_poster *poster, const char *path, const char *mailbox,
                                const std::function<bool(const delivery_outcome &)> &settle);
