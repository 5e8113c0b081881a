// cmime_header_parse - read one header block into a detached `headers` element
//
// Lines are read whole with cfile_getline_buffer and taken at once, the
// line that ends the block included, so the body starts right after it.
// The block is then post-processed on the first element of each of three
// field names: the case codes that steer the body parser and the
// parameters the rest of the system needs. All tests are substring tests on
// a lower-cased copy of the whole value (parameters included); positions in
// the copy equal positions in the value, so a parameter found in the copy
// is taken from the value with its case intact. The copy's content may hold
// NUL bytes, so the searches go by length, not by C string.

#include <cstring>
#include <initializer_list>

#include "mime/cmime_internal.h"
#include "support/portable.h"

namespace {

const char *find(const cstring *s, const char *word) {
  if (s == nullptr || s->length <= 0) return nullptr;
  return static_cast<const char *>(
      memmem(s->buffer, static_cast<size_t>(s->length), word, strlen(word)));
}

struct case_rule {
  const char *word;
  const char *code;
};

constexpr case_rule content_type_cases[] = {
    {"multipart/", "a"},     {"text/plain", "b"},    {"text/html", "c"}, {"text/", "d"},
    {"message/rfc822", "e"}, {"/octet-stream", "f"}, {"/ms-tnef", "g"},
};

constexpr case_rule transfer_encoding_cases[] = {
    {"base64", "a"}, {"7bit", "b"}, {"8bit", "c"}, {"quoted-printable", "d"}, {"uuencode", "e"},
};

constexpr const char *dispositions[] = {"inline", "attachment", "form-data"};

template <size_t N>
const char *case_of(const cstring *lowered, const case_rule (&rules)[N]) {
  for (const case_rule &rule : rules)
    if (find(lowered, rule.word) != nullptr) return rule.code;
  return "z";
}

// Lower-cased copy of the element's text (an element without text gives an
// empty copy). The caller frees it.
cstring *lowered_copy(const xml_node *element) {
  cstring *copy = element->data != nullptr ? cstring_strdup(element->data) : cstring_new(0);
  return cstring_strlower(copy);
}

// The steps below return false when an element they add could not be made
// or attached: the block is then given up (see cmime.h).

bool content_type(xml_node *headers) {
  xml_node *ct = cxml_node_get(nullptr, headers, "headers", "content-type", nullptr);
  if (ct == nullptr) {
    ct = cmime_node_add(nullptr, headers, "content-type", 12);
    if (ct == nullptr) return false;
    cxml_node_adddata(nullptr, ct, "unknown", 7);
    cxml_node_addattribute(nullptr, ct, "case", "z");
    return true;
  }
  cstring *lowered = lowered_copy(ct);
  if (lowered == nullptr) return true;
  cxml_node_addattribute(nullptr, ct, "case", case_of(lowered, content_type_cases));
  bool made = true;
  for (const char *word : {"boundary", "charset", "name"})
    made = made && cmime_header_parse_ct(nullptr, lowered, ct, word) == 0;
  cstring_free(lowered);
  return made;
}

bool disposition_parameters(xml_node *headers) {
  xml_node *cd = cxml_node_get(nullptr, headers, "headers", "content-disposition", nullptr);
  if (cd == nullptr) return true;
  cstring *lowered = lowered_copy(cd);
  if (lowered == nullptr) return true;
  bool made = true;
  for (const char *word : {"filename", "size"})
    made = made && cmime_header_parse_ct(nullptr, lowered, cd, word) == 0;
  cstring_free(lowered);
  return made;
}

void transfer_encoding(xml_node *headers) {
  xml_node *cte = cxml_node_get(nullptr, headers, "headers", "content-transfer-encoding", nullptr);
  if (cte == nullptr) return;
  cstring *lowered = lowered_copy(cte);
  if (lowered == nullptr) return;
  cxml_node_addattribute(nullptr, cte, "case", case_of(lowered, transfer_encoding_cases));
  cstring_free(lowered);
}

void disposition_kind(xml_node *headers) {
  xml_node *cd = cxml_node_get(nullptr, headers, "headers", "content-disposition", nullptr);
  if (cd == nullptr) return;
  cstring *lowered = lowered_copy(cd);
  if (lowered == nullptr) return;
  for (const char *kind : dispositions) {
    if (find(lowered, kind) != nullptr) {
      cxml_node_addattribute(nullptr, cd, kind, "true");
      break;
    }
  }
  cstring_free(lowered);
}

}  // namespace

int cmime_header_parse_ct(clog_info *log, const cstring *lowered, xml_node *element,
                          const char *word) {
  if (lowered == nullptr || element == nullptr || element->data == nullptr || word == nullptr)
    return 0;
  const char *b = lowered->buffer;
  const char *end = b + lowered->length;
  if (memchr(b, ';', static_cast<size_t>(lowered->length)) == nullptr) return 0;
  const char *at = find(lowered, word);
  if (at == nullptr) return 0;
  auto *eq = static_cast<const char *>(memchr(at, '=', static_cast<size_t>(end - at)));
  if (eq == nullptr) return 0;
  const char *v = eq + 1;
  while (v < end && cmime_is_white(*v)) ++v;
  if (v >= end) return 0;
  const char *stop = nullptr;
  if (*v == '"') {
    ++v;
    stop = static_cast<const char *>(memchr(v, '"', static_cast<size_t>(end - v)));
    if (stop == nullptr) stop = end;
  } else {
    stop = v;
    while (stop < end && !cmime_is_white(*stop) && *stop != '"' && *stop != ';') ++stop;
  }
  xml_node *child = cmime_node_add(log, element, word, static_cast<int>(strlen(word)));
  if (child == nullptr) return -1;
  // The value is taken from the element's own text, at the same positions.
  cxml_node_adddata(log, child, element->data->buffer + (v - b), static_cast<int>(stop - v));
  return 0;
}

xml_node *cmime_header_parse(clog_info *, cfile **file, const cstring *) {
  if (file == nullptr || *file == nullptr) return nullptr;
  cfile *f = *file;
  cstring *line = cstring_new(0);
  xml_node *headers = cxml_node_create(nullptr, nullptr, "headers", 7);
  if (line == nullptr || headers == nullptr) {
    if (line != nullptr) cstring_free(line);
    cxml_node_free(nullptr, headers);
    return nullptr;
  }
  xml_node *target = nullptr;
  uint32_t fields = 0;
  while (cfile_getline_buffer(&f, "\r\n", line) != nullptr) {
    cfile_getline_next(&f);
    target = cmime_parse_822(nullptr, headers, line, target, &fields);
    if (target == nullptr || target == CMIME_HEADER_FAILED) break;
  }
  cstring_free(line);
  if (target == CMIME_HEADER_FAILED || !content_type(headers) || !disposition_parameters(headers)) {
    cxml_node_free(nullptr, headers);
    return nullptr;
  }
  transfer_encoding(headers);
  disposition_kind(headers);
  return headers;
}
