// cmime_parse_822 - handle one line of a header block
//
// A line is a folded continuation (it starts with a folding byte), the
// empty line that ends the block, or a field line "name: value". The field
// name is lower-cased in the line itself while the separator (a colon
// directly followed by a space or a tab) is searched for, so the element is
// named with the lower-cased bytes; the value keeps its case.
//
// A block holds at most CMIME_MAX_HEADER_FIELDS field elements (see
// cmime.h). A field line past that makes no element, unless it is the
// first of a field that something reads: the body parser (content-type,
// content-transfer-encoding, content-disposition) or the driver (subject).
// Without those the body would be parsed, or the subject decoded, as if
// the field were missing, and the document would no longer describe the
// message. A field that makes no element hands out `skipped` as the target
// of its folded lines, which takes them without storing them: they must
// not end the block, nor be appended to an earlier field. A field element
// that cannot be made or attached hands out CMIME_HEADER_FAILED instead: the
// block would lack that field, so the reader gives it up.
//
// Memory stays bounded however long or many the fields are: a value keeps
// at most CMIME_MAX_FIELD_LENGTH bytes (a folded line that would take it
// past that is left out, with the field's later folded lines), and the
// whole message keeps at most CMIME_MAX_HEADER_TEXT of header text, past
// which a field makes no element unless it is one of the fields read
// above (those are shortened, see past_budget_length). Each cut or
// left-out field is counted in the parse's context (cmime_header_field_cut).

#include <cstring>

#include "mime/cmime_internal.h"

