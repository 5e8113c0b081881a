// cmime_part_file_next - close a body's part file and go on in a new one

#include "mime/cmime_internal.h"

int cmime_part_file_next(clog_info *log, const cstring *tmpl, cfile **part,
                         xml_node *file_element) {
  if (cmime_part_file_close(part) != 0) return -1;
  *part = cmime_part_file_continue(log, tmpl, file_element);
  return *part != nullptr ? 0 : -1;
}
