// deliver_message - parse one stored message and post it to every entry
//
// A message counts as delivered when at least one entry accepted it and no
// entry was defective. Its part files are removed whatever happened (they
// can be made again from the stored message); the stored message itself is
// removed only once delivered, or always with superclean, so an undelivered
// message waits in the temporary directory for a re-import through the pipe.
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "driver/delivery.h"
#include "driver/driver.h"
#include "mime/cmime.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "xml/cxml.h"

namespace {

struct tally {
  int32_t accepted_count = 0;
  int32_t error_count = 0;
};

// One delivery entry: its first `parser` child must carry url, user and
// password; a defective entry counts as an error and is not posted to.
void deliver_to_entry(clog_info *log, const run_config *config, CURL *curl, xml_node *email,
                      xml_node *key, tally *counts) {
  xml_node *parser = cxml_node_get(log, key, "key", "parser", static_cast<const char *>(nullptr));
  if (parser == nullptr) {
    counts->error_count++;
    clog(log, CLOG_ERROR, "Parser could not be found for the key!");
    return;
  }
  // url, user and password, in this order: the first one missing makes the
  // entry defective.
  static constexpr struct {
    const char *name;
    const char *missing;
  } required[] = {
      {"url", "URL could not be found for the key parser!"},
      {"user", "User could not be found for the URL parser!"},
      {"password", "Password could not be found for the URL parser!"},
  };
  const char *values[std::size(required)];
  for (size_t i = 0; i < std::size(required); ++i) {
    values[i] = cxml_node_getattribute(log, parser, required[i].name);
    if (values[i] == nullptr) {
      counts->error_count++;
      clog(log, CLOG_ERROR, "%s", required[i].missing);
      return;
    }
  }
  counts->accepted_count += post_message(log, config, curl, email, values[0], values[1], values[2]);
}

tally deliver_to_all(clog_info *log, const run_config *config, xml_node *root, CURL *curl,
                     xml_node *email) {
  tally counts;
  if (root == nullptr) return counts;
  cxml_node_iterate(log, root);
  while (xml_node *key = cxml_node_next(log, root, "key"))
    deliver_to_entry(log, config, curl, email, key, &counts);
  return counts;
}

}  // namespace

int deliver_message(clog_info *log, const run_config *config, xml_node *root, CURL *curl,
                    const char *message_path) {
  int status = TORVANE_EX_OK;
  bool delivered = false;
  xml_node *email = nullptr;
  cfile *file = cfile_open(message_path, O_RDONLY);
  if (file == nullptr) {
    clog(log, CLOG_FATAL, "DL: Could not open the stored email %s (%s)", message_path,
         strerror(errno));
    status = TORVANE_EX_SOFTWARE;
  } else if ((email = cmime_file_parse(log, &file, config->mime_template)) == nullptr ||
             document_complete(log, email, message_path) != 0) {
    // A parse that gave up has removed its part files already; a document
    // that could not be completed is not posted half-made.
    clog(log, CLOG_FATAL, "The email %s could not be parsed!", message_path);
    status = TORVANE_EX_SOFTWARE;
  } else {
    tally counts = deliver_to_all(log, config, root, curl, email);
    delivered = counts.accepted_count > 0 && counts.error_count == 0;
    if (!delivered) {
      clog(log, CLOG_FATAL, "The email %s could not be delivered!", message_path);
      status = TORVANE_EX_SOFTWARE;
    }
  }

  if (file != nullptr) cfile_close(&file);
  if (delivered || config->superclean != 0) cfile_unlink(message_path);
  if (file != nullptr) cfile_free(&file);
  del_sub_files(log, email);
  cxml_node_free(log, email);
  return status;
}
