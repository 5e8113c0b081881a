// cmime_header_parse - read one header block into a detached `headers` element
//
// Lines are read in pieces and taken at once, the line that ends the block
// included, so the body starts right after it; a line is held whole up to
// CMIME_MAX_FIELD_LENGTH bytes and cut there (the field's WARN line comes
// from the driver, through cmime_outcome).
// The block is then post-processed on the first element of each of three
// field names: the part's kind and transfer encoding, which steer the body
// parser and are shown to the receiver as letters in `case` attributes, and
// the parameters the rest of the system needs. All tests are substring tests on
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

template <typename Kind>
struct case_rule {
  const char *word;
  Kind kind;
};

// First match wins, in this order.
constexpr case_rule<cmime_kind> content_type_rules[] = {
    {"multipart/", cmime_kind::multipart},   {"text/plain", cmime_kind::text_plain},
    {"text/html", cmime_kind::text_html},    {"text/", cmime_kind::text},
    {"message/rfc822", cmime_kind::message}, {"/octet-stream", cmime_kind::octet_stream},
    {"/ms-tnef", cmime_kind::tnef},
};

constexpr case_rule<cmime_encoding> transfer_encoding_rules[] = {
    {"base64", cmime_encoding::base64},     {"7bit", cmime_encoding::seven_bit},
    {"8bit", cmime_encoding::eight_bit},    {"quoted-printable", cmime_encoding::quoted_printable},
    {"uuencode", cmime_encoding::uuencode},
};

constexpr const char *dispositions[] = {"inline", "attachment", "form-data"};

template <typename Kind, size_t N>
Kind kind_of(const cstring *lowered, const case_rule<Kind> (&rules)[N], Kind none) {
  for (const case_rule<Kind> &rule : rules)
    if (find(lowered, rule.word) != nullptr) return rule.kind;
  return none;
}

// The letters the document shows the kinds as, in its `case` attributes
// (the receiving script dispatches on them).
const char *case_letter(cmime_kind kind) {
  switch (kind) {
    case cmime_kind::multipart:
      return "a";
    case cmime_kind::text_plain:
      return "b";
    case cmime_kind::text_html:
      return "c";
    case cmime_kind::text:
      return "d";
    case cmime_kind::message:
      return "e";
    case cmime_kind::octet_stream:
      return "f";
    case cmime_kind::tnef:
      return "g";
    case cmime_kind::other:
      break;
  }
  return "z";
}

const char *case_letter(cmime_encoding encoding) {
  switch (encoding) {
    case cmime_encoding::base64:
      return "a";
    case cmime_encoding::seven_bit:
      return "b";
    case cmime_encoding::eight_bit:
      return "c";
    case cmime_encoding::quoted_printable:
      return "d";
    case cmime_encoding::uuencode:
      return "e";
    case cmime_encoding::none:
    case cmime_encoding::other:
      break;
  }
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

bool content_type(cmime_headers *h) {
  xml_node *ct = cxml_node_get(nullptr, h->element, "headers", "content-type", nullptr);
  if (ct == nullptr) {
    ct = cmime_node_add(nullptr, h->element, "content-type", 12);
    if (ct == nullptr) return false;
    cxml_node_adddata(nullptr, ct, "unknown", 7);
    cxml_node_addattribute(nullptr, ct, "case", case_letter(cmime_kind::other));
    return true;
  }
  cstring *lowered = lowered_copy(ct);
  if (lowered == nullptr) return true;
  h->kind = kind_of(lowered, content_type_rules, cmime_kind::other);
  cxml_node_addattribute(nullptr, ct, "case", case_letter(h->kind));
  bool made = cmime_header_parse_ct(lowered, ct, "boundary", &h->boundary) == 0 &&
              cmime_header_parse_ct(lowered, ct, "charset") == 0 &&
              cmime_header_parse_ct(lowered, ct, "name", &h->type_name) == 0;
  cstring_destroy(&lowered);
  return made;
}

bool disposition_parameters(cmime_headers *h) {
  xml_node *cd = cxml_node_get(nullptr, h->element, "headers", "content-disposition", nullptr);
  if (cd == nullptr) return true;
  cstring *lowered = lowered_copy(cd);
  if (lowered == nullptr) return true;
  bool made = cmime_header_parse_ct(lowered, cd, "filename", &h->filename) == 0 &&
              cmime_header_parse_ct(lowered, cd, "size") == 0;
  cstring_destroy(&lowered);
  return made;
}

void transfer_encoding(cmime_headers *h) {
  xml_node *cte =
      cxml_node_get(nullptr, h->element, "headers", "content-transfer-encoding", nullptr);
  if (cte == nullptr) return;
  cstring *lowered = lowered_copy(cte);
  if (lowered == nullptr) return;
  h->encoding = kind_of(lowered, transfer_encoding_rules, cmime_encoding::other);
  cxml_node_addattribute(nullptr, cte, "case", case_letter(h->encoding));
  cstring_destroy(&lowered);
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
  cstring_destroy(&lowered);
}

}  // namespace

