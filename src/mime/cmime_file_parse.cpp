// cmime_file_parse - parse one stored message into its document and part files
//
// cmime_message_parse without the question whether the input was cut.

#include "mime/cmime_internal.h"

xml_node *cmime_file_parse(clog_info *log, cfile **file, const cstring *tmpl) {
  return cmime_message_parse(log, file, tmpl, 0, nullptr);
}
