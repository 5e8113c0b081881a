// receiver_fields.h - what the parser script receives from the message's own
// topmost header fields: the sender checks of the own border MTA
// (`authentication`) and its filter's spam verdict (`spam`).
#pragma once

#include <string>
#include <vector>

struct clog_info;

// One header field of a message as written: its name and its value (the
// text after the colon, folded lines joined by CR LF, the leading blank of
// the first line kept).
struct top_field {
  std::string name;
  std::string value;
};

// The most header text of a stored message read for these fields; fields
// past it are not looked at.
constexpr size_t kTopFieldsBytes = 256 * 1024;

// Reads the header fields of the stored message at `path`, top first, up to
// the blank line, a line that is no field, or kTopFieldsBytes. Returns 0, or
// -1 (logged ERROR) when the file cannot be read.
[[nodiscard]] int message_top_fields(clog_info *log, const char *path,
                                     std::vector<top_field> *fields);

// The Authentication-Results fields the own MTA wrote (authserv-id one of
// `ids`, names separated by new lines, compared case-insensitively), as the
// JSON text of the field `authentication`; "" when there is none. The walk
// from the top passes over the delivery's and filters' own fields and one
// Received field and stops at anything else. A field that does not parse,
// and a second result of a singular method, are WARN lines.
std::string authentication_json(clog_info *log, const char *ids,
                                const std::vector<top_field> &fields);

// The topmost X-Spam-Status, X-Spamd-Result or X-Rspamd-Score field as the
// JSON text of the field `spam` ({"score", "required", "is_spam", "source"});
// "" when there is none, or (with a WARN line) when it cannot be read.
std::string spam_json(clog_info *log, const std::vector<top_field> &fields);
