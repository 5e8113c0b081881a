// add_sub_files - one upload field per part file, in document order
//
// A body longer than the part-file limit is spread over several part files,
// so it arrives as consecutive fields that the script joins in order. The
// field name is the part file's full path (the text of its `tempname`),
// which is how the script matches uploads to the document.
#include "driver/delivery.h"
#include "support/cstring.h"
#include "xml/cxml.h"

namespace {

int add_upload(clog_info *log, const cstring *path, curl_httppost **head, curl_httppost **tail) {
  CURLFORMcode code = g_curl.dl_curl_formadd(head, tail, CURLFORM_COPYNAME, path->buffer,
                                             CURLFORM_FILE, path->buffer, CURLFORM_END);
  if (code != CURL_FORMADD_OK) {
    clog(log, CLOG_ERROR, "cURL: Could not add the part file %s to the form (%d)", path->buffer,
         static_cast<int>(code));
    return -1;
  }
  return 0;
}

int add_file_element(clog_info *log, xml_node *file, curl_httppost **head, curl_httppost **tail) {
  cxml_node_iterate(log, file);
  while (xml_node *tempname = cxml_node_next(log, file, "tempname")) {
    if (tempname->data == nullptr || tempname->data->length == 0) continue;
    if (add_upload(log, tempname->data, head, tail) < 0) return -1;
  }
  return 0;
}

}  // namespace

int add_sub_files(clog_info *log, xml_node *element, curl_httppost **head, curl_httppost **tail) {
  if (element == nullptr) return 0;
  cxml_node_iterate(log, element);
  while (xml_node *file = cxml_node_next(log, element, "file"))
    if (add_file_element(log, file, head, tail) < 0) return -1;
  cxml_node_iterate(log, element);
  while (xml_node *sub = cxml_node_next(log, element, "sub"))
    if (add_sub_files(log, sub, head, tail) < 0) return -1;
  return 0;
}
