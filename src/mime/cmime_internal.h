// cmime_internal.h - what the MIME parser's own files share (private to
// src/mime). Other modules call the parser through cmime.h only.
//
// Body lines are read in pieces of at most CFILE_LINE_PIECE bytes (or the
// boundary length + 2, if longer); see cmime.h for the limits they serve.
//
// Results: an int that is a status is 0 for success and -1 for failure (the
// body parser and the decoders spell them CMIME_OK and CMIME_FAILED, with the
// further outcomes CMIME_CLOSED and CMIME_SKIPPED); an int that is a count
// is a count; the others return the element or string they made (null for
// failure) or answer yes or no (bool).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "mime/cmime.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "xml/cxml.h"

// Results of the body parser and the decoders.
// Like every helper of the parser that returns int: 0 for success and -1 for
// failure; the two further outcomes of a body are positive.
inline constexpr int CMIME_FAILED = -1;  // a part file could not be made or written
inline constexpr int CMIME_OK = 0;       // body read (to end of file or its end line)
inline constexpr int CMIME_CLOSED = 1;   // multipart ended by its closing delimiter
inline constexpr int CMIME_SKIPPED = 2;  // uuencode: no working buffer, nothing read

// ---- the parse in progress ----------------------------------------------------
//
// cmime_message_parse makes one context for the parse of a message and
// passes it down to every level that reads a header block or makes part
// files or `sub` elements; nothing of a parse is kept anywhere else, so
// parses on different threads never meet.
struct cmime_parse_context {
  clog_info *log;        // handed to the tree operations (which trace); may be null
  const spool *where;    // where the part files are made
  spool_behind *writer;  // writes the part files behind the parse; null: the parse does
  spool_parts *made;     // every part file made so far, in the order they are posted
  int32_t max_parts;     // 0: no limit
  int32_t parts = 0;     // parts admitted so far
  int64_t header_text_left = CMIME_MAX_HEADER_TEXT;  // header text the message may still keep
  int32_t header_blocks = 0;  // header blocks begun so far (the message's own is 1)
  cmime_outcome outcome{};    // filled as the parse goes (all but `cut`)
};

// ---- header blocks ----------------------------------------------------------

// New element named name[0, length) attached as the last child of `parent`.
// Null when it could not be made or attached (exhausted memory), or for a
// null parent: nothing is then left behind, and the caller fails the parse
// (a document must not silently lack an element).
[[nodiscard]] xml_node *cmime_node_add(clog_info *log, xml_node *parent, const char *name,
                                       int length);

// What a part's header block says its body is: the first content-type
// field's type (first match of multipart/, text/plain, text/html, text/,
// message/rfc822, /octet-stream, /ms-tnef in the lower-cased value; other
// for none of them and for a block without the field) ...
enum class cmime_kind : uint8_t {
  multipart,
  text_plain,
  text_html,
  text,
  message,
  octet_stream,
  tnef,
  other,
};

// ... and how it is encoded: the first content-transfer-encoding field
// (first match of base64, 7bit, 8bit, quoted-printable, uuencode; none for
// a block without the field).
enum class cmime_encoding : uint8_t {
  none,
  base64,
  seven_bit,
  eight_bit,
  quoted_printable,
  uuencode,
  other,
};

// One header block as cmime_header_parse read it. The element pointers
// point into `element` (null when the block has no such parameter).
struct cmime_headers {
  xml_node *element = nullptr;  // the detached `headers` element; null: failure
  cmime_kind kind = cmime_kind::other;
  cmime_encoding encoding = cmime_encoding::none;
  xml_node *boundary = nullptr;   // content-type's `boundary` parameter
  xml_node *type_name = nullptr;  // content-type's `name` parameter
  xml_node *filename = nullptr;   // content-disposition's `filename` parameter
};

// Reads one header block from the current reading position, taking every
// line it looks at (the empty or ending line included), into a detached
// `headers` element with its `case` attributes (the kind's and encoding's
// letters, written for the receiver only) and parameter children. The
// element is null only for a null file address or exhausted memory (also
// when an element of the block could not be made or attached: the caller
// gives up the message or part). The message's header text and the fields
// cut at the limits are counted in ctx; a null ctx (a block read on its
// own) sets no limit on the message's header text.
[[nodiscard]] cmime_headers cmime_header_parse(cmime_parse_context *ctx, cfile **file);

