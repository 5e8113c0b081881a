// cimap_internal.h - what the IMAP client's own files share (private to src/net).
#pragma once

#include <cstdint>
#include <string>

#include "net/cimap.h"
#include "support/clog.h"

// Bytes of the text kept of a status response (for the log and `failure`).
inline constexpr int CIMAP_TEXT_SIZE = 200;
// Deepest nesting of parenthesised lists read.
inline constexpr int CIMAP_MAX_DEPTH = 32;
// Longest tag, atom or small string read into a buffer of the parser.
inline constexpr int CIMAP_ATOM_SIZE = 1024;
// A body past max_size is read and dropped up to this many bytes beyond it;
// a larger one loses the session.
inline constexpr int64_t CIMAP_DROP_LIMIT = 64 * 1024 * 1024;

// Status of a status response (tagged, or untagged OK/NO/BAD/BYE/PREAUTH).
enum cimap_status {
  CIMAP_OK = 0,
  CIMAP_NO = 1,
  CIMAP_BAD = 2,
  CIMAP_BYE = 3,
  CIMAP_PREAUTH = 4,
  CIMAP_DATA = 5,  // an untagged data response (EXISTS, FETCH, SEARCH, CAPABILITY ...)
};

// What kind of response cimap_response_read took.
enum cimap_reply_kind {
  CIMAP_REPLY_TAGGED = 0,
  CIMAP_REPLY_UNTAGGED = 1,
  CIMAP_REPLY_CONTINUATION = 2,
};

// One response, as far as a caller looks at it.
struct cimap_reply {
  int kind;                    // a cimap_reply_kind
  int status;                  // a cimap_status (CIMAP_DATA for data responses)
  char tag[CIMAP_ATOM_SIZE];   // tag of a tagged response
  char code[32];               // name of its response code ("TRYCREATE"), upper case, or ""
  char text[CIMAP_TEXT_SIZE];  // its human-readable text, printable, cut to fit
};

// One message of the FETCH being waited for (cimap_uid_fetch_batch).
struct cimap_fetch_target {
  uint32_t uid;       // the UID asked for
  cfile **file;       // where its body goes; null: nowhere (the fuzz target)
  int64_t size;       // bytes of the body received (or announced, when too large)
  int64_t full_size;  // the RFC822.SIZE the server gave for `uid`, or 0
  int stored;         // 1 once a body for `uid` was written whole
  int too_large;      // 1 when its body was larger than max_size and dropped
  int write_failed;   // 1 when the file refused a write
  int misplaced;      // 1 when its body came before its UID in a batch and was dropped
};

// The FETCH being waited for: its targets, ascending by UID.
struct cimap_fetch_table {
  cimap_fetch_target *targets;
  size_t count;
  int64_t max_size;  // 0: no limit
};

// Receives more bytes into the session's buffer (moving what is held to its
// front first). The bytes received (1 or more); -1 when the server closed
// or a read failed or timed out (`failure` says why; the session is
// abandoned).
int cimap_fill(clog_info *log, cimap *imap);

// Sets `failure` (printf format), control bytes shown as '?', cut to fit.
void cimap_fail(cimap *imap, const char *format, ...) CLOG_PRINTF_FORMAT(2, 3);

// Takes the socket's reason for its last failure into `failure` (or
// `otherwise` when it gave none).
void cimap_fail_socket(cimap *imap, const char *otherwise);

// A protocol error: logs ERROR "<what>(): protocol error: <why>", sets
// `failure` and abandons the session. Returns -1.
int cimap_protocol_error(clog_info *log, cimap *imap, const char *what, const char *why);

// Shuts the connection down and sets `lost` (logged ERROR once). Accepts
// a null session.
void cimap_abandon(clog_info *log, cimap *imap);

// Sends `size` bytes; -1 (the session lost) when it was lost already or
// not every byte went out.
int cimap_send(clog_info *log, cimap *imap, const char *bytes, int size);

// The response lexer. Each reads from the session's buffer, filling it as
// needed, counts what it takes against line_limit and loses the session on
// anything that breaks the grammar (-1; `failure` says why).

