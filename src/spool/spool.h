// spool.h - the temporary directory and every name torvane makes in it.
//
// A spool is the configured tmp_dir: stored copies of messages
// (torvmail_XXXXXX), part files (torvmime_XXXXXX), kept records beside kept
// copies (torvkept_XXXXXX), cached access tokens (torvane-oauth2-*.token),
// the states of mailboxes and folders (torvane-pop3-*.state, torvane-imap-*.state). Paths in it are
// the directory's text followed by a name; "" stands for the current directory. The module logs
// only in spool_open and spool_check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/raii.h"

struct clog_info;
struct cfile;
struct cdigest;
struct cfile_pipe_state;
struct cstring;

struct spool {
  cstring *dir;  // the directory with its separator; "": the current one
};

// The kinds of file named in a spool, each with a prefix of its own.
enum class spool_kind {
  copy,   // a stored message
  part,   // a decoded part of one message
  record  // the kept record beside a kept copy
};

// The characters mkstemp puts after a prefix.
inline constexpr size_t SPOOL_UNIQUE_LENGTH = 6;

// New spool for the tmp_dir setting `dir`: null means there was no setting
// (logged WARN, the current directory), "" the current directory; a separator
// is added when it lacks one (logged WARN). Null when memory is exhausted.
// Released by spool_destroy.
[[nodiscard]] spool *spool_open(clog_info *log, const char *dir);

// Releases *s and sets it to null. Accepts a null *s.
void spool_destroy(spool **s);

using spool_owner = torvane::owned<spool, spool_destroy>;

// Checks the directory as ssh's StrictModes checks a home: owned by the
// running user (or root), not writable by group or others unless sticky; a
// symbolic link is followed and its target checked. A missing directory or
// one that is no directory passes (making the first file there fails later
// with its own lines). 0, or -1 (logged ERROR). Windows checks nothing.
int spool_check(clog_info *log, const spool *s);

// The directory itself, for listing it: without its separator ("/" stays),
// "." for the current one.
std::string spool_directory(const spool *s);

// The path of `name` in the spool.
std::string spool_path(const spool *s, const char *name);

// The path of the cached access token of `mailbox` (user@host:port):
// torvane-oauth2-<mailbox>.token, every byte of the mailbox but letters,
// digits and ".-_@+" written as %XX.
std::string spool_token_path(const spool *s, const std::string &mailbox);

// The name part of `path`: after its last '/' (or '\\' on Windows, where
// both separate; on other systems a backslash is a file-name byte).
const char *spool_base_name(const char *path);

// The prefix of the names of `kind` ("torvmail_", "torvmime_", "torvkept_").
const char *spool_prefix(spool_kind kind);

// The name template of `kind`: the spool's path of its prefix and "XXXXXX".
std::string spool_template(const spool *s, spool_kind kind);

// Whether `name` (without directory) has the shape of the names of `kind`:
// its prefix and six letters or digits.
bool spool_name_is(const char *name, spool_kind kind);

// The path of the kept record beside the stored copy at `stored_path`: the
// copy's directory, the record prefix and the copy's six characters.
std::string spool_record_path(const char *stored_path);

// ---- the states of mailboxes and folders ---------------------------------------

// The kinds of state file: a POP3 mailbox's, an IMAP folder's.
enum class spool_state { pop3, imap };

// What ends a state file's name, and what follows its stem in a temporary's.
inline constexpr char SPOOL_STATE_SUFFIX[] = ".state";
inline constexpr char SPOOL_STATE_TEMPORARY[] = ".state.new-";

// The prefix of the state files of `kind` ("torvane-pop3-", "torvane-imap-").
const char *spool_state_prefix(spool_state kind);

// The name of the state of user@host:port (with `folder` for imap):
// prefix, host, "-", port, "-", user[, "-", folder], ".state"; in each text
// every byte but letters, digits and ".-_@+" as %XX.
std::string spool_state_name(spool_state kind, const char *host, uint16_t port, const char *user,
                             const char *folder = nullptr);

// The spool's path of that state.
std::string spool_state_path(const spool *s, spool_state kind, const char *host, uint16_t port,
                             const char *user, const char *folder = nullptr);

