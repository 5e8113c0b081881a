// cmime_upload_name - the file name a part gives itself, fit for an upload
//
// The name comes from the Content-Disposition value's filename parameter,
// else from the Content-Type value's name parameter. RFC 2231 forms win
// over the plain one of the same field: "filename*=charset'lang'%XX..." and
// the continuations "filename*0*=", "filename*1=", ... (joined from 0 while
// they follow on). A plain value may hold RFC 2047 encoded words, as many
// mail programs write them. The result is UTF-8 with every path part (up to
// the last '/' or '\') and every control byte removed; "." and ".." are no
// names.
#include <strings.h>

#include <cstring>
#include <map>
#include <string>

#include "mime/cmime.h"
#include "mime/cmime_internal.h"
#include "support/cstring.h"
#include "support/raii.h"

namespace {

struct parameter_parts {
  std::string plain;  // name="..."
  bool has_plain = false;
  std::map<int, std::pair<std::string, bool>> sections;  // N -> (value, extended)
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control bytes left out: a name holds none.
std::string without_controls(const std::string &text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  return out;
}

std::string percent_decoded(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads the parameters of a field value (after its first ';') whose name is
// `name` or one of its RFC 2231 forms.
parameter_parts parameters_named(const char *value, size_t length, const char *name) {
  parameter_parts found;
  const size_t name_length = strlen(name);
  size_t at = 0;
  // Skip the type or disposition itself.
  while (at < length && value[at] != ';') {
    if (value[at] == '"')
      for (++at; at < length && value[at] != '"'; ++at)
        if (value[at] == '\\') ++at;
    ++at;
  }
  while (at < length) {
    ++at;  // the ';'
    while (at < length && strchr(" \t\r\n", value[at]) != nullptr) ++at;
    const size_t key_start = at;
    while (at < length && value[at] != '=' && value[at] != ';') ++at;
    size_t key_end = at;
    while (key_end > key_start && strchr(" \t\r\n", value[key_end - 1]) != nullptr) --key_end;
    std::string text;
    if (at < length && value[at] == '=') {
      ++at;
      while (at < length && strchr(" \t\r\n", value[at]) != nullptr) ++at;
      if (at < length && value[at] == '"') {
        for (++at; at < length && value[at] != '"'; ++at) {
          if (value[at] == '\\' && at + 1 < length) ++at;
          text.push_back(value[at]);
        }
        if (at < length) ++at;
        while (at < length && value[at] != ';') ++at;
      } else {
        const size_t start = at;
        while (at < length && value[at] != ';') ++at;
        size_t end = at;
        while (end > start && strchr(" \t\r\n", value[end - 1]) != nullptr) --end;
        text.assign(value + start, end - start);
      }
    }
    const char *key = value + key_start;
    const size_t key_length = key_end - key_start;
    if (key_length < name_length || strncasecmp(key, name, name_length) != 0) continue;
    const std::string rest(key + name_length, key_length - name_length);
    if (rest.empty()) {
      if (!found.has_plain) found.plain = text;
      found.has_plain = true;
    } else if (rest == "*") {
      found.sections.emplace(0, std::make_pair(text, true));
    } else if (rest[0] == '*' && rest.size() > 1) {
      const bool extended = rest.back() == '*';
      const std::string digits = rest.substr(1, rest.size() - 1 - (extended ? 1 : 0));
      if (digits.empty() || digits.size() > 3 ||
          digits.find_first_not_of("0123456789") != std::string::npos ||
          (digits.size() > 1 && digits[0] == '0'))
        continue;
      found.sections.emplace(std::stoi(digits), std::make_pair(text, extended));
    }
  }
  return found;
}

// The RFC 2231 value from its sections, as UTF-8; false without section 0.
bool extended_value(const parameter_parts &parts, std::string *out) {
  auto first = parts.sections.find(0);
  if (first == parts.sections.end()) return false;
  std::string charset;
  std::string bytes;
  int expected = 0;
  for (const auto &[number, section] : parts.sections) {
    if (number != expected++) break;
    std::string text = section.first;
    if (section.second && number == 0) {
      const size_t quote = text.find('\'');
      const size_t second = quote == std::string::npos ? quote : text.find('\'', quote + 1);
      if (second != std::string::npos) {
        charset = text.substr(0, quote);
        text = text.substr(second + 1);
      }
    }
    bytes += without_controls(section.second ? percent_decoded(text) : text);
  }
  cstring_owner converted(cstring_new(0));
  if (converted == nullptr) return false;
  if (charset.empty() ||
      cmime_utf8_charset(charset.data(), static_cast<int32_t>(charset.size()), bytes.data(),
                         static_cast<int32_t>(bytes.size()), converted.get()) != 0) {
    if (cmime_utf8_text(bytes.data(), static_cast<int32_t>(bytes.size()), converted.get()) != 0)
      return false;
  }
  out->assign(converted->buffer, static_cast<size_t>(converted->length));
  return true;
}

// A plain value with its encoded words decoded, as UTF-8.
bool plain_value(const std::string &text, std::string *out) {
  const std::string clean = without_controls(text);
  cstring_owner raw(cstring_import(clean.data(), static_cast<int>(clean.size())));
  if (raw == nullptr) return false;
  cstring_owner decoded(cmime_parse_subject_utf8(raw.get()));
  if (decoded == nullptr) return false;
  out->assign(decoded->buffer, static_cast<size_t>(decoded->length));
  return true;
}

std::string name_from(const char *value, size_t length, const char *parameter) {
  if (value == nullptr) return "";
  const parameter_parts parts = parameters_named(value, length, parameter);
  std::string name;
  if (!extended_value(parts, &name) && parts.has_plain) (void)plain_value(parts.plain, &name);
  return name;
}

// The last path part, without control characters (C0, DEL and C1) and
// surrounding blanks.
std::string fit_for_upload(const std::string &name) {
  const size_t slash = name.find_last_of("/\\");
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string out;
  for (size_t i = 0; i < last.size(); ++i) {
    const auto byte = static_cast<unsigned char>(last[i]);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (byte == 0xc2 && i + 1 < last.size() && static_cast<unsigned char>(last[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(last[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    out.push_back(last[i]);
  }
  const size_t start = out.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  out = out.substr(start, out.find_last_not_of(' ') - start + 1);
  if (out == "." || out == "..") return "";
  return out;
}

}  // namespace

std::string cmime_upload_name(const char *disposition, size_t disposition_length, const char *type,
                              size_t type_length) {
  std::string name = name_from(disposition, disposition_length, "filename");
  if (fit_for_upload(name).empty()) name = name_from(type, type_length, "name");
  return fit_for_upload(name);
}
