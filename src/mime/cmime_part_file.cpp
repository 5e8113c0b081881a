// cmime_part_file - create, list, write and close the part files of a body
//
// Shared by every decoder (text, quoted-printable, base64, uuencode, TNEF),
// so that all part files are made, listed and checked the same way. A part
// file is listed in its `tempname` the moment it exists: when the parse is
// given up, cmime_part_file_remove_all finds every one of them there. A file
// that cannot be listed is removed at once.
//
// Part files are written through cfile's write buffer (one system write per
// 64 KiB instead of one per decoded line). A failed write may therefore show
// at a later write or only at the close, which is why the close result
// counts as much as every write result.

#include <cstring>

#include "mime/cmime.h"

namespace {

void discard(cfile *f) {
  cfile_close(&f);
  cfile_unlink(f->path);
  cfile_free(&f);
}

cfile *make(const cstring *tmpl) {
  if (tmpl == nullptr || tmpl->buffer == nullptr) return nullptr;
  cfile *f = cfile_mkstemp(tmpl->buffer);
  // Without a write buffer the writes still reach the file, one by one.
  if (f != nullptr) (void)cfile_setbuffered(&f, 1);
  return f;
}

// Adds a `tempname` holding the part file's path as the last one under
// file_element. False when memory runs out.
bool list(clog_info *log, xml_node *file_element, const cfile *f) {
  xml_node *tempname = cxml_node_create(log, nullptr, "tempname", 8);
  if (tempname == nullptr) return false;
  int length = static_cast<int>(strlen(f->path));
  cstring *text = cxml_node_adddata(log, tempname, f->path, length);
  if (text == nullptr || text->length != length ||
      cxml_node_addnode(log, file_element, tempname) != 1) {
    cxml_node_free(log, tempname);
    return false;
  }
  return true;
}

void remove_files(clog_info *log, xml_node *file_element) {
  cxml_node_iterate(log, file_element);
  while (xml_node *tempname = cxml_node_next(log, file_element, "tempname")) {
    if (tempname->data != nullptr) cfile_unlink(tempname->data->buffer);
  }
}

}  // namespace

cmime_part_file cmime_part_file_begin(clog_info *log, const cstring *tmpl,
                                      xml_node *parent) {
  cfile *f = make(tmpl);
  if (f == nullptr) return {};
  xml_node *element = cxml_node_create(log, nullptr, "file", 4);
  if (element == nullptr || !list(log, element, f) ||
      cxml_node_addnode(log, parent, element) != 1) {
    cxml_node_free(log, element);
    discard(f);
    return {};
  }
  return {f, element};
}

cfile *cmime_part_file_continue(clog_info *log, const cstring *tmpl,
                                xml_node *file_element) {
  cfile *f = make(tmpl);
  if (f == nullptr) return nullptr;
  if (file_element == nullptr || !list(log, file_element, f)) {
    discard(f);
    return nullptr;
  }
  return f;
}

int cmime_part_file_write(clog_info *, cfile **part, const void *bytes,
                          size_t count) {
  if (part == nullptr || *part == nullptr) return -1;
  if (count == 0) return 0;
  return cfile_write(part, bytes, count) == static_cast<ssize_t>(count) ? 0 : -1;
}

int cmime_part_file_close(cfile **part) {
  if (part == nullptr || *part == nullptr) return 0;
  int closed = cfile_close(part);
  cfile_free(part);
  *part = nullptr;
  return closed == 0 ? 0 : -1;
}

int cmime_part_file_next(clog_info *log, const cstring *tmpl, cfile **part,
                         xml_node *file_element) {
  if (cmime_part_file_close(part) != 0) return -1;
  *part = cmime_part_file_continue(log, tmpl, file_element);
  return *part != nullptr ? 0 : -1;
}

void cmime_part_file_remove_all(clog_info *log, xml_node *tree) {
  if (tree == nullptr) return;
  cxml_node_iterate(log, tree);
  while (xml_node *file = cxml_node_next(log, tree, "file")) remove_files(log, file);
  cxml_node_iterate(log, tree);
  while (xml_node *sub = cxml_node_next(log, tree, "sub")) cmime_part_file_remove_all(log, sub);
}
