// cmime_authres_parse - read one Authentication-Results field value
//
// A recursive-descent reader over the field's grammar:
//   payload  = [CFWS] authserv-id [CFWS version] (";" [CFWS] "none" / 1*resinfo) [CFWS]
//   resinfo  = [CFWS] ";" [CFWS] method ["/" version] "=" result [CFWS reason] *(CFWS prop)
//   reason   = "reason" "=" value
//   prop     = ptype "." property "=" pvalue
// where CFWS is white space and (nested) comments anywhere between words.
// Every step checks the cursor against the end, so a value that stops
// halfway fails instead of reading on; a single ";" after the last result
// is taken (several MTAs write one).
#include <cctype>

#include "mime/cmime.h"

namespace {

struct cursor {
  const char *at;
  const char *end;
  const char *why;
};

bool fail(cursor &c, const char *why) {
  if (c.why == nullptr) c.why = why;
  return false;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// A byte that may stand in a comment or a quoted string: anything but the
// control characters (white space aside); UTF-8 text is allowed.
bool is_text(unsigned char ch) { return (ch >= 0x20 && ch != 0x7f) || ch == '\t'; }

bool is_keyword_char(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-';
}

// A token's byte (MIME): printable, not white space, none of the specials.
bool is_token_char(unsigned char ch) {
  if (ch >= 0x80) return true;
  if (ch <= 0x20 || ch == 0x7f) return false;
  for (const char *s = "()<>@,;:\\\"/[]?="; *s != '\0'; ++s)
    if (ch == static_cast<unsigned char>(*s)) return false;
  return true;
}

// A byte of an unquoted property value: printable and not one that ends it.
bool is_pvalue_char(unsigned char ch) {
  if (ch <= 0x20 || ch == 0x7f) return false;
  return ch != ';' && ch != '(' && ch != ')' && ch != '"' && ch != '\\';
}

// Skips white space and comments; a comment may hold comments, and a
// backslash quotes the next byte.
bool skip_cfws(cursor &c) {
  while (c.at < c.end) {
    if (is_space(*c.at)) {
      ++c.at;
      continue;
    }
    if (*c.at != '(') return true;
    int depth = 0;
    do {
      auto ch = static_cast<unsigned char>(*c.at++);
      if (ch == '\\') {
        if (c.at == c.end) return fail(c, "a comment ends in a backslash");
        ++c.at;
      } else if (ch == '(') {
        if (++depth > CMIME_AUTHRES_MAX_DEPTH) return fail(c, "comments nested too deep");
      } else if (ch == ')') {
        --depth;
      } else if (!is_text(ch) && !is_space(static_cast<char>(ch))) {
        return fail(c, "a control character in a comment");
      }
    } while (depth > 0 && c.at < c.end);
    if (depth > 0) return fail(c, "a comment is not closed");
  }
  return true;
}

// Reads a quoted string at the cursor (which is at its opening quote),
// appending its text without quotes and backslashes to *text.
bool read_quoted(cursor &c, std::string *text) {
  ++c.at;
  while (c.at < c.end) {
    auto ch = static_cast<unsigned char>(*c.at++);
    if (ch == '"') return true;
    if (ch == '\\') {
      if (c.at == c.end) break;
      ch = static_cast<unsigned char>(*c.at++);
    }
    if (!is_text(ch) && !is_space(static_cast<char>(ch)))
      return fail(c, "a control character in a quoted string");
    text->push_back(static_cast<char>(ch));
  }
  return fail(c, "a quoted string is not closed");
}

// Reads a keyword (letters, digits, inner hyphens) in lower case.
bool read_keyword(cursor &c, std::string *word, const char *what) {
  word->clear();
  while (c.at < c.end && is_keyword_char(*c.at))
    word->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c.at++))));
  if (word->empty() || word->front() == '-' || word->back() == '-') return fail(c, what);
  return true;
}

// Reads a MIME value: a token or a quoted string.
bool read_value(cursor &c, std::string *text, const char *what) {
  text->clear();
  if (c.at < c.end && *c.at == '"') return read_quoted(c, text);
  while (c.at < c.end && is_token_char(static_cast<unsigned char>(*c.at))) text->push_back(*c.at++);
  return text->empty() ? fail(c, what) : true;
}

bool read_digits(cursor &c, std::string *digits) {
  digits->clear();
  while (c.at < c.end && std::isdigit(static_cast<unsigned char>(*c.at)) != 0)
    digits->push_back(*c.at++);
  return !digits->empty();
}