// Handles one header line (lower-casing the field name in `line` itself):
// adds a field element under `headers` or appends a folded line to `target`.
// `*fields` counts the field elements of the block: start it at 0 and pass
// it with every line of the block. Returns the continuation target for the
// next line, or null when this line ends the block (also for a null
// headers, line or fields). A field line past the CMIME_MAX_HEADER_FIELDS
// cap returns a target that only takes the field's folded lines away; pass
// it back like any other, never use it otherwise. Returns
// CMIME_HEADER_FAILED when the field's element could not be made (exhausted
// memory): the block cannot be kept whole.
xml_node *cmime_parse_822(cmime_parse_context *ctx, xml_node *headers, cstring *line,
                          xml_node *target, uint32_t *fields);

// The failure result of cmime_parse_822; an address only, never used as an
// element.
extern xml_node *const CMIME_HEADER_FAILED;

// Whether c is white space in a header value: space, tab, LF, VT, FF or CR
// (the bytes isspace takes in the C locale, whatever locale is set).
inline bool cmime_is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Finds the parameter `word` in `lowered` (the lower-cased copy of element's
// text) and, when present, adds a child `word` holding the value taken from
// element's own text (case kept), handed out through `made` when given
// (null there otherwise). Returns 0 (also when there is no such parameter),
// or -1 when the child could not be made or attached.
[[nodiscard]] int cmime_header_parse_ct(const cstring *lowered, xml_node *element, const char *word,
                                        xml_node **made = nullptr);

// ---- bodies -----------------------------------------------------------------

// A node whose body is to be parsed, right after its header block.
struct cmime_part {
  xml_node *node;             // `email`, or a multipart's `sub`; its `headers` attached
  cmime_headers headers;      // what that block says
  xml_node *parent_boundary;  // a sub's `parent-boundary` element; null for the message
  int depth;                  // nesting level: 0 for the message, parent's + 1 for a sub
};

// Parses the body of part->node: multipart (split into `sub` parts,
// recursively, at most CMIME_MAX_DEPTH levels deep; one without a boundary
// is a leaf), TNEF, or a leaf stored through a decoder (see above for
// uuencode). Returns CMIME_OK (end of file, or the parent's delimiter line
// reached and left unread), CMIME_CLOSED (this multipart's closing
// delimiter taken) or CMIME_FAILED.
int cmime_body_parse(cmime_parse_context *ctx, cfile **file, const cmime_part *part);

// The leaf decoders share one reading loop: up to the first line starting
// with "--" and the text of `boundary` (not taken), or to end of file; with
// no boundary and a part node, uuencoded files met in the body are diverted
// to cmime_parse_uu under `node`. They write to *out, and before writing k
// bytes go on in a new part file (closing *out, storing the new record
// through `out`, listing it under `file_element`) when out's offset + k
// exceeds CMIME_PART_LIMIT. They leave *out open for the caller. Each returns
// CMIME_OK or CMIME_FAILED (part file not made or not written).

// The shared reading loop itself: hands every line of the body that is not
// the boundary line or a diverted uuencoded file to `handler` (which
// processes the whole line through the reader and returns CMIME_OK or
// CMIME_FAILED), then takes it. Returns CMIME_OK or CMIME_FAILED.
//
// With `run` given, the whole lines the read buffer holds are first offered
// to it in one piece (from cfile_line_run), along with the first byte
// `stop` of the lines it must leave to the line handler (-1: none), those
// that may end the body or start a uuencoded file. It returns how many of
// the bytes it took (through a line end; 0 hands the next line to the line
// handler), or -1 when it failed (CMIME_FAILED). It must leave the same
// bytes in the same part files as the line handler would.
using cmime_line_handler = int (*)(void *state, cfile **file, cfile_line *line);
using cmime_run_handler = int64_t (*)(void *state, const char *data, int64_t length, int stop);

// The first bytes of a run of whole lines (data, length) a decoder whose
// output is no longer than its input may take at once: up to the first line
// starting with `stop` (-1: none) and no further than the last line end
// within `room` bytes (the part file's room). 0 when the first line must
// go line by line.
int64_t cmime_run_cut(const char *data, int64_t length, int stop, int64_t room);
int cmime_read_body(cmime_parse_context *ctx, cfile **file, xml_node *node, xml_node *boundary,
                    cmime_line_handler handler, void *state, cmime_run_handler run = nullptr);

// The delimiter text of a `boundary` element: its text, the empty string
// for an element without text (boundary=""), null for a null element. The
// result is owned by the element (or static); never change it.
const cstring *cmime_boundary_text(const xml_node *boundary);

// When the current line is a uuencode begin line whole in its first piece,
// takes it and decodes the file behind it with cmime_parse_uu under `node`
// (up to `boundary`'s delimiter line, if given). Returns CMIME_SKIPPED (not
// a begin line, nothing taken), CMIME_FAILED, or CMIME_OK (also when
// cmime_parse_uu had no working buffer: the begin line is taken).
int cmime_read_uu(cmime_parse_context *ctx, cfile **file, xml_node *node, xml_node *boundary,
                  cfile_line *line);

// Copies the body's lines unchanged, CR LF included.
int cmime_parse_text(cmime_parse_context *ctx, cfile **file, cfile **out, xml_node *node,
                     xml_node *file_element, xml_node *boundary);

// Decodes a quoted-printable body line by line (soft breaks removed, =XX
// escapes decoded, malformed escapes kept).
// Prints "cmime_parse_qptext()::malloc" and returns CMIME_FAILED when its
// work buffer cannot be allocated.
int cmime_parse_qptext(cmime_parse_context *ctx, cfile **file, cfile **out, xml_node *node,
                       xml_node *file_element, xml_node *boundary);

// Decodes a base64 body; groups run on across lines, "=" ends a line's
// decoding. Continuation files only when `may_continue` is non-zero (the
// TNEF stream file is written whole). Prints "cmime_parse_b64()::malloc"
// and returns CMIME_FAILED, reading nothing, when its work buffer cannot
// be allocated.
int cmime_parse_b64(cmime_parse_context *ctx, cfile **file, cfile **out, xml_node *node,
                    xml_node *file_element, xml_node *boundary, int may_continue);

// RFC 2045 base64 alphabet to digit values; every other byte, "=" included,
// is -1.
inline constexpr std::array<signed char, 256> cmime_b64_values = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int v = 0; v < 64; ++v)
    t[static_cast<unsigned char>(alphabet[v])] = static_cast<signed char>(v);
  return t;
}();

