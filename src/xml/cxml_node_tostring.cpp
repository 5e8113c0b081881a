// cxml_node_tostring - write an element tree as XML text
//
// The layout is what the server-side parser script reads: a header line at
// depth 0, two spaces of indent per level, attributes and children in map
// (name) order, children before the element's own text, the text on lines
// of its own in plain or CDATA form, " />" for an element with neither.
// Nothing is escaped: names and attribute values are reduced to safe
// characters, and any text that could be taken for markup goes into CDATA.
// Each element's text is built on its own and appended to its parent's.
#include <cstdlib>
#include <cstring>

#include "support/dict.h"
#include "support/portable.h"
#include "xml/cxml_internal.h"

static void append(cstring *out, const char *text) {
  cstring_strcat_imp(out, text, static_cast<int>(strlen(text)));
}

static void append_indent(cstring *out, int depth) {
  for (int i = 0; i < depth; ++i) cstring_strcat_imp(out, "  ", 2);
}

// Appends the cleaned form of `raw`; a missing name is written as the
// cleaning writes an empty one, "_", so the tag stays well-formed.
static void append_clean(cstring *out, const cstring *raw) {
  cstring *clean = cxml_node_tostring_clean_element(raw);
  if (clean == nullptr) {
    append(out, "_");
    return;
  }
  cstring_strcat(out, clean);
  cstring_free(clean);
}

static cstring *clean_key(const void *key) {
  const char *name = static_cast<const char *>(key);
  cstring raw{const_cast<char *>(name), static_cast<int32_t>(strlen(name)), 0, 0};
  return cxml_node_tostring_clean_element(&raw);
}

static bool written_before(cstring *const *seen, size_t count, const cstring *name) {
  for (size_t i = 0; i < count; ++i)
    if (seen[i]->length == name->length && memcmp(seen[i]->buffer, name->buffer, name->length) == 0)
      return true;
  return false;
}

// Writes ` name="value"` per attribute. Two attributes that come out under
// the same cleaned name would make the tag ill-formed, so only the first of
// each written name is kept.
static void write_attributes(cstring *out, dict *attributes) {
  if (attributes == nullptr) return;
  auto **seen = static_cast<cstring **>(calloc(dict_count(attributes) + 1, sizeof(cstring *)));
  if (seen == nullptr) return;
  size_t count = 0;
  for (dnode *n = dict_first(attributes); n != nullptr; n = dict_next(attributes, n)) {
    cstring *name = clean_key(n->dict_key);
    if (name == nullptr || written_before(seen, count, name)) {
      cstring_free(name);
      continue;
    }
    seen[count++] = name;
    append(out, " ");
    cstring_strcat(out, name);
    append(out, "=\"");
    cstring *value = clean_key(n->dict_value);
    if (value != nullptr) cstring_strcat(out, value);
    cstring_free(value);
    append(out, "\"");
  }
  for (size_t i = 0; i < count; ++i) cstring_free(seen[i]);
  free(seen);
}

static bool contains_cdata_end(const cstring *text) {
  return memmem(text->buffer, text->length, "]]>", 3) != nullptr;
}

// Plain text must read back unchanged: no blanks, controls, non-ASCII,
// '&' or '<' before the first zero byte, and no "]]>" anywhere.
static bool needs_cdata(const cstring *text) {
  for (int32_t i = 0; i < text->length && text->buffer[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text->buffer[i]);
    if (c < 0x21 || c > 0x7E || c == '&' || c == '<') return true;
  }
  return contains_cdata_end(text);
}

// Writes the text inside CDATA; each "]]>" is split across two sections
// ("]]" ends one, ">" starts the next) so the reader gets the bytes back.
static void append_cdata_body(cstring *out, const cstring *text) {
  const char *rest = text->buffer;
  const char *end = text->buffer + text->length;
  while (const char *hit = static_cast<const char *>(memmem(rest, end - rest, "]]>", 3))) {
    cstring_strcat_imp(out, rest, static_cast<int>(hit - rest));
    append(out, "]]]]><![CDATA[>");
    rest = hit + 3;
  }
  cstring_strcat_imp(out, rest, static_cast<int>(end - rest));
}

static void write_text(cstring *out, const cstring *text, int depth) {
  append_indent(out, depth + 1);
  if (!needs_cdata(text)) {
    cstring_strcat(out, text);
    append(out, "\n");
    return;
  }
  append(out, "<![CDATA[\n");
  append_indent(out, depth + 2);
  append_cdata_body(out, text);
  append(out, "\n");
  append_indent(out, depth + 1);
  append(out, "]]>\n");
}

// Appends every child's text; returns whether the start tag got closed.
static bool write_children(clog_info *log, cstring *out, dict *subs, int depth) {
  bool closed = false;
  if (subs == nullptr) return closed;
  for (dnode *n = dict_first(subs); n != nullptr; n = dict_next(subs, n)) {
    cstring *child = cxml_node_tostring(log, static_cast<xml_node *>(n->dict_value), depth + 1);
    if (child != nullptr && child->length > 0) {
      if (!closed) append(out, ">\n");
      closed = true;
      cstring_strcat(out, child);
    }
    if (child != nullptr) cstring_free(child);
  }
  return closed;
}

cstring *cxml_node_tostring(clog_info *log, xml_node *element, int depth) {
  if (element == nullptr) return nullptr;
  cstring *out = cstring_new(0);
  if (out == nullptr) return nullptr;
  if (depth == 0) append(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  append_indent(out, depth);
  append(out, "<");
  append_clean(out, element->name);
  write_attributes(out, element->attributes);
  bool closed = write_children(log, out, element->subs, depth);
  if (element->data != nullptr && element->data->length >= 1) {
    if (!closed) append(out, ">\n");
    closed = true;
    write_text(out, element->data, depth);
  }
  if (!closed) {
    append(out, " />\n");
    return out;
  }
  append_indent(out, depth);
  append(out, "</");
  append_clean(out, element->name);
  append(out, ">\n");
  return out;
}
