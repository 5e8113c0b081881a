// add_sub_files - one upload field per part file, in document order
//
// A body longer than the part-file limit is spread over several part files,
// so it arrives as consecutive fields that the script joins in order. The
// field name is the part file's full path (the text of its `tempname`),
// which is how the script matches uploads to the document. With the
// upload_names setting each file also carries the part's own file name and
// content type instead of the part file's name and the library's guess.
#include "driver/delivery.h"
#include "spool/spool.h"
#include "support/clog.h"

int add_sub_files(clog_info *log, const spool_parts *parts, curl_httppost **head,
                  curl_httppost **tail, const upload_labels *labels) {
  for (const spool_part &part : parts->files) {
    const char *path = part.path.c_str();
    const auto label =
        labels != nullptr ? labels->find(part.path) : upload_labels::const_iterator{};
    CURLFORMcode code =
        labels != nullptr && label != labels->end()
            ? g_curl.dl_curl_formadd(head, tail, CURLFORM_COPYNAME, path, CURLFORM_FILE, path,
                                     CURLFORM_FILENAME, label->second.name.c_str(),
                                     CURLFORM_CONTENTTYPE, label->second.type.c_str(), CURLFORM_END)
            : g_curl.dl_curl_formadd(head, tail, CURLFORM_COPYNAME, path, CURLFORM_FILE, path,
                                     CURLFORM_END);
    if (code != CURL_FORMADD_OK) {
      clog(log, CLOG_ERROR, "cURL: Could not add the part file %s to the form (%d)", path,
           static_cast<int>(code));
      return -1;
    }
  }
  return 0;
}