// Decodes whole groups of four base64 digits from *in (up to end) into *out
// (up to out_end, never past it; bytes past the advanced *out may be
// changed), advancing both: stops before the first group holding a byte
// outside the alphabet, or when input or room for a group runs out. Uses
// the CPU's vector instructions where it has them.
void cmime_b64_groups(const unsigned char **in, const unsigned char *end, unsigned char **out,
                      const unsigned char *out_end);
// Like cmime_b64_groups, and a CR LF that input follows which does not
// start with `stop` is skipped, between two groups or inside one (the run
// decoder's line ends): the digits around it decode as one stream.
void cmime_b64_lines(const unsigned char **in, const unsigned char *end, unsigned char **out,
                     const unsigned char *out_end, int stop);
// The vector instructions these two may use: 2 SSSE3, and AVX2 for lines
// of one layout; 1 SSSE3; 0 none. The most the CPU has
// (cmime_b64_vectors_of_cpu, found at start) unless a test lowers it to
// compare the decoders.
extern const int cmime_b64_vectors_of_cpu;
extern int cmime_b64_vectors;

// Whether the body decoders that can (base64, and the copy of other bodies)
// take the whole lines of each buffer fill at once (true, the default) or
// each line on its own; the bytes written are the same either way (tests
// compare the two).
extern bool cmime_body_runs;

// Decodes at most `length` bytes of base64 text in place (stopping at a NUL;
// every non-alphabet byte, "=" included, is skipped). Returns the number of
// complete bytes now at the start of `text`; 0 for null text or length <= 0.
int cmime_parse_b64_string(char *text, int length);

// ---- uuencode ---------------------------------------------------------------

// Recognises a begin line ("begin", a space, a mode 1..777, a space, a
// name up to the CR); returns the name as a new cstring (caller frees), or
// null when the line is not one. The line is not changed.
[[nodiscard]] cstring *cmime_parse_uu_begin(const cstring *line);

// Decodes the uuencoded file that starts at the current line (the begin
// line already taken) into part files, described by a new `sub` under node
// (`file` with `name`, `content-disposition`/`filename`). Stops after an
// end line or a bad character, or before a line starting with "--" and the
// text of `boundary` (if given), or at end of file. Goes on in a new part
// file when the current one already holds more than CMIME_PART_LIMIT bytes.
// Returns CMIME_OK, CMIME_FAILED (also when an element could not be made or
// attached), or CMIME_SKIPPED after perror
// "cmime_parse_uu()::malloc" (nothing read, nothing added).
int cmime_parse_uu(cmime_parse_context *ctx, cfile **file, const cstring *name, xml_node *node,
                   xml_node *boundary);

