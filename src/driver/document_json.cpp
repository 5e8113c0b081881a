// document_json - the message document as JSON text
//
// The JSON form carries the same elements under the same names as the XML
// text: an element is a member of its parent's object, named as the XML
// writer names it (reduced to A-Za-z0-9_.-); its attributes are members
// "@name", its text the member "#text". An element that holds nothing but
// text is a string. Whether a member is an array does not depend on the
// message but on where the element stands: where the document may hold an
// element of that name more than once (every header field, sub, tempname,
// the file of a sub, the titles of a TNEF part) it is always an array, else
// never, so a receiver's code reads every message the same way. The table
// of element kinds below is that rule; it is the JSON schema's
// (share/torvane/torvane-document.schema.json) in code.
//
// Strings are always well-formed UTF-8: a text that is not, or that holds a
// character XML forbids, is converted as the `utf8` setting converts raw
// header bytes (cmime_utf8_text: Windows-1252 for a text that is not UTF-8,
// U+FFFD for what is left), so a JSON string is the text the XML form gives
// a strict parser.
//
// Written by hand rather than with nlohmann-json: the tree is already the
// document, and a second tree of it (nlohmann's, which would also throw on
// the invalid UTF-8 this writer converts) would double the memory a message
// of thousands of parts takes. As the XML writer does, a first pass counts
// the bytes and the second writes into a string of that size.
#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "mime/cmime.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

struct element_kind;

// A child an element of some kind may have: its name, whether it may
// repeat there, and its own kind (null: text only, a string).
struct child_rule {
  const char *name;
  bool many;
  const element_kind *kind;
};

struct element_kind {
  const child_rule *children;  // the children this kind has, by name
  size_t count;
  bool text;    // "#text" is always written (a header field's value)
  bool fields;  // the children are header fields: any name, each an array,
                // a string unless listed
};

template <size_t N>
constexpr element_kind kind_of(const child_rule (&children)[N], bool text = false) {
  return {children, N, text, false};
}

// Anything the other kinds do not expect: attributes, every child as an
// array, the text when there is one. The schema has no place for it, so a
// document that needs it fails validation instead of losing the element.
constexpr element_kind kGeneric = {nullptr, 0, false, false};

constexpr child_rule kTitleChildren[] = {{"filename", false, nullptr}};
constexpr element_kind kTitle = kind_of(kTitleChildren);

constexpr child_rule kFileChildren[] = {{"tempname", true, nullptr}};
constexpr element_kind kFile = kind_of(kFileChildren);

constexpr child_rule kContentTypeChildren[] = {
    {"boundary", false, nullptr}, {"charset", false, nullptr}, {"name", false, nullptr}};
constexpr element_kind kContentType = kind_of(kContentTypeChildren, true);

constexpr element_kind kTransferEncoding = {nullptr, 0, true, false};

constexpr child_rule kDispositionChildren[] = {{"filename", false, nullptr},
                                               {"size", false, nullptr}};
constexpr element_kind kDisposition = kind_of(kDispositionChildren, true);

// The header fields with more than a value; every other field is a string.
constexpr child_rule kFieldKinds[] = {{"content-disposition", true, &kDisposition},
                                      {"content-transfer-encoding", true, &kTransferEncoding},
                                      {"content-type", true, &kContentType}};
constexpr element_kind kHeaders = {kFieldKinds, std::size(kFieldKinds), false, true};

// A sub holds sub elements: its kind is declared before its children.
extern const element_kind kSub;
const child_rule kSubChildren[] = {{"content-disposition", true, &kTitle},
                                   {"file", true, &kFile},
                                   {"headers", false, &kHeaders},
                                   {"parent-boundary", false, nullptr},
                                   {"sub", true, &kSub}};
const element_kind kSub = kind_of(kSubChildren);

const child_rule kEmailChildren[] = {{"file", false, &kFile},
                                     {"headers", false, &kHeaders},
                                     {"parser_version", false, nullptr},
                                     {"sub", true, &kSub},
                                     {"torvmail", false, nullptr}};
const element_kind kEmail = kind_of(kEmailChildren);

// How a child written as `name` is written in an element of `kind`.
child_rule rule_for(const element_kind &kind, const std::string &name) {
  for (size_t i = 0; i < kind.count; ++i)
    if (name == kind.children[i].name) return kind.children[i];
  return {"", true, kind.fields ? nullptr : &kGeneric};
}

// The text being written, or with a null `out` only its size counted.
struct writer {
  cstring *out;
  bool failed;
  size_t counted;
};

void put(writer &w, const char *bytes, size_t count) {
  if (w.failed || count == 0) return;
  if (w.out == nullptr)
    w.counted += count;
  else if (cstring_append(w.out, bytes, static_cast<int>(count)) != 0)
    w.failed = true;
}

void put(writer &w, const char *text) { put(w, text, strlen(text)); }

