// driver.h - the phases of one torvane run, as main() calls them.
//
// main() (torvane.cpp) runs the phases once each, in order: command line, log,
// configuration, intake (pipe or POP3), HTTP library binding and start, one
// delivery per stored message, shut-down. This header is the contract between
// those phases; each phase logs its own lines and reports failure by its
// result, and only main() picks the exit status.
#pragma once

#include <cstdint>

struct clog_info;
struct cstring;
struct cfile;
struct linkedlist;
struct xml_node;
typedef void CURL;

// Exit statuses of the run (the sysexits values).
inline constexpr int TORVANE_EX_OK = 0;
inline constexpr int TORVANE_EX_USAGE = 64;
inline constexpr int TORVANE_EX_SOFTWARE = 70;

// The build number shown in the banner and in every message's parser_version.
inline constexpr const char *TORVANE_BUILD = "592";

// The settings of one run, read from the configuration file.
struct run_config {
  cstring *mail_template;     // tmp dir + "torvmail_XXXXXX": stored messages
  cstring *mime_template;     // tmp dir + "torvmime_XXXXXX": part files
  int32_t debug_xml;          // dump each message's XML on standard output
  int32_t debug_curl;         // dump each reply on standard output
  int32_t superclean;         // delete stored messages even when undelivered
  cstring *ssl_cainfo;        // CA file for HTTPS peers, or null
  cstring *ssl_capath;        // CA directory for HTTPS peers, or null
  int32_t ssl_verify;         // peer verification level, -1 when unset
  int32_t max_pop3_messages;  // per-server retrieval limit (unsigned compare)
  int32_t pop3_timeout;       // socket read time-out in seconds
  cstring *libcurl_path;      // HTTP library to load, or null
  int32_t log_level;          // level word of the command line (clog level)
};

// --- configuration (config.cpp) -------------------------------------------

// Reads every setting below the document element `root` into `config` (which
// starts zeroed), with the defaults and log lines of the configuration file
// format. Returns 0, or -1 (logged FATAL) when `root` is missing or not named
// "configuration"; nothing is read then.
int config_read(clog_info *log, xml_node *root, run_config *config);

// Releases the strings `config` owns and zeroes it. Accepts a zeroed config.
void config_release(run_config *config);

// A setting's text read as a decimal integer: leading white space and a
// sign, digits up to the first other character, 0 without digits; clamped to
// the signed 32-bit range.
int32_t config_integer(const char *text);

// Reads the `pop3` entries of the configuration into a list of cpop3 session
// records (last entry last). Returns null when there is no `pop3` element
// (pipe mode); an empty list when there were entries but none was usable.
linkedlist *pop3_sessions_read(clog_info *log, xml_node *root, const run_config *config);

// --- intake -------------------------------------------------------------------

// Copies standard input into a new file named from `mail_template`, turning
// bare LF into CR LF, and returns it open at its start. Ends the process with
// status 70 and its FATAL block when the file cannot be made, when standard
// input is empty, or when not every byte could be stored (disk full, write
// error, read error on standard input); the empty or partial file is removed
// then. A null template returns null.
cfile *save_input(clog_info *log, const char *mail_template);

// Pipe mode, at the end of the run: syncs every stored message of
// `message_list` that is still on disk (a kept copy is then the only one),
// with its directory; removed ones are skipped and never synced. Returns 0,
// or -1 when one could not be synced (logged ERROR with the path).
int keep_stored(clog_info *log, linkedlist *message_list);

// Polls every session of `pop3_list` (last entry first), appending the path of
// each stored message to `message_list` in retrieval order. Consumes and
// frees `pop3_list` and every session in it.
void pop3_collect(clog_info *log, linkedlist *pop3_list, const run_config *config,
                  linkedlist *message_list);

// --- HTTP library (curl_binding.cpp) -------------------------------------------

// Loads the HTTP library (config->libcurl_path, then "./libcurl.so.2") and
// binds its entry points, logging each. Returns 0, or -1 (logged) when the
// library cannot be loaded or an entry point is missing; nothing stays bound.
int http_library_bind(clog_info *log, const run_config *config);

// Starts the bound library (global init, one transfer handle) and logs its
// version lines. Returns the transfer handle, or null (logged).
CURL *http_library_start(clog_info *log);

// Cleans up the transfer handle and the library (each only if bound), closes
// the library and clears every binding. Accepts a null handle.
void http_library_release(CURL *curl);

// --- one message (deliver_message.cpp, document_complete.cpp) ----------------

// Adds parser_version and torvmail (with `message_path`) under the message
// document `email` and decodes its first subject in place. Returns 0, or -1
// when the document could not be completed.
int document_complete(clog_info *log, xml_node *email, const char *message_path);

// Parses the stored message at `message_path`, completes its document, posts
// it to every `key` entry of the configuration below `root`, judges the
// replies and cleans up. Returns the exit status of this message: 0 when
// delivered, 70 when it was not parsed or not delivered.
int deliver_message(clog_info *log, const run_config *config, xml_node *root, CURL *curl,
                    const char *message_path);
