// message_top_fields - the header fields of a stored message, top first
//
// Only the header is read, and at most kTopFieldsBytes of it: the fields
// that matter here stand at the top, where the own MTA and its filters put
// them. Lines end in LF or CR LF; a line that begins with a blank continues
// the field before it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/receiver_fields.h"
#include "support/clog.h"

namespace {

// The header text of the stored copy, up to the blank line or the bound.
int read_header(clog_info *log, const char *path, std::string *text) {
  FILE *file = fopen(path, "rb");
  if (file == nullptr) {
    clog(log, CLOG_ERROR, "DL: Could not read the header of %s (%s)", path, strerror(errno));
    return -1;
  }
  char chunk[8192];
  size_t got = 0;
  while (text->size() < kTopFieldsBytes && (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
    const size_t start = text->size() >= 3 ? text->size() - 3 : 0;
    text->append(chunk, got);
    const size_t end = text->find("\n\n", start);
    const size_t end_crlf = text->find("\n\r\n", start);
    if (end != std::string::npos || end_crlf != std::string::npos) break;
  }
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    clog(log, CLOG_ERROR, "DL: Could not read the header of %s", path);
    return -1;
  }
  if (text->size() > kTopFieldsBytes) text->resize(kTopFieldsBytes);
  return 0;
}

}  // namespace

int message_top_fields(clog_info *log, const char *path, std::vector<top_field> *fields) {
  fields->clear();
  std::string text;
  if (read_header(log, path, &text) != 0) return -1;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut at the bound is left out
    size_t length = end - at;
    if (length > 0 && text[end - 1] == '\r') --length;
    const char *line = text.data() + at;
    at = end + 1;
    if (length == 0) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (fields->empty()) break;
      fields->back().value.append("\r\n").append(line, length);
      continue;
    }
    const char *colon = static_cast<const char *>(memchr(line, ':', length));
    if (colon == nullptr) break;
    size_t name_length = static_cast<size_t>(colon - line);
    while (name_length > 0 && (line[name_length - 1] == ' ' || line[name_length - 1] == '\t'))
      --name_length;
    if (name_length == 0) break;
    fields->push_back({std::string(line, name_length),
                       std::string(colon + 1, length - static_cast<size_t>(colon + 1 - line))});
  }
  return 0;
}