// Reads a property's value: quoted strings and runs of value bytes side by
// side ("a)b"@example.org). A lone quoted string gives its text; anything
// else is kept as written.
bool read_pvalue(cursor &c, std::string *text) {
  const char *start = c.at;
  std::string quoted;
  int pieces = 0;
  bool lone_quoted = false;
  while (c.at < c.end) {
    if (*c.at == '"') {
      quoted.clear();
      if (!read_quoted(c, &quoted)) return false;
      lone_quoted = pieces == 0;
    } else if (is_pvalue_char(static_cast<unsigned char>(*c.at))) {
      while (c.at < c.end && is_pvalue_char(static_cast<unsigned char>(*c.at))) ++c.at;
      lone_quoted = false;
    } else {
      break;
    }
    ++pieces;
  }
  if (pieces == 0) return fail(c, "a property without a value");
  if (pieces == 1 && lone_quoted)
    *text = quoted;
  else
    text->assign(start, c.at);
  return true;
}

bool expect(cursor &c, char ch, const char *what) {
  if (c.at == c.end || *c.at != ch) return fail(c, what);
  ++c.at;
  return true;
}

// The end of a word must be white space, a comment, ";" or the end.
bool word_ends(cursor &c) {
  if (c.at == c.end || is_space(*c.at) || *c.at == '(' || *c.at == ';') return true;
  return fail(c, "unexpected text after a word");
}

// Reads the reason and properties after a result, up to the next ";".
bool read_result_tail(cursor &c, cmime_authres_result *r) {
  std::string word;
  while (true) {
    if (!skip_cfws(c)) return false;
    if (c.at == c.end || *c.at == ';') return true;
    if (!read_keyword(c, &word, "a property name is not a keyword") || !skip_cfws(c)) return false;
    if (word == "reason" && c.at < c.end && *c.at == '=') {
      if (!r->reason.empty() || !r->properties.empty()) return fail(c, "a reason out of place");
      ++c.at;
      if (!skip_cfws(c) || !read_value(c, &r->reason, "a reason without a value")) return false;
      if (!word_ends(c)) return false;
      continue;
    }
    cmime_authres_property p;
    p.name = word + ".";
    if (!expect(c, '.', "a property without its type") || !skip_cfws(c) ||
        !read_keyword(c, &word, "a property name is not a keyword") || !skip_cfws(c) ||
        !expect(c, '=', "a property without a value") || !skip_cfws(c) || !read_pvalue(c, &p.value))
      return false;
    p.name += word;
    r->properties.push_back(std::move(p));
  }
}

// Reads one result after its ";": method, version, result, and its tail.
bool read_result(cursor &c, cmime_authres *out) {
  if (out->results.size() >= static_cast<size_t>(CMIME_AUTHRES_MAX_RESULTS))
    return fail(c, "too many results");
  cmime_authres_result r;
  if (!read_keyword(c, &r.method, "a method name is not a keyword") || !skip_cfws(c)) return false;
  if (c.at < c.end && *c.at == '/') {
    ++c.at;
    if (!skip_cfws(c)) return false;
    if (!read_digits(c, &r.version)) return fail(c, "a method version is not a number");
    if (!skip_cfws(c)) return false;
  }
  if (!expect(c, '=', "a method without a result") || !skip_cfws(c) ||
      !read_keyword(c, &r.result, "a result is not a keyword") || !word_ends(c) ||
      !read_result_tail(c, &r))
    return false;
  out->results.push_back(std::move(r));
  return true;
}

bool read_payload(cursor &c, cmime_authres *out) {
  if (!skip_cfws(c) || !read_value(c, &out->authserv_id, "no authserv-id")) return false;
  if (out->authserv_id.empty()) return fail(c, "no authserv-id");
  if (!word_ends(c) || !skip_cfws(c)) return false;
  if (c.at < c.end && std::isdigit(static_cast<unsigned char>(*c.at)) != 0) {
    (void)read_digits(c, &out->version);
    if (!word_ends(c) || !skip_cfws(c)) return false;
  }
  if (c.at == c.end) return fail(c, "no result after the authserv-id");
  while (c.at < c.end) {
    if (!expect(c, ';', "results not separated by \";\"") || !skip_cfws(c)) return false;
    if (c.at == c.end) {
      if (out->results.empty()) return fail(c, "no result after \";\"");
      return true;
    }
    if (out->results.empty()) {
      // "none" alone: the MTA checked nothing.
      cursor probe = c;
      std::string word;
      if (read_keyword(probe, &word, "") && word == "none" && skip_cfws(probe) &&
          probe.at == probe.end)
        return true;
    }
    if (!read_result(c, out)) return false;
  }
  return true;
}

}  // namespace

int cmime_authres_parse(const char *value, size_t length, cmime_authres *out, const char **why) {
  if (out == nullptr) return -1;
  *out = cmime_authres{};
  cursor c{value, value == nullptr ? value : value + length, nullptr};
  if (value == nullptr || !read_payload(c, out)) {
    *out = cmime_authres{};
    if (why != nullptr) *why = c.why != nullptr ? c.why : "no value";
    return -1;
  }
  return 0;
}
