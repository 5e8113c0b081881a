// cxml_node_tostring - write an element tree as XML text
//
// The layout is what the server-side parser script reads: a header line at
// depth 0, two spaces of indent per level, attributes and children in
// name order, children before the element's own text, the text on lines
// of its own in plain or CDATA form, " />" for an element with neither.
// Nothing is escaped: names and attribute values are reduced to safe
// characters, and any text that could be taken for markup goes into CDATA.
//
// The whole tree is written into one string. A first pass over the tree only
// counts the bytes, so that the string is allocated once at its final size:
// grown step by step, a document of many parts would leave every smaller
// copy behind in the heap. Every append is checked: a text that ran out of
// memory half-way would otherwise be posted as if it were the whole
// document, so the first failed append makes the result null.
#include <cstdlib>
#include <cstring>

#include "support/portable.h"
#include "xml/cxml_internal.h"

namespace {

// The text being written, or with a null `out` only its size counted, and
// whether every append so far went in.
struct writer {
  cstring *out;
  bool failed;
  size_t counted;
};

void put(writer &w, const void *bytes, size_t count) {
  if (w.failed) return;
  if (w.out == nullptr)
    w.counted += count;
  else if (cstring_append(w.out, bytes, static_cast<int>(count)) != 0)
    w.failed = true;
}

void put(writer &w, const char *text) { put(w, text, strlen(text)); }

void put(writer &w, const cstring *text) {
  put(w, text->buffer, static_cast<size_t>(text->length));
}

void put_indent(writer &w, int depth) {
  for (int i = 0; i < depth; ++i) put(w, "  ", 2);
}

cstring *clean_key(const char *name) {
  cstring raw{const_cast<char *>(name), static_cast<int32_t>(strlen(name)), 0, 0};
  return cxml_node_tostring_clean_element(&raw);
}

// Writes the cleaned form of `raw`; a missing name is written as the
// cleaning writes an empty one, "_", so the tag stays well-formed.
void put_clean(writer &w, const cstring *raw) {
  if (raw == nullptr || raw->buffer == nullptr) {
    put(w, "_");
    return;
  }
  if (w.failed) return;
  const int32_t put = cxml_clean_name_put(raw->buffer, raw->length, w.out);
  if (put < 0)
    w.failed = true;
  else if (w.out == nullptr)
    w.counted += static_cast<size_t>(put);
}

bool written_before(cstring *const *seen, size_t count, const cstring *name) {
  for (size_t i = 0; i < count; ++i)
    if (seen[i]->length == name->length && memcmp(seen[i]->buffer, name->buffer, name->length) == 0)
      return true;
  return false;
}

// Writes ` name="value"` per attribute. Two attributes that come out under
// the same cleaned name would make the tag ill-formed, so only the first of
// each written name is kept.
void put_attributes(writer &w, const xml_node *element) {
  uint32_t attributes = cxml_node_attribute_count(nullptr, element);
  if (attributes == 0) return;
  auto **seen = static_cast<cstring **>(calloc(attributes + 1, sizeof(cstring *)));
  if (seen == nullptr) {
    w.failed = true;
    return;
  }
  size_t count = 0;
  for (const xml_attribute *a = cxml_node_first_attribute(nullptr, element);
       a != nullptr && !w.failed; a = cxml_attribute_next(nullptr, a)) {
    cstring *name = clean_key(cxml_attribute_name(nullptr, a));
    cstring *value = clean_key(cxml_attribute_value(nullptr, a));
    if (name == nullptr || value == nullptr) {
      w.failed = true;
    } else if (!written_before(seen, count, name)) {
      seen[count++] = name;
      name = nullptr;  // kept in seen
      put(w, " ");
      put(w, seen[count - 1]);
      put(w, "=\"");
      put(w, value);
      put(w, "\"");
    }
    cstring_destroy(&name);
    cstring_destroy(&value);
  }
  for (size_t i = 0; i < count; ++i) cstring_destroy(&seen[i]);
  free(seen);
}

bool contains_cdata_end(const cstring *text) {
  return memmem(text->buffer, text->length, "]]>", 3) != nullptr;
}

// Plain text must read back unchanged: no blanks, controls, non-ASCII,
// '&' or '<' before the first zero byte, and no "]]>" anywhere.
bool needs_cdata(const cstring *text) {
  for (int32_t i = 0; i < text->length && text->buffer[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text->buffer[i]);
    if (c < 0x21 || c > 0x7E || c == '&' || c == '<') return true;
  }
  return contains_cdata_end(text);
}

// Writes the text inside CDATA; each "]]>" is split across two sections
// ("]]" ends one, ">" starts the next) so the reader gets the bytes back.
void put_cdata_body(writer &w, const cstring *text) {
  const char *rest = text->buffer;
  const char *end = text->buffer + text->length;
  while (const char *hit = static_cast<const char *>(memmem(rest, end - rest, "]]>", 3))) {
    put(w, rest, static_cast<size_t>(hit - rest));
    put(w, "]]]]><![CDATA[>");
    rest = hit + 3;
  }
  put(w, rest, static_cast<size_t>(end - rest));
}

void put_text(writer &w, const cstring *text, int depth) {
  put_indent(w, depth + 1);
  if (!needs_cdata(text)) {
    put(w, text);
    put(w, "\n");
    return;
  }
  put(w, "<![CDATA[\n");
  put_indent(w, depth + 2);
  put_cdata_body(w, text);
  put(w, "\n");
  put_indent(w, depth + 1);
  put(w, "]]>\n");
}

void put_element(writer &w, const xml_node *element, int depth) {
  put_indent(w, depth);
  put(w, "<");
  put_clean(w, element->name);
  put_attributes(w, element);
  bool has_children = cxml_node_first_child(nullptr, element) != nullptr;
  bool has_text = element->data != nullptr && element->data->length >= 1;
  if (!has_children && !has_text) {
    put(w, " />\n");
    return;
  }
  put(w, ">\n");
  if (has_children) {
    for (const xml_node *child = cxml_node_first_child(nullptr, element);
         child != nullptr && !w.failed; child = cxml_node_next_child(nullptr, child))
      put_element(w, child, depth + 1);
  }
  if (has_text) put_text(w, element->data, depth);
  put_indent(w, depth);
  put(w, "</");
  put_clean(w, element->name);
  put(w, ">\n");
}

void write_document(writer &w, const xml_node *element, int depth) {
  if (depth == 0) put(w, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  put_element(w, element, depth);
}

}  // namespace

cstring *cxml_node_tostring(clog_info * /*log*/, xml_node *element, int depth) {
  if (element == nullptr) return nullptr;
  writer size{nullptr, false, 0};
  write_document(size, element, depth);
  if (size.failed || size.counted >= INT32_MAX - 1) return nullptr;
  // A string grows when an append would fill it to the last byte, so the
  // text takes one byte more than it holds and its terminator.
  writer w{cstring_new(static_cast<int>(size.counted) + 1), false, 0};
  if (w.out == nullptr) return nullptr;
  write_document(w, element, depth);
  if (w.failed) {
    cstring_destroy(&w.out);
    return nullptr;
  }
  return w.out;
}
