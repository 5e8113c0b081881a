// add_sub_files - one upload field per part file, in document order
//
// A body longer than the part-file limit is spread over several part files,
// so it arrives as consecutive fields that the script joins in order. The
// field name is the part file's full path (the text of its `tempname`),
// which is how the script matches uploads to the document.
#include "driver/delivery.h"
#include "support/clog.h"
#include "support/cstring.h"
#include "support/linkedlist.h"

int add_sub_files(clog_info *log, linkedlist *parts, curl_httppost **head, curl_httppost **tail) {
  linkedlist_iterate(parts);
  while (auto *path = static_cast<const cstring *>(linkedlist_next(parts))) {
    CURLFORMcode code = g_curl.dl_curl_formadd(head, tail, CURLFORM_COPYNAME, path->buffer,
                                               CURLFORM_FILE, path->buffer, CURLFORM_END);
    if (code != CURL_FORMADD_OK) {
      clog(log, CLOG_ERROR, "cURL: Could not add the part file %s to the form (%d)", path->buffer,
           static_cast<int>(code));
      return -1;
    }
  }
  return 0;
}
