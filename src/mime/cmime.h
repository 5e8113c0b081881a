// cmime.h - the MIME parser: one stored message file in, the message
// document (an `email` element tree) and its part files out.
//
// What a parse does:
// - the log handle comes first; the parser writes no log lines of its own
//   and only hands the handle to the tree lookups (which trace);
// - the file is passed as the address of a handle; the parser reads it by
//   lines ending in CR LF and leaves the record open for the caller;
// - decoded bodies go to part files made in the spool (`where`, see
//   spool/spool.h), each listed by a `tempname` under a
//   `file` element, a new one after CMIME_PART_LIMIT bytes; with a writer
//   (spool_behind_new) the part files are written by its thread while the
//   parse goes on.
// - a parse keeps nothing outside its own call: parses may run on several
//   threads at once.
//
// Failures. Malformed input never fails a parse. A part file that cannot be
// created or written (disk full, no such directory, no descriptors) does,
// and so does a decoder work buffer or a document element that cannot be
// allocated: the document would otherwise silently lack bytes, a field, a
// part or a file's name. cmime_message_parse then removes every part file the
// document lists and returns null, so a body that lost bytes is never
// delivered. Only a uuencode working buffer that cannot be allocated is
// survived: the encoded lines then stay in the text around them.
//
// Limits against hostile input:
// - multipart nesting: a multipart body at nesting depth CMIME_MAX_DEPTH or
//   deeper (the message's own body is depth 0, the parts of a multipart one
//   level below it) is not split into parts but stored as a plain leaf, its
//   delimiter lines included; recursion never goes deeper than that;
// - body lines are read in pieces of at most CFILE_LINE_PIECE bytes (or the
//   boundary length + 2, if longer), so a body of any line length is decoded
//   in bounded memory; a uuencode begin line must fit in one piece to be
//   recognised (a longer one is ordinary text). Header lines are read in
//   pieces too and kept up to CMIME_MAX_FIELD_LENGTH bytes a field;
// - header fields: a block keeps at most CMIME_MAX_HEADER_FIELDS field
//   elements; later field lines (and their folded lines) are read and
//   dropped, so the body is still found, except the first content-type,
//   content-transfer-encoding, content-disposition and subject fields,
//   which are stored wherever they come;
// - header text: a message keeps at most CMIME_MAX_HEADER_TEXT of it in
//   all its blocks (uuencoded file names and TNEF titles included); past
//   that, see below. What was cut or left out is counted in cmime_outcome,
//   so the driver can say so.
//
// Bodies that no rule would read are stored rather than lost:
// - a multipart without a `boundary` parameter cannot be split, so it is
//   stored as a leaf like a body of an unknown type (through the decoder
//   its transfer encoding picks, up to the parent's delimiter line, named
//   like any leaf part); an empty boundary (boundary="") is a boundary;
// - the message's own body with transfer encoding uuencode is read by the
//   plain copier, which decodes its uuencoded files into their own `sub`
//   elements and keeps the other lines in the part file. Inside a multipart such a part
//   keeps its empty part file and the multipart loop decodes its begin
//   line into a uuencode `sub` beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "xml/cxml.h"

// A decoder goes on in a new part file once the current one holds this many
// bytes (1 MiB + 4); the exact test differs per decoder (see each below).
inline constexpr int64_t CMIME_PART_LIMIT = 1048580;

// Deepest multipart nesting that is still split into parts (see above).
inline constexpr int CMIME_MAX_DEPTH = 32;

// Most field elements one header block keeps (see above).
inline constexpr int CMIME_MAX_HEADER_FIELDS = 10000;

// Most bytes of one header field's value that are kept: a longer line is
// cut there (at the start of a UTF-8 sequence), and folded lines that would
// take the value past it are left out.
inline constexpr int32_t CMIME_MAX_FIELD_LENGTH = 1048576;

// Most header text all header blocks of one message keep, each field
// counted with its name and CMIME_FIELD_COST for its element. Past it a
// field makes no element, except the first content-type,
// content-transfer-encoding and content-disposition field of a block and
// the message's own subject, which are kept shortened to what the parser
// reads, at most CMIME_FIELD_PAST_BUDGET bytes: a multipart content type
// (its boundary) and the subject up to that, the others up to their first
// ";". Uuencoded file names and TNEF titles are cut to that length then.
inline constexpr int64_t CMIME_MAX_HEADER_TEXT = 2 * 1048576;
inline constexpr int32_t CMIME_FIELD_COST = 64;
inline constexpr int32_t CMIME_FIELD_PAST_BUDGET = 128;

// Bytes of a field name kept for the report of a cut field (NUL included).
inline constexpr int32_t CMIME_SHOWN_FIELD_NAME = 64;

// Default part limit of a message (the `max_parts` setting): every `sub`
// element counts, whether a multipart's part, a uuencoded file or a TNEF
// attachment set, and so does each attachment of a TNEF set (its `file`). A message of more parts
// is not parsed (see below).
inline constexpr int32_t CMIME_DEFAULT_MAX_PARTS = 10000;

// ---- entry ----------------------------------------------------------------

// What cmime_message_parse found besides the document.
struct cmime_outcome {
  int cut;                                 // 1: the input ended inside the message's multipart body
                                           // (its closing delimiter never came: the writer may
                                           // have died mid-message)
  int too_many_parts;                      // 1: the message has more than max_parts parts
  int part_file_error;                     // the errno of the first part file that could not be
                                           // created, written or closed (ENOSPC, EDQUOT, ...);
                                           // 0 when none failed
  int32_t fields_cut;                      // header fields whose value was cut (too long, or
                                           // past the message's header text)
  int32_t fields_dropped;                  // header fields left out: the message's header
                                           // text was spent
  char cut_field[CMIME_SHOWN_FIELD_NAME];  // name of the first field cut or
                                           // left out (lower case, maybe
                                           // shortened); "" for none
};