// ---- TNEF -------------------------------------------------------------------

// Walks the decoded TNEF stream behind *stream (positioned at its start)
// and stores every attachment in part files described by one TNEF `sub`
// under node (made even when the stream is not TNEF). A record longer than
// the rest of the stream ends the walk (attachment data is kept as far as
// it goes). A second title of one attachment gets its own
// `content-disposition` but leaves the file's `name` as the first title
// set it (the XML text shows one attribute per name). Returns CMIME_OK, or
// CMIME_FAILED when a part file could not be created or written or an
// element could not be made or attached, or for a null node (the parse is
// given up). Prints "cmime_parse_tnef()::malloc" and returns CMIME_OK with
// an empty `sub` when its copy buffer cannot be allocated.
int cmime_parse_tnef(cmime_parse_context *ctx, cfile **stream, xml_node *node);

// ---- part files (cmime_part_file_*.cpp), shared by every decoder -----------
//
// Part files are written through cfile's write buffer; a write failure may
// therefore show only at the next write or at the close, so every write and
// every close result must be checked. Each made part file is listed in a
// `tempname` at once, so that cmime_message_parse can remove all of them when
// the parse is given up.

// A new part file and the `file` element listing it.
struct cmime_part_file {
  cfile *file;        // open, write-buffered; null on failure
  xml_node *element;  // the new `file` under the parent; null on failure
};

// Creates a part file in ctx->where (write buffer on, written by
// ctx->writer when there is one), a `file` element under `parent` and a
// `tempname` with the path under it. On failure returns {null, null}, with
// no file left on disk and nothing added to the document. The caller closes
// the file with cmime_part_file_close.
[[nodiscard]] cmime_part_file cmime_part_file_begin(cmime_parse_context *ctx, xml_node *parent);

// Creates the next part file of a body and lists it as the last `tempname`
// of `file_element`. Returns the open record, or null (no file left on
// disk). The caller has closed the previous part file.
[[nodiscard]] cfile *cmime_part_file_continue(cmime_parse_context *ctx, xml_node *file_element);

// Closes and removes a part file that is not to be kept, and releases its
// record (*part becomes null).
void cmime_part_file_discard(cmime_parse_context *ctx, cfile **part);

// Writes all `count` bytes to *part. Returns 0, or -1 when they could not
// be stored (the part file is then incomplete and the parse must fail).
[[nodiscard]] int cmime_part_file_write(cmime_parse_context *ctx, cfile **part, const void *bytes,
                                        size_t count);

// Writes out, closes and releases *part and sets it to null; a null *part
// is fine. Returns 0, or -1 when buffered bytes could not be written or the
// close failed (the parse must fail).
[[nodiscard]] int cmime_part_file_close(cmime_parse_context *ctx, cfile **part);

// Closes the current part file and continues in a new one listed under
// file_element (the body decoders and uuencode). Returns 0,
// or -1; *part is then null or the new record.
[[nodiscard]] int cmime_part_file_next(cmime_parse_context *ctx, cfile **part,
                                       xml_node *file_element);

// Goes on in a new part file (as cmime_part_file_next) when *part's offset
// + count exceeds CMIME_PART_LIMIT: the body decoders pass the bytes they
// are about to write, uuencode and TNEF pass 0. Returns 0 (also when no new
// file was needed), or -1.
[[nodiscard]] int cmime_part_file_reserve(cmime_parse_context *ctx, cfile **part,
                                          xml_node *file_element, int64_t count);

// Records `error` (an errno value; 0 is taken as EIO) as the reason a part
// file could not be created, written or closed, unless the parse has one
// already.
void cmime_part_file_failed(cmime_parse_context *ctx, int error);

// ---- limits of a message ---------------------------------------------------------
//
// Every maker of a `sub` element asks cmime_part_admit first and fails the
// parse (CMIME_FAILED) when refused.

// Counts one more part. False when it passes ctx->max_parts (the outcome
// then says too_many_parts); true without a limit.
[[nodiscard]] bool cmime_part_admit(cmime_parse_context *ctx);

// Records in ctx's outcome that the header field named name[0, length) was
// cut (dropped: left out); nothing for a null ctx.
void cmime_header_field_cut(cmime_parse_context *ctx, const char *name, int32_t length,
                            bool dropped);