// A JSON string of UTF-8 bytes: quote, backslash and control characters
// escaped, everything else as it is.
void put_escaped(writer &w, const char *bytes, size_t length) {
  static constexpr char hex[] = "0123456789abcdef";
  put(w, "\"", 1);
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(w, bytes + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        put(w, "\\\"", 2);
        break;
      case '\\':
        put(w, "\\\\", 2);
        break;
      case '\n':
        put(w, "\\n", 2);
        break;
      case '\r':
        put(w, "\\r", 2);
        break;
      case '\t':
        put(w, "\\t", 2);
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        put(w, escape, sizeof escape);
      }
    }
  }
  put(w, bytes + run, length - run);
  put(w, "\"", 1);
}

// A text of the document as a JSON string (see the top of the file).
void put_text(writer &w, const cstring *text) {
  if (text == nullptr || text->buffer == nullptr || text->length <= 0) {
    put(w, "\"\"", 2);
    return;
  }
  if (cmime_utf8_clean(text->buffer, text->length)) {
    put_escaped(w, text->buffer, static_cast<size_t>(text->length));
    return;
  }
  cstring_owner converted(cstring_new(text->length + text->length / 2));
  if (converted == nullptr || cmime_utf8_text(text->buffer, text->length, converted.get()) != 0) {
    w.failed = true;
    return;
  }
  put_escaped(w, converted->buffer, static_cast<size_t>(converted->length));
}

// The name as the XML writer writes it.
std::string cleaned(const char *name) {
  if (name == nullptr) return "_";
  cstring raw{const_cast<char *>(name), static_cast<int32_t>(strlen(name)), 0, 0};
  cstring_owner clean(cxml_node_tostring_clean_element(&raw));
  if (clean == nullptr) throw std::bad_alloc();
  return std::string(clean->buffer, static_cast<size_t>(clean->length));
}

std::string cleaned(const cstring *name) {
  return name != nullptr && name->buffer != nullptr ? cleaned(name->buffer) : std::string("_");
}

void put_key(writer &w, bool &first, const std::string &key) {
  if (!first) put(w, ",", 1);
  first = false;
  put_escaped(w, key.data(), key.size());
  put(w, ":", 1);
}

void put_value(writer &w, const xml_node *element, const element_kind *kind);

// An element of an object kind: attributes, children grouped by the name
// they are written under (in name order, each group in document order),
// then the text.
void put_object(writer &w, const xml_node *element, const element_kind &kind) {
  put(w, "{", 1);
  bool first = true;
  std::vector<std::string> attribute_names;
  for (const xml_attribute *a = cxml_node_first_attribute(nullptr, element); a != nullptr;
       a = cxml_attribute_next(nullptr, a)) {
    std::string name(1, '@');
    name.append(cleaned(cxml_attribute_name(nullptr, a)));
    // Of two attributes written under one name the XML writer keeps the first.
    if (std::find(attribute_names.begin(), attribute_names.end(), name) != attribute_names.end())
      continue;
    put_key(w, first, name);
    std::string value = cleaned(cxml_attribute_value(nullptr, a));
    put_escaped(w, value.data(), value.size());
    attribute_names.push_back(std::move(name));
  }
  std::vector<std::pair<std::string, const xml_node *>> children;
  for (const xml_node *child = cxml_node_first_child(nullptr, element); child != nullptr;
       child = cxml_node_next_child(nullptr, child))
    children.emplace_back(cleaned(child->name), child);
  std::stable_sort(children.begin(), children.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (size_t i = 0; i < children.size() && !w.failed;) {
    size_t end = i + 1;
    while (end < children.size() && children[end].first == children[i].first) ++end;
    const child_rule rule = rule_for(kind, children[i].first);
    put_key(w, first, children[i].first);
    if (rule.many) {
      put(w, "[", 1);
      for (size_t k = i; k < end; ++k) {
        if (k > i) put(w, ",", 1);
        put_value(w, children[k].second, rule.kind);
      }
      put(w, "]", 1);
    } else {
      // Where the document holds one such element there is only one.
      put_value(w, children[i].second, rule.kind);
    }
    i = end;
  }
  if (kind.text || (element->data != nullptr && element->data->length > 0)) {
    put_key(w, first, "#text");
    put_text(w, element->data);
  }
  put(w, "}", 1);
}

void put_value(writer &w, const xml_node *element, const element_kind *kind) {
  if (kind == nullptr)
    put_text(w, element->data);
  else
    put_object(w, element, *kind);
}

void write_document(writer &w, const xml_node *email) {
  put(w, "{\"email\":");
  put_object(w, email, kEmail);
  put(w, "}\n");
}

}  // namespace

cstring *document_json(const xml_node *email) {
  if (email == nullptr) return nullptr;
  try {
    writer size{nullptr, false, 0};
    write_document(size, email);
    if (size.failed || size.counted >= INT32_MAX - 1) return nullptr;
    cstring_owner out(cstring_new(static_cast<int>(size.counted) + 1));
    if (out == nullptr) return nullptr;
    writer w{out.get(), false, 0};
    write_document(w, email);
    return w.failed ? nullptr : out.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