// Parses the message behind *file (opened with cfile_open, not yet read)
// into a new `email` tree: the header block, then the body with its part
// files. Returns the tree (the caller frees it with cxml_node_destroy and
// removes the listed part files), or null for a null file address, when no
// header element could be made, or when a part file could not be created or
// written: every part file made so far is then removed again, and
// outcome->part_file_error is set. With max_parts above 0, a message of more
// parts gives null likewise and sets outcome->too_many_parts, as soon as the
// part past the limit is met; 0 means no limit. With a `writer` (null:
// none) the part files are handed to it; a write or close that fails there
// shows only in spool_behind_destroy, after this call. Fills *outcome when
// `outcome` is not null. With `made` (an empty list) the part files the
// parse made are listed there in the order they are posted (the pieces of
// each body in turn, bodies in document order); a parse that fails leaves
// it empty. The caller's handle stays valid; the caller closes and frees it.
[[nodiscard]] xml_node *cmime_message_parse(clog_info *log, cfile **file, const spool *where,
                                            int32_t max_parts, spool_behind *writer,
                                            cmime_outcome *outcome, spool_parts *made = nullptr);

// ---- subjects ---------------------------------------------------------------

// Decodes the RFC 2047 encoded words (B and Q; the charset is not used) of
// the zero-terminated `text` in place and returns the decoded length (a NUL
// follows it); 0 for a null text. Never fails; logs nothing.
int32_t cmime_parse_subject(char *text);

// ---- UTF-8 text (the `utf8` setting) ----------------------------------------
//
// With the setting on, every text of the message document is well-formed
// XML character data in UTF-8: encoded words of the subject are converted
// from their charset, raw 8-bit bytes are read as UTF-8 when the whole text
// is valid UTF-8 and as Windows-1252 otherwise, and what is left invalid
// (bytes no charset defines, control bytes XML does not allow, a NUL)
// becomes U+FFFD.

// Whether bytes[0, length) are well-formed UTF-8 holding only characters XML
// allows (the text can be written as it is).
[[nodiscard]] bool cmime_utf8_clean(const char *bytes, int32_t length);

// Appends raw header bytes to out as UTF-8: unchanged when the whole text is
// well-formed UTF-8, else every byte read as Windows-1252; characters XML
// does not allow and bytes Windows-1252 leaves undefined become U+FFFD.
// Returns 0, or -1 when memory is exhausted.
[[nodiscard]] int cmime_utf8_text(const char *bytes, int32_t length, cstring *out);

// The subject text decoded as cmime_parse_subject does it, as a new UTF-8
// string: each encoded word converted from its charset (adjacent words of
// one charset together, so a character split between them survives; an
// unknown charset read as raw bytes), the text around the words by
// cmime_utf8_text. Null for a null text or when memory is exhausted. The
// caller releases the result with cstring_destroy.
[[nodiscard]] cstring *cmime_parse_subject_utf8(const cstring *text);

// The file name a part gives itself, for an upload: the filename parameter
// of its Content-Disposition value, else the name parameter of its
// Content-Type value (each may be null), RFC 2231 forms and encoded words
// decoded, as UTF-8 without path parts and control characters; "" for none.
std::string cmime_upload_name(const char *disposition, size_t disposition_length, const char *type,
                              size_t type_length);

// Makes every element text below and including `tree` clean UTF-8
// (cmime_utf8_text, texts that already are stay untouched). Element and
// attribute names are not changed: the XML writer reduces them to ASCII.
// Returns 0, or -1 when memory is exhausted (texts done so far stay done).
[[nodiscard]] int cmime_document_utf8(xml_node *tree);

// ---- Authentication-Results (RFC 8601) --------------------------------------
//
// The verdicts an MTA's checks (SPF, DKIM, DMARC, ARC, ...) wrote into an
// Authentication-Results field, read by the field's grammar: comments are
// skipped wherever white space may stand and may nest, quoted strings are
// read as one value (a ")" or ";" inside one is text), method and property
// names are keywords. A property's value is a quoted string, an address with
// a quoted local part, or a run of printable characters up to white space,
// a comment or ";" (a DKIM header.b holds "/" and "=").

// Most nesting of comments a field may have; deeper ones fail the parse.
inline constexpr int CMIME_AUTHRES_MAX_DEPTH = 32;
// Most results one field may hold; more fail the parse.
inline constexpr int CMIME_AUTHRES_MAX_RESULTS = 256;

struct cmime_authres_property {
  std::string name;   // "ptype.property", lower case (e.g. "smtp.mailfrom")
  std::string value;  // a lone quoted string unquoted; otherwise as written
};

struct cmime_authres_result {
  std::string method;   // lower case (e.g. "spf", "dkim")
  std::string version;  // the method's version digits; "" when not written
  std::string result;   // lower case (e.g. "pass", "fail", "none")
  std::string reason;   // the reason= value, unquoted; "" when not written
  std::vector<cmime_authres_property> properties;  // in the field's order
};

struct cmime_authres {
  std::string authserv_id;                    // as written, unquoted (compare case-insensitively)
  std::string version;                        // the field's version digits; "" when not written
  std::vector<cmime_authres_result> results;  // empty for "none"
};

// Parses the value of one Authentication-Results field (the text after the
// colon, folded lines and all) into *out. Returns 0, or -1 when the value
// does not follow the grammar, with a short static reason in *why (when
// `why` is not null) and *out emptied. Never reads past value + length.
[[nodiscard]] int cmime_authres_parse(const char *value, size_t length, cmime_authres *out,
                                      const char **why);