namespace {

xml_node skipped{};
xml_node failed{};

constexpr const char *kept_past_cap[] = {"content-type", "content-transfer-encoding",
                                         "content-disposition", "subject"};

// Whether name[0, length) is the first field of its name in headers that
// something reads.
bool read_field(xml_node *headers, const char *name, int32_t length) {
  for (const char *kept : kept_past_cap) {
    if (strlen(kept) == static_cast<size_t>(length) &&
        memcmp(kept, name, static_cast<size_t>(length)) == 0)
      return cxml_node_get(nullptr, headers, "headers", kept, nullptr) == nullptr;
  }
  return false;
}

// Whether a field named name[0, length) gets an element under headers,
// which holds `fields` of them.
bool stored(xml_node *headers, uint32_t fields, const char *name, int32_t length) {
  return fields < static_cast<uint32_t>(CMIME_MAX_HEADER_FIELDS) ||
         read_field(headers, name, length);
}

// Whether the block being read is the message's own (the one whose
// subject the driver reads); true without a parse in progress.
bool first_block(const cmime_parse_context *ctx) {
  return ctx == nullptr || ctx->header_blocks <= 1;
}

// How much of the value[0, length) of a read field named name[0,
// name_length) is kept once the message's header text is spent: what the
// parser reads of it, at most CMIME_FIELD_PAST_BUDGET bytes. That is a
// multipart content type with its parameters (the boundary), the subject
// (only the message's own is kept then), and the first word of the others
// (the type, the encoding, the kind of disposition): their parameters name
// files, which the document then does without.
int32_t past_budget_length(const char *name, int32_t name_length, const char *value,
                           int32_t length) {
  int32_t keep = length < CMIME_FIELD_PAST_BUDGET ? length : CMIME_FIELD_PAST_BUDGET;
  bool whole = name_length == 7 && memcmp(name, "subject", 7) == 0;
  if (name_length == 12 && keep >= 10) {
    static constexpr char multipart[] = "multipart/";
    whole = true;
    for (int i = 0; i < 10 && whole; ++i)
      whole = (value[i] >= 'A' && value[i] <= 'Z' ? value[i] + 32 : value[i]) == multipart[i];
  }
  if (!whole) {
    const auto *semicolon =
        static_cast<const char *>(memchr(value, ';', static_cast<size_t>(keep)));
    if (semicolon != nullptr) keep = static_cast<int32_t>(semicolon - value);
  }
  return keep < length ? cmime_utf8_cut(value, keep) : length;
}

// Whether `more` bytes of header text still fit in the message's budget
// (always without a parse in progress); counts them when they do.
bool spend(cmime_parse_context *ctx, int64_t more) {
  if (ctx == nullptr) return true;
  if (more > ctx->header_text_left) return false;
  ctx->header_text_left -= more;
  return true;
}

bool folding(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Length of the line without its CR LF.
int32_t content_end(const cstring *line) {
  int32_t n = line->length;
  if (n >= 2 && line->buffer[n - 2] == '\r' && line->buffer[n - 1] == '\n') return n - 2;
  return n;
}

xml_node *continuation(cmime_parse_context *ctx, const cstring *line, xml_node *target) {
  const char *b = line->buffer;
  int32_t n = line->length;
  int32_t k = 0;
  while (k < n && folding(b[k])) ++k;
  bool blank_only = k + 1 < n && b[k] == '\r' && b[k + 1] == '\n';
  if (target != nullptr && target != &skipped) {
    int32_t end = content_end(line);
    const int32_t added = 1 + (end > k ? end - k : 0);
    const int32_t held = target->data != nullptr ? target->data->length : 0;
    if (held > CMIME_MAX_FIELD_LENGTH - added || !spend(ctx, added)) {
      // Cut at this line: the field's later folded lines go with it.
      cmime_header_field_cut(ctx, target->name->buffer, target->name->length, false);
      return blank_only ? nullptr : &skipped;
    }
    cxml_node_adddata(nullptr, target, " ", 1);
    if (end > k) cxml_node_adddata(nullptr, target, b + k, end - k);
  }
  if (blank_only || target == nullptr) return nullptr;
  return target;
}

xml_node *field(cmime_parse_context *ctx, xml_node *headers, cstring *line, uint32_t *fields) {
  char *b = line->buffer;
  int32_t n = line->length;
  int32_t p = 0;
  for (; p < n; ++p) {
    if (b[p] == ':' && p + 1 < n && (b[p + 1] == ' ' || b[p + 1] == '\t')) break;
    if (b[p] >= 'A' && b[p] <= 'Z') b[p] = static_cast<char>(b[p] + 32);
  }
  if (p >= n) return headers;
  if (!stored(headers, *fields, b, p)) return &skipped;
  int32_t end = content_end(line);
  int32_t v = p + 2;
  while (v < end && cmime_is_white(b[v])) ++v;
  int32_t length = v < end ? end - v : 0;
  if (!spend(ctx, p + length + CMIME_FIELD_COST)) {
    // The message's header text is spent: only a field that is read is
    // kept, cut short.
    const bool subject = p == 7 && memcmp(b, "subject", 7) == 0;
    const bool kept = read_field(headers, b, p) && (!subject || first_block(ctx));
    if (kept) {
      const int32_t shortened = past_budget_length(b, p, b + v, length);
      if (shortened < length) cmime_header_field_cut(ctx, b, p, false);
      length = shortened;
    } else {
      cmime_header_field_cut(ctx, b, p, true);
      return &skipped;
    }
  }
  xml_node *element = cmime_node_add(nullptr, headers, b, p);
  if (element == nullptr) return CMIME_HEADER_FAILED;
  ++*fields;
  // An empty value still gets a text, so the element is written as present.
  cxml_node_adddata(nullptr, element, b + v, length);
  return element;
}

}  // namespace

xml_node *const CMIME_HEADER_FAILED = &failed;

xml_node *cmime_parse_822(cmime_parse_context *ctx, xml_node *headers, cstring *line,
                          xml_node *target, uint32_t *fields) {
  if (headers == nullptr || line == nullptr || line->buffer == nullptr || line->length <= 0 ||
      fields == nullptr)
    return nullptr;
  // Every tree call here passes a null log handle: a block may hold
  // thousands of lines and the lookups would trace each one.
  if (folding(line->buffer[0])) return continuation(ctx, line, target);
  if (line->length >= 2 && line->buffer[0] == '\r' && line->buffer[1] == '\n') return nullptr;
  return field(ctx, headers, line, fields);
}
