// spool_record_write - the kept record of a stored copy, whole or not at all
//
// The record is what tells a re-import that the copy beside it is a kept
// message and what to post it with, so a crash must leave either the old
// record or the new one: cfile_replace writes it under a temporary name
// beside the record (created exclusively, never through a link), syncs it,
// renames it over the record and syncs the directory. The text is one "key value" line each; bytes
// of a value that could break a line (control bytes) and "%" are written as
// %XX.
#include <cerrno>
#include <cstring>
#include <string>

#include "spool/spool.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

void append_value(std::string &out, const char *key, const std::string &value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += key;
  out += ' ';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || byte == '%') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '\n';
}

std::string record_text(const spool_record &record) {
  std::string text = "torvane-kept 1\n";
  append_value(text, "origin", record.origin);
  text += "first-kept " + std::to_string(record.first_kept) + "\n";
  text += "last-attempt " + std::to_string(record.last_attempt) + "\n";
  text += "attempts " + std::to_string(record.attempts) + "\n";
  if (record.has_sender) append_value(text, "sender", record.sender);
  if (record.has_recipient) append_value(text, "recipient", record.recipient);
  return text;
}

int write_text(void *text, cfile **f) {
  const auto *bytes = static_cast<std::string *>(text);
  return cfile_write(f, bytes->data(), bytes->size()) < 0 ? -1 : 0;
}

}  // namespace

int spool_record_write(clog_info *log, const char *stored_path, const spool_record *record) {
  const std::string path = spool_record_path(stored_path);
  const std::string temporary = path + ".new";
  std::string text = record_text(*record);
  // Only the run that holds the copy writes its record, so a file under the
  // temporary name was left by a writer that did not finish.
  const cfile_replacement replacement{path.c_str(), temporary.c_str(), true,
                                      write_text,   nullptr,           &text};
  cfile_replace_step failed = cfile_replace_step::none;
  if (cfile_replace(&replacement, &failed) == 0) return 0;
  const int error = errno;
  if (failed == cfile_replace_step::folder)
    clog(log, CLOG_ERROR, "DL: Could not sync the kept record %s to disk: %s", path.c_str(),
         strerror(error));
  else
    clog(log, CLOG_ERROR, "DL: Could not record %s as kept: %s: %s", stored_path,
         failed == cfile_replace_step::create ? temporary.c_str() : path.c_str(), strerror(error));
  return -1;
}