// How many bytes of bytes[0, length), a text the parser stores `copies`
// times in the document (a uuencoded file's name, a TNEF title), are kept:
// all of them while the message's header text (CMIME_MAX_HEADER_TEXT)
// lasts, which they are then counted in, else at most
// CMIME_FIELD_PAST_BUDGET (at the start of a UTF-8 sequence; counted as a
// cut of `what` by cmime_header_field_cut).
int32_t cmime_text_allowance(cmime_parse_context *ctx, const char *what, const char *bytes,
                             int32_t length, int32_t copies);

// ---- body lines ---------------------------------------------------------------
//
// Bodies are read with cfile's line pieces (cfile_line_*), so that a level
// may leave a line untaken for its caller and no line is ever held whole.

// Whether the current piece starts with "--" and the text of `boundary`
// (null: the empty boundary). Any line length is looked at; callers that
// want a minimum (5 in a multipart and a leaf, 3 in a uuencoded file) test
// it first.
bool cmime_line_is_delimiter(const cfile_line *line, const cstring *boundary);

// ---- subjects and UTF-8 text ------------------------------------------------

// One encoded word as cmime_parse_subject_words decoded it: the charset it
// names (not zero-terminated; length 0 when it was longer than
// CMIME_CHARSET_MAX) and the span [begin, end) of its decoded bytes in the
// output. Valid only during the call that reports it.
inline constexpr int32_t CMIME_CHARSET_MAX = 64;
struct cmime_subject_word {
  const char *charset;
  int32_t charset_length;
  int32_t begin;
  int32_t end;
};
using cmime_subject_word_fn = void (*)(void *context, const cmime_subject_word *word);

// Decodes exactly as cmime_parse_subject and, for every word that produced
// bytes, calls on_word (when not null) as soon as the word is done. The
// output before a reported span is final by then.
int32_t cmime_parse_subject_words(char *text, cmime_subject_word_fn on_word, void *context);

// Length (1 to 4) of the well-formed UTF-8 sequence at bytes[0, left) and
// its code point in *code; 0 when the bytes there are not one (overlong
// forms, surrogates and values above U+10FFFF are not).
int32_t cmime_utf8_sequence(const char *bytes, int32_t left, uint32_t *code);

// The length of bytes[0, length) without the UTF-8 sequence a cut at
// `length` left incomplete at its end (if any): a text cut at a limit
// then stays valid UTF-8 when it was.
inline int32_t cmime_utf8_cut(const char *bytes, int32_t length) {
  int32_t k = length;
  int32_t continuation = 0;
  while (k > 0 && continuation < 3 && (static_cast<unsigned char>(bytes[k - 1]) & 0xC0) == 0x80) {
    --k;
    ++continuation;
  }
  if (k == 0) return length;
  const auto lead = static_cast<unsigned char>(bytes[k - 1]);
  const int32_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return need > 1 && need > continuation + 1 ? k - 1 : length;
}

// Whether the code point may stand in XML 1.0 character data.
inline bool cmime_xml_char(uint32_t code) {
  if (code < 0x20) return code == 0x09 || code == 0x0A || code == 0x0D;
  return code < 0xD800 || (code >= 0xE000 && code <= 0xFFFD) ||
         (code >= 0x10000 && code <= 0x10FFFF);
}

// Appends the code point as UTF-8, or U+FFFD when XML does not allow it.
// Returns 0, or -1 when memory is exhausted.
[[nodiscard]] int cmime_utf8_put(cstring *out, uint32_t code);

// Appends bytes[0, length), encoded in the named charset (an RFC 2047
// charset, optionally with an RFC 2231 "*language" suffix), to out as UTF-8
// (iconv; the Windows code pages in the Windows build); bytes the charset cannot decode become
// U+FFFD, as do characters XML does not allow. US-ASCII is read by cmime_utf8_text's rule and
// ISO-8859-1 as Windows-1252, as mail programs do. Returns 0; -1 with
// nothing appended when the charset is unknown or its name is not a
// charset name, or when memory is exhausted.
[[nodiscard]] int cmime_utf8_charset(const char *charset, int32_t charset_length, const char *bytes,
                                     int32_t length, cstring *out);

#ifdef _WIN32
// cmime_utf8_charset's conversion in the Windows build, through the system's
// code pages: appends bytes[0, length) of the lower-case charset name to out
// as UTF-8 (undefined sequences U+FFFD). -1 when the charset is unknown or
// its code page missing, or when memory is exhausted (out may then hold part).
[[nodiscard]] int cmime_utf8_code_page(const char *charset, const char *bytes, int32_t length,
                                       cstring *out);
#endif
