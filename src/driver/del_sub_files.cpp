// del_sub_files - remove the part files of a message document
//
// Runs whatever the outcome of the delivery: the decoded bodies can be made
// again from the stored message, which is what a failed delivery keeps.
#include <cerrno>
#include <cstring>

#include "driver/delivery.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

void delete_file_element(clog_info *log, xml_node *file) {
  cxml_node_iterate(log, file);
  while (xml_node *tempname = cxml_node_next(log, file, "tempname")) {
    if (tempname->data == nullptr || tempname->data->length == 0) continue;
    const char *path = tempname->data->buffer;
    if (cfile_unlink(path) != 0 && errno != ENOENT)
      clog(log, CLOG_WARN, "DL: Could not delete the part file %s (%s)", path, strerror(errno));
  }
}

}  // namespace

int del_sub_files(clog_info *log, xml_node *element) {
  if (element == nullptr) return 0;
  cxml_node_iterate(log, element);
  while (xml_node *file = cxml_node_next(log, element, "file")) delete_file_element(log, file);
  cxml_node_iterate(log, element);
  while (xml_node *sub = cxml_node_next(log, element, "sub")) del_sub_files(log, sub);
  return 0;
}