// Whether `name` (without directory) is a state file of `kind`.
bool spool_state_is(const char *name, spool_state kind);

// The template (for cfile_mkstemp) of a temporary beside the state at
// `state_path`: the path without ".state", then ".state.new-XXXXXX".
std::string spool_state_template(const std::string &state_path);

// Whether `name` (without directory) is a temporary of a state of `kind`
// made from that template, or one at the fixed name <stem>.state.new that
// early runs used; with `state_name`, one from the template of that state.
bool spool_state_temporary_is(const char *name, spool_state kind, const char *state_name = nullptr);

// ---- kept copies ---------------------------------------------------------------
//
// A stored copy (torvmail_XXXXXX) that a run ends with kept has a kept record
// beside it (torvkept_XXXXXX, the same six characters): written atomically
// when the run ends, removed when the copy is delivered. A copy without one
// is in the hands of a running torvane, or was left by a run that ended
// without finishing (a kill). torvane-requeue re-imports the recorded ones.
struct spool_record {
  std::string origin;        // "pipe", or "pop3 " and the mailbox's address
  int64_t first_kept = 0;    // when the copy was first kept (Unix seconds)
  int64_t last_attempt = 0;  // when its last delivery failed (Unix seconds)
  int32_t attempts = 0;      // deliveries tried so far
  bool has_sender = false;   // the pipe run had SENDER ("" is the null sender)
  std::string sender;
  bool has_recipient = false;  // RECIPIENT of the pipe run, or the mailbox
  std::string recipient;
};

// Writes the kept record of `stored_path` whole or not at all (a new file
// under a temporary name, synced, renamed over the old one, the directory
// synced). 0, or -1 (logged ERROR with the copy's path; no record changed).
int spool_record_write(clog_info *log, const char *stored_path, const spool_record *record);

// Reads the kept record of `stored_path` into *record: 1 read, 0 there is
// none, -1 (logged ERROR) when it is damaged, unreadable, or not a plain
// file of the running user with one link (it is never followed as a link).
int spool_record_read(clog_info *log, const char *stored_path, spool_record *record);

// One more failed delivery of the copy at `stored_path`: the record is
// written from `fresh` (origin and envelope) with one attempt more than the
// record already there, which also keeps its first_kept; a new record
// starts at one attempt, first kept now. 0, or -1 (logged).
int spool_record_keep(clog_info *log, const char *stored_path, const spool_record &fresh);

// Removes the kept record of `stored_path`; none there is not an error. 0,
// or -1 (logged WARN).
int spool_record_remove(clog_info *log, const char *stored_path);

// Takes the collection lock of the spool (its torvane.lock, beside the
// stored messages; held while *fd is open, at most until the process ends).
// 0 with *fd the lock's descriptor; 0 with *fd -1 when another run holds it
// (logged WARN "another collection run holds the lock"); -1 (logged ERROR)
// when the lock file cannot be opened, or is not a regular file.
int spool_lock_take(clog_info *log, const spool *s, int *fd);

// Makes a new file of `kind` with a unique name (mode 0600, created
// exclusively: never an existing file or a link). Null (errno set) when it
// could not be made, or for a null spool.
[[nodiscard]] cfile *spool_file_new(const spool *s, spool_kind kind);

// ---- the part files of one message -------------------------------------------

// One part file: its path and the group it belongs to (the body it holds a
// piece of; any pointer the maker chooses, compared only).
struct spool_part {
  std::string path;
  const void *group;
};

// The part files a parse made, in the order a receiver takes them: the
// pieces of one body in turn, each body's after those of the bodies it
// follows (see spool_parts_add).
struct spool_parts {
  std::vector<spool_part> files;
};

// New, empty list; null when memory is exhausted. Released by
// spool_parts_destroy.
[[nodiscard]] spool_parts *spool_parts_new();

// Releases *p (not the files) and sets it to null. Accepts a null *p.
void spool_parts_destroy(spool_parts **p);

using spool_parts_owner = torvane::owned<spool_parts, spool_parts_destroy>;

// Lists the part file `path` of `group`: right after the group's last one
// when `more` (a further piece of a body begun earlier), else at the end.
// 0, or -1 when memory is exhausted (nothing listed).
int spool_parts_add(spool_parts *p, const char *path, const void *group, bool more);

