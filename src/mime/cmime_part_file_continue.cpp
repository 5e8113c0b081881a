// cmime_part_file_continue - create the next part file of a body and list it
//
// A part file is listed in its `tempname` the moment it exists (and in the
// parse's list of part files by its callers, which removes them all when
// the parse is given up). A file that cannot be listed is removed at once. Part files are
// written through cfile's write buffer (one system write per MiB instead
// of one per decoded line); without it the writes still reach the file.
// With a writer for the parse the buffers and the close go to that writer.

#include <cerrno>
#include <cstring>

#include "mime/cmime_internal.h"

namespace {

// Adds a `tempname` holding the path as the last one under file_element.
bool list(clog_info *log, xml_node *file_element, const char *path) {
  xml_node *tempname = cxml_node_create(log, nullptr, "tempname", 8);
  if (tempname == nullptr) return false;
  int length = static_cast<int>(strlen(path));
  cstring *text = cxml_node_adddata(log, tempname, path, length);
  if (text == nullptr || text->length != length ||
      cxml_node_addnode(log, file_element, tempname) != 1) {
    cxml_node_destroy(log, &tempname);
    return false;
  }
  return true;
}

}  // namespace

cfile *cmime_part_file_continue(cmime_parse_context *ctx, xml_node *file_element) {
  if (ctx->where == nullptr || file_element == nullptr) return nullptr;
  cfile *f = spool_file_new(ctx->where, spool_kind::part);
  if (f == nullptr) {
    cmime_part_file_failed(ctx, errno);
    return nullptr;
  }
  (void)spool_behind_set(&f, ctx->writer);
  if (!list(ctx->log, file_element, f->path)) {
    cmime_part_file_discard(ctx, &f);
    return nullptr;
  }
  return f;
}
