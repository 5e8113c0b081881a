// cmime_part_file_reserve - go on in a new part file before a write that would pass the limit
//
// Every decoder splits its output the same way, only the count it tests
// differs: the body decoders pass the bytes of the write to come, so a part
// file never passes the limit; uuencode and TNEF pass 0, so the test looks
// at what the file already holds and a file may pass the limit by one write.

#include "mime/cmime_internal.h"

int cmime_part_file_reserve(cmime_parse_context *ctx, cfile **part, xml_node *file_element,
                            int64_t count) {
  if (part == nullptr || *part == nullptr) return -1;
  if ((*part)->offset + count <= CMIME_PART_LIMIT) return 0;
  return cmime_part_file_next(ctx, part, file_element);
}