// Removes every listed file from disk and empties the list; a file already
// gone is not reported, any other failure is logged WARN ("DL: Could not
// delete the part file PATH (reason)"). Large lists are removed by several
// threads at once. With `copy`, that file (the message's stored copy) is
// removed at the same time: 0 when it is gone (or was), -1 with errno set
// when it could not be removed; 0 without one. Accepts a null p.
int spool_parts_remove(clog_info *log, spool_parts *p, const char *copy = nullptr);

// Removes part files in the spool older than a day: no run can still be
// using them. One WARN line with their count when there were any. Returns
// the count. The Windows build sweeps nothing.
int spool_parts_sweep(clog_info *log, const spool *s);

// ---- writing part files behind the parse -------------------------------------
//
// A thread of its own writes a parse's part files while the parse goes on. A
// record given to a writer (spool_behind_set) hands every full write buffer,
// and at cfile_close its last bytes and the close itself, to that writer
// instead of writing them: cfile_close then answers 0 at once, and a write or
// close that fails later shows only in spool_behind_destroy. Every other
// operation that writes out the record's buffer first waits for the writer.
// One buffer is written while the next one fills. A file given to a writer
// may still be open in it after its close: wait for the writer
// (spool_behind_wait) before removing it.
struct spool_behind;

// New writer with its thread, or null (no memory, no thread).
[[nodiscard]] spool_behind *spool_behind_new();

// Turns the record's write buffer on (cfile_setbuffered) and, with a writer
// w, makes the record hand its writes to w. 0; -1 for a null handle address
// or when the buffer could not be made (the record then writes unbuffered,
// by itself).
int spool_behind_set(cfile **f, spool_behind *w);

// Waits until w has written and closed everything handed to it (accepts
// null).
void spool_behind_wait(spool_behind *w);

// Waits for every job, ends the thread, releases *w and sets it to null
// (accepts a null w or *w). Returns 0, or -1 with errno set to the reason of
// the first write or close that failed.
int spool_behind_destroy(spool_behind **w);

using spool_behind_owner = torvane::owned<spool_behind, spool_behind_destroy>;

// ---- reading a stored copy while it is written ---------------------------------
//
// The record writing a file publishes how far it has come to a growth record
// (spool_grow), and a second record open on the same file, on another thread,
// follows it (spool_follow): each of its reads waits until the writer has
// written all the bytes it asks for, or has ended. The line readers take a
// short fill for the end of the file, so a read of a follower is never short
// while more may come. Only these reads and writes synchronise; nothing else
// of a record is shared.
struct spool_growth;

// New growth record (nothing written, not ended), or null when memory is
// exhausted.
[[nodiscard]] spool_growth *spool_growth_new();

// Releases *g and sets it to null (accepts a null g or *g); no record may
// use it any more.
void spool_growth_destroy(spool_growth **g);

using spool_growth_owner = torvane::owned<spool_growth, spool_growth_destroy>;

// The writer publishes every write that reaches its descriptor to g,
// starting with what it has written so far. 0, or -1 (null argument, no
// memory).
int spool_grow(cfile **writer, spool_growth *g);

// The reader's reads wait for g's writer (see above). 0, or -1.
int spool_follow(cfile **reader, spool_growth *g);

// The writer is done, whether it stored everything or not: followers read
// on to the end of the file and no longer wait. Accepts null.
void spool_growth_end(spool_growth *g);

// Stores src in dest as cfile_pipe(dest, src, 1, digest, state) does (the
// same bytes, state, result and failure texts), but with the writes to dest
// done by a thread of its own while the next chunks are read and converted,
// so that a large message takes about the time of the reads or of the
// writes, not of both. dest's hooks (spool_grow) run on that thread while
// the copy goes on. Without a thread or memory for it, it is cfile_pipe.
// With `shown`, the growth record dest publishes to (spool_grow), the chunks
// read are shown to its followers from memory until their slot is reused:
// a follower copies them from there instead of reading the file.
int64_t spool_pipe(cfile **dest, cfile **src, cdigest *digest, cfile_pipe_state *state,
                   spool_growth *shown = nullptr);
