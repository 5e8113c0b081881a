// cxml_fn_start - expat start-element handler: open a new element
//
// The element is pushed on the open element stack before it is linked into
// the tree, so that a document nested deeper than the stack (or an exhausted
// heap) is refused cleanly: the element that does not fit is released, the
// record is marked failed, every later event is ignored, and the read
// reports failure. The tree built so far stays whole for cxml_root_destroy.
#include <expat.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "support/stack.h"
#include "xml/cxml_internal.h"

// Marks the record failed after logging why; later events are ignored.
static void refuse(xml_data *doc, xml_node *element, const char *reason, const char *name) {
  clog(doc->log, CLOG_ERROR, "cxml_fn_start(): %s \"%.80s\", document refused", reason, name);
  cxml_node_destroy(doc->log, &element);
  doc->failed = 1;
}

// Names the element and copies its attributes; false when memory ran out.
static bool fill(xml_data *doc, xml_node *element, const char *name, const char **attributes) {
  clog(doc->log, CLOG_TRACE, "XML: xml_fn_start(), saving name to node name");
  element->name = cstring_import(name, static_cast<int>(strlen(name)));
  if (element->name == nullptr) return false;
  clog(doc->log, CLOG_TRACE, "XML: xml_fn_start(), Checking for attachments");
  for (const char **pair = attributes; pair[0] != nullptr; pair += 2)
    if (!cxml_node_addattribute(doc->log, element, pair[0], pair[1])) return false;
  return true;
}

void cxml_fn_start(void *user_data, const char *name, const char **attributes) {
  auto *doc = static_cast<xml_data *>(user_data);
  assert(doc != nullptr && name != nullptr && attributes != nullptr);
  if (doc->failed) return;
  clog(doc->log, CLOG_TRACE, "XML: xml_fn_start(), creating node for \"%.80s\"", name);
  xml_node *element = cxml_node_new(doc->log);
  if (element == nullptr) return refuse(doc, nullptr, "no memory for element", name);
  if (!fill(doc, element, name, attributes))
    return refuse(doc, element, "no memory for element", name);

  auto *parent = static_cast<xml_node *>(stack_peek(doc->stack));
  if (parent == nullptr && doc->root != nullptr)
    return refuse(doc, element, "record already holds a document, element", name);
  errno = 0;
  if (!stack_push(doc->stack, element)) {
    if (errno != ERANGE) return refuse(doc, element, "no memory to open element", name);
    clog(doc->log, CLOG_ERROR,
         "cxml_fn_start(): \"%.80s\" is nested deeper than %u elements, "
         "document refused",
         name, static_cast<unsigned>(stack_size(doc->stack)));
    cxml_node_destroy(doc->log, &element);
    doc->failed = 1;
    return;
  }

  clog(doc->log, CLOG_TRACE, "XML: xml_fn_start(), Saving self to xml dom");
  if (parent == nullptr) {
    doc->root = element;
  } else if (!cxml_node_addnode(doc->log, parent, element)) {
    (void)stack_pop(doc->stack);
    return refuse(doc, element, "no memory to attach element", name);
  }
  if (doc->on_element != nullptr && doc->parser != nullptr)
    doc->on_element(
        element,
        static_cast<uint32_t>(XML_GetCurrentLineNumber(static_cast<XML_Parser>(doc->parser))),
        doc->on_element_context);
  clog(doc->log, CLOG_TRACE, "XML: xml_fn_start(), done creating node");
}