// The next byte without taking it (0-255), or -1.
int cimap_peek(clog_info *log, cimap *imap);
// Takes the byte cimap_peek has just shown, counting it against line_limit. 0, or -1.
int cimap_take(clog_info *log, cimap *imap);
// Takes exactly `c`, or -1.
int cimap_expect(clog_info *log, cimap *imap, char c);
// Takes CR LF, or -1.
int cimap_eol(clog_info *log, cimap *imap);
// Takes one or more atom characters into `out` (NUL-terminated); a '['
// takes everything to its ']' along (BODY[HEADER.FIELDS (A B)]), then an
// optional "<n>". Returns its length (1 or more), or -1 (none there, or
// longer than size - 1).
int cimap_atom(clog_info *log, cimap *imap, char *out, int size);
// Takes a decimal number of at most `max`. 0, or -1.
int cimap_number(clog_info *log, cimap *imap, uint64_t max, uint64_t *value);
// Takes a string (quoted, literal, or for astrings an atom) or NIL into `out`
// (`size` bytes, NUL-terminated; NUL bytes as spaces); *nil tells NIL. The
// length, or -1 (also for a string longer than size - 1).
int cimap_string(clog_info *log, cimap *imap, char *out, int size, bool *nil);
// Takes the "{n}" or "{n+}" CR LF that opens a literal; *length gets n. 0, or -1.
int cimap_literal_open(clog_info *log, cimap *imap, uint64_t *length);
// Passes over `length` literal bytes, handing each run to `take` (may be
// null) with `context`. 0, or -1 (lost, or `take` answered -1).
int cimap_literal_take(clog_info *log, cimap *imap, uint64_t length,
                       int (*take)(void *context, const char *bytes, int count), void *context);
// Passes over one value of any kind (atom, number, string, literal, NIL, a
// list nested at most CIMAP_MAX_DEPTH deep). 0, or -1.
int cimap_skip_value(clog_info *log, cimap *imap, int depth);
// Passes over the rest of the line (values separated by spaces) and its CR LF.
int cimap_skip_line(clog_info *log, cimap *imap);
// Takes the rest of the line into `text` (CIMAP_TEXT_SIZE bytes, printable,
// cut to fit) and its CR LF. 0, or -1 (a bare LF or NUL is a protocol error).
int cimap_text_line(clog_info *log, cimap *imap, char *text);
// Takes resp-text: an optional "[code ...]" (the codes the client uses are
// applied to the session) and the text to the line end, CR LF included.
int cimap_resp_text(clog_info *log, cimap *imap, cimap_reply *reply);
// Takes the capability atoms after "CAPABILITY" up to the line end or "]"
// (not taken) and sets the cap_* and auth_* fields from them.
int cimap_capabilities(clog_info *log, cimap *imap);
// Takes the "(...)" of a FETCH response of message `number` and its CR LF;
// a BODY[] for a UID of `fetch` goes to its target.
int cimap_fetch_data(clog_info *log, cimap *imap, uint32_t number);
// Takes the UIDs after "SEARCH" and the CR LF into `search` (when set).
int cimap_search_data(clog_info *log, cimap *imap);

// Reads one whole response into `reply`, applying untagged data to the
// session (capabilities, EXISTS, UIDVALIDITY ..., FETCH, SEARCH). 0, or -1
// when the session was lost.
int cimap_response_read(clog_info *log, cimap *imap, cimap_reply *reply);

// Sends "<tag> <command>\r\n" with the next tag and reads responses to its
// tagged reply. `command` may hold literals: each "{n}\r\n" in it (the
// position after it listed in `literal_ends`) waits for the server's "+"
// before the rest goes. An untagged BYE (before LOGOUT), a continuation not
// asked for, a tag out of order lose the session. CIMAP_OK, CIMAP_NO or
// CIMAP_BAD (`failure` holds the reply's text for NO and BAD), or -1 when
// lost. `what` names the operation in log lines; `reply` (may be null)
// gets the tagged reply.
int cimap_command(clog_info *log, cimap *imap, const char *what, const std::string &command,
                  cimap_reply *reply, const size_t *literal_ends = nullptr, int literals = 0);

// Sends "<tag> <command>\r\n" with the next tag, copied into `tag`.
int cimap_command_send(clog_info *log, cimap *imap, const std::string &command, char *tag,
                       int size);

// Reads responses until the tagged reply with `tag`. Results as cimap_command;
// a continuation is answered -1 unless `continuation` is set (then it is
// returned as CIMAP_DATA, `reply` holding its text).
int cimap_await(clog_info *log, cimap *imap, const char *what, const char *tag, cimap_reply *reply,
                bool continuation = false);

// Appends `text` as an IMAP string: quoted (with \" and \\ escaped) when it
// is 7-bit, else as a literal ("{n}\r\n" and the bytes; the position after
// the CR LF goes to literal_ends[*literals]). -1 for a text holding CR, LF
// or NUL, or more literals than `max_literals`.
int cimap_append_string(std::string *command, const char *text, bool literal_plus,
                        size_t *literal_ends, int *literals, int max_literals);

// `uids` (ascending) as an IMAP sequence set of UIDs, runs as ranges:
// "3:5,9". Empty for none.
std::string cimap_uid_set(const std::vector<uint32_t> &uids);

// Wipes a command that held a secret.
void cimap_wipe(std::string *command);

// 1 when `text` starts with `word` (ASCII case folded) followed by a
// space, "]", CR, LF or its end.
bool cimap_word_is(const char *text, const char *word);