int cmime_header_parse_ct(const cstring *lowered, xml_node *element, const char *word,
                          xml_node **made) {
  if (made != nullptr) *made = nullptr;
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
  xml_node *child = cmime_node_add(nullptr, element, word, static_cast<int>(strlen(word)));
  if (child == nullptr) return -1;
  // The value is taken from the element's own text, at the same positions.
  cxml_node_adddata(nullptr, child, element->data->buffer + (v - b), static_cast<int>(stop - v));
  if (made != nullptr) *made = child;
  return 0;
}

namespace {

// Reads the current line into `line` and takes it: whole up to
// CMIME_MAX_FIELD_LENGTH bytes, else cut there (at the start of a UTF-8
// sequence) and ended with CR LF, the rest read past in pieces and never
// held. False at the end of the file (or when the line could not be read
// or held); *cut says whether bytes were left out.
bool read_line(cfile **f, cfile_line *piece, cstring *line, bool *cut) {
  line->length = 0;
  *cut = false;
  if (!cfile_line_get(f, piece, 0)) return false;
  bool held = true;
  for (;;) {
    const int32_t room = CMIME_MAX_FIELD_LENGTH - line->length;
    const int32_t take = piece->length <= room ? piece->length : room;
    *cut = take < piece->length;
    if (take > 0 && cstring_append(line, piece->data, take) != 0) held = false;
    if (!held || *cut || piece->last || !cfile_line_more(f, piece)) break;
  }
  cfile_line_next(f, piece);
  if (held && *cut) {
    line->length = cmime_utf8_cut(line->buffer, line->length);
    held = cstring_append(line, "\r\n", 2) == 0;
  }
  return held;
}

}  // namespace

cmime_headers cmime_header_parse(cmime_parse_context *ctx, cfile **file) {
  cmime_headers h{};
  if (file == nullptr || *file == nullptr) return h;
  cfile *f = *file;
  cstring *line = cstring_new(0);
  xml_node *headers = cxml_node_create(nullptr, nullptr, "headers", 7);
  if (line == nullptr || headers == nullptr) {
    cstring_destroy(&line);
    cxml_node_destroy(nullptr, &headers);
    return h;
  }
  if (ctx != nullptr) ++ctx->header_blocks;
  xml_node *target = nullptr;
  uint32_t fields = 0;
  cfile_line piece{};
  bool cut = false;
  while (read_line(&f, &piece, line, &cut)) {
    target = cmime_parse_822(ctx, headers, line, target, &fields);
    if (target == nullptr || target == CMIME_HEADER_FAILED) break;
    if (cut && target != headers && target->name != nullptr)
      cmime_header_field_cut(ctx, target->name->buffer, target->name->length, false);
  }
  cfile_line_release(&piece);
  cstring_destroy(&line);
  h.element = headers;
  if (target == CMIME_HEADER_FAILED || !content_type(&h) || !disposition_parameters(&h)) {
    cxml_node_destroy(nullptr, &headers);
    return cmime_headers{};
  }
  transfer_encoding(&h);
  disposition_kind(headers);
  return h;
}
