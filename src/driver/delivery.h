// delivery.h - the pieces of one message's delivery (deliver_message in
// driver.h): the part-file fields of the form, the part-file clean-up and the
// post to one delivery entry.
#pragma once

#include "driver/curl_binding.h"

struct clog_info;
struct run_config;
struct xml_node;

// Appends one file-upload field per part file of `element` and of its `sub`
// descendants to the form (head, tail), in document order: the element's
// `file` children and their `tempname` children in order, then each `sub`,
// depth first. Each field is named by the part file's path and holds its
// bytes. Returns 0, or -1 (logged ERROR) when a field could not be added.
int add_sub_files(clog_info *log, xml_node *element, curl_httppost **head, curl_httppost **tail);

// Deletes every part file listed below `element` and its `sub` descendants
// (cfile_unlink). A file that is already gone is not reported; any other
// failure is logged at WARN. Returns 0.
int del_sub_files(clog_info *log, xml_node *element);

// Posts the completed message document `email` with its part files to one
// delivery entry (url, user, password) through the shared transfer handle
// and judges the reply. Returns 1 when the script accepted the message (HTTP
// status 2xx and an empty reply), 0 otherwise; every refusal and failed
// transfer is logged. The password never reaches the log or the dumps.
[[nodiscard]] int post_message(clog_info *log, const run_config *config, CURL *curl,
                               xml_node *email, const char *url, const char *user,
                               const char *password);
