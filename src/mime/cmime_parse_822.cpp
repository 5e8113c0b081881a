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

#include <cstring>

#include "mime/cmime_internal.h"

namespace {

xml_node skipped{};
xml_node failed{};

constexpr const char *kept_past_cap[] = {"content-type", "content-transfer-encoding",
                                         "content-disposition", "subject"};

// Whether a field named name[0, length) gets an element under headers,
// which holds `fields` of them.
bool stored(xml_node *headers, uint32_t fields, const char *name, int32_t length) {
  if (fields < static_cast<uint32_t>(CMIME_MAX_HEADER_FIELDS)) return true;
  for (const char *kept : kept_past_cap) {
    if (strlen(kept) == static_cast<size_t>(length) &&
        memcmp(kept, name, static_cast<size_t>(length)) == 0)
      return cxml_node_get(nullptr, headers, "headers", kept, nullptr) == nullptr;
  }
  return false;
}

bool folding(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Length of the line without its CR LF.
int32_t content_end(const cstring *line) {
  int32_t n = line->length;
  if (n >= 2 && line->buffer[n - 2] == '\r' && line->buffer[n - 1] == '\n') return n - 2;
  return n;
}

xml_node *continuation(clog_info *log, const cstring *line, xml_node *target) {
  const char *b = line->buffer;
  int32_t n = line->length;
  int32_t k = 0;
  while (k < n && folding(b[k])) ++k;
  if (target != nullptr && target != &skipped) {
    cxml_node_adddata(log, target, " ", 1);
    int32_t end = content_end(line);
    if (end > k) cxml_node_adddata(log, target, b + k, end - k);
  }
  bool blank_only = k + 1 < n && b[k] == '\r' && b[k + 1] == '\n';
  if (blank_only || target == nullptr) return nullptr;
  return target;
}

xml_node *field(clog_info *log, xml_node *headers, cstring *line, uint32_t *fields) {
  char *b = line->buffer;
  int32_t n = line->length;
  int32_t p = 0;
  for (; p < n; ++p) {
    if (b[p] == ':' && p + 1 < n && (b[p + 1] == ' ' || b[p + 1] == '\t')) break;
    if (b[p] >= 'A' && b[p] <= 'Z') b[p] = static_cast<char>(b[p] + 32);
  }
  if (p >= n) return headers;
  if (!stored(headers, *fields, b, p)) return &skipped;
  xml_node *element = cmime_node_add(log, headers, b, p);
  if (element == nullptr) return CMIME_HEADER_FAILED;
  ++*fields;
  int32_t end = content_end(line);
  int32_t v = p + 2;
  while (v < end && cmime_is_white(b[v])) ++v;
  // An empty value still gets a text, so the element is written as present.
  cxml_node_adddata(log, element, b + v, v < end ? end - v : 0);
  return element;
}

}  // namespace

xml_node *const CMIME_HEADER_FAILED = &failed;

xml_node *cmime_parse_822(clog_info *, xml_node *headers, cstring *line, xml_node *target,
                          uint32_t *fields) {
  if (headers == nullptr || line == nullptr || line->buffer == nullptr || line->length <= 0 ||
      fields == nullptr)
    return nullptr;
  // Every tree call here passes a null log handle: a block may hold
  // thousands of lines and the lookups would trace each one.
  if (folding(line->buffer[0])) return continuation(nullptr, line, target);
  if (line->length >= 2 && line->buffer[0] == '\r' && line->buffer[1] == '\n') return nullptr;
  return field(nullptr, headers, line, fields);
}
