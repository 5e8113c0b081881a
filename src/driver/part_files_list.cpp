// part_files_list - the part files of a message document, walked once
//
// Every post uploads the same files and the clean-up removes them, so the
// document is walked once per message and the list serves all of them.
// Only where no list could be made (no memory) are the part files removed
// by walking the document itself.
#include "driver/delivery.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"
#include "xml/cxml.h"

namespace {

int collect(clog_info *log, xml_node *element, linkedlist *parts) {
  cxml_node_iterate(log, element);
  while (xml_node *file = cxml_node_next(log, element, "file")) {
    cxml_node_iterate(log, file);
    while (xml_node *tempname = cxml_node_next(log, file, "tempname")) {
      if (tempname->data == nullptr || tempname->data->length == 0) continue;
      if (linkedlist_add(parts, tempname->data) != 1) return -1;
    }
  }
  cxml_node_iterate(log, element);
  while (xml_node *sub = cxml_node_next(log, element, "sub"))
    if (collect(log, sub, parts) != 0) return -1;
  return 0;
}

void remove_walk(clog_info *log, xml_node *element) {
  cxml_node_iterate(log, element);
  while (xml_node *file = cxml_node_next(log, element, "file")) {
    cxml_node_iterate(log, file);
    while (xml_node *tempname = cxml_node_next(log, file, "tempname"))
      if (tempname->data != nullptr && tempname->data->length > 0)
        cfile_unlink(tempname->data->buffer);
  }
  cxml_node_iterate(log, element);
  while (xml_node *sub = cxml_node_next(log, element, "sub")) remove_walk(log, sub);
}

}  // namespace

void part_files_remove_all(clog_info *log, xml_node *element) {
  if (element != nullptr) remove_walk(log, element);
}

linkedlist *part_files_list(clog_info *log, xml_node *element) {
  linkedlist *parts = linkedlist_new(0, nullptr);
  if (parts != nullptr && (element == nullptr || collect(log, element, parts) == 0)) return parts;
  linkedlist_destroy(&parts);
  clog(log, CLOG_ERROR, "DL: Out of memory while listing the part files");
  return nullptr;
}
