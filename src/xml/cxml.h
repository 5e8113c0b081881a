// cxml.h - XML documents as trees of xml_node elements: building, querying,
// reading XML text with expat and writing XML text.
//
// An element keeps its attributes and its children ordered by name (byte
// order, strcmp): children and attributes are always seen in ascending name
// order, equal names keep the order in which they were added, and every
// lookup by name finds the first of them. A tree is owned by its top element.
//
// A message of many parts holds tens of thousands of elements, so an element
// is kept small: its attributes and children are filed in one red-black tree
// of its own whose links live in the entries themselves (an element's links
// in its own record, an attribute's in its one block with the name and the
// value), threaded so that it needs no parent links. Attaching a child or
// adding an attribute allocates nothing beyond the attribute itself, and
// every lookup and insertion stays logarithmic. The tree keeps no counts.
//
// Every operation takes the log handle first; a null handle logs nothing.
// The tree operations log at TRACE only. Every new record, string or tree an
// operation returns belongs to the caller.
//
// Results: cxml_node_addnode, cxml_node_addattribute and cxml_read_file
// return 1 for success and 0 for failure, as their callers
// and the configuration reader have always read them; the module's own
// helpers return pointers (null for failure) or nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/clog.h"
#include "support/cstring.h"
#include "support/raii.h"

struct stack;
struct xml_attribute;  // one name/value pair of an element (opaque)

// Links of an entry (element or attribute) in the tree of the element that
// holds it. Private to the module: read and changed only by src/xml.
struct cxml_link {
  uintptr_t left;   // left child, with the entry's colour (bit 0: red) and
                    // kind (bit 1: attribute) in its low bits
  uintptr_t right;  // right child, or with bit 0 set the next entry in order
                    // (a thread; 0 after the last entry)
};

// One element. Every field is null when the element is made; read `name`
// and `data`, and reach the rest through the operations below.
struct xml_node {
  cstring *name;       // element name exactly as supplied (any bytes)
  cstring *data;       // element text, built up by appending; null until added
  cxml_link link;      // this element's entry in its parent's tree
  cxml_link *entries;  // root of the tree of attributes and children, both
                       // owned here; attributes sort before children
  xml_node *cursor;    // child handed out last by cxml_node_next
};

// A document being read. One record is read into once: a second document
// read into a record that already has a root is refused.
struct xml_data {
  xml_node *root;  // document element, owned by the record; null until read
  ::stack *stack;  // open elements, innermost on top (limit 128); owns none
  clog_info *log;  // handle given to cxml_root_new; the handlers log here
  int32_t failed;  // 1 once the handlers refused the document (nesting
                   // beyond the stack, no memory); the read then fails
  // Set before the read when the caller wants the line of every element
  // (expat's line of its start tag): called once per element made, in
  // document order. Null: no calls.
  void (*on_element)(const xml_node *element, uint32_t line, void *context);
  void *on_element_context;
  // After a failed read: why (a static text: expat's description or the
  // system's error) and the line (0 when the failure had none).
  const char *error_text;
  uint32_t error_line;
  void *parser;  // the expat parser while a read runs; private to src/xml
};

// ---- building and releasing trees -------------------------------------

// New element with all fields null; null when memory is exhausted.
// Release with cxml_node_destroy.
[[nodiscard]] xml_node *cxml_node_new(clog_info *log);

// New element named by a copy of `length` bytes of `name`, attached as the
// last child of `parent` when parent is not null. The name lives in the
// element's own allocation and is fixed: read it, never append to it or
// release it (cxml_node_destroy does). Returns the element even when it could
// not be attached (a null name: then the caller still owns it); null only
// when the element cannot be allocated.
xml_node *cxml_node_create(clog_info *log, xml_node *parent, const char *name, int length);

// Attaches `child` (a top element, attached nowhere else) as the last of
// parent's children with its name; parent then owns it. Allocates nothing,
// so it cannot fail for memory: 1 on success, 0 only when the child has no
// name. Null parent or child is a contract breach (assertion).
int cxml_node_addnode(clog_info *log, xml_node *parent, xml_node *child);

// Adds copies of name and value as a further attribute (an existing name is
// not replaced). 1 on success, 0 for a null name or value or when memory
// runs out. A null element is a contract breach (assertion).
int cxml_node_addattribute(clog_info *log, xml_node *element, const char *name, const char *value);

// Appends `length` bytes of `text` to the element's text (made on the first
// call, exactly that long, in one heap block; no separator) and returns that
// text, which stays the element's; it grows and is released as any string.
// Null for a null element; a null text adds nothing. Logs nothing.
cstring *cxml_node_adddata(clog_info *log, xml_node *element, const char *text, int length);

// Releases the element, its attributes, text and every element below it,
// without recursion (any depth of nesting), and sets *p to null. Does not
// detach it from a parent. Null p or *p is ignored.
void cxml_node_destroy(clog_info *log, xml_node **p);
using cxml_node_owner = torvane::logged<xml_node, cxml_node_destroy>;

// Makes every later element and attribute allocation ask
// `admission->admit(name, length, admission->context)` first, with the name
// of the element (not zero-terminated; null for cxml_node_new) or attribute
// being made; a false answer fails that allocation as exhausted memory does.
// A null admission restores plain allocation. For tests of the out-of-memory
// paths of the callers: process-wide, so set it only while no other thread
// builds trees; the record must stay valid while it is set. Logs nothing.
struct cxml_admission {
  bool (*admit)(const char *name, size_t length, void *context);
  void *context;
};
void cxml_set_admission(clog_info *log, const cxml_admission *admission);

// Makes cxml_node_get, cxml_node_next and cxml_node_getattribute report
// every name they are asked for: `child` with the element searched, the
// name and the child found (null for a miss), `attribute` with the element
// and the name. A null observer ends the reports. For the configuration's
// check of names nobody reads: process-wide, so set it only while no other
// thread queries trees; the record must stay valid while it is set.
struct cxml_observer {
  void (*child)(const xml_node *parent, const char *name, const xml_node *found, void *context);
  void (*attribute)(const xml_node *element, const char *name, void *context);
  void *context;
};
void cxml_set_observer(clog_info *log, const cxml_observer *observer);

// ---- queries ----------------------------------------------------------

// Path lookup: name1 must be the element's own name, each further name picks
// the first child of that name of the element reached so far; the list ends
// with a null pointer. Returns the element reached, or null on any miss
// (also for no names at all). The result belongs to the tree.
xml_node *cxml_node_get(clog_info *log, xml_node *element, ...) __attribute__((sentinel));

// Value of the first attribute called `name`, or null (null element or name,
// no such attribute). The string belongs to the element.
const char *cxml_node_getattribute(clog_info *log, xml_node *element, const char *name);

// Restarts the element's iteration: the next cxml_node_next on it starts
// from its first child of the asked name. A null element is ignored.
void cxml_node_iterate(clog_info *log, xml_node *element);

// Next child called `name`: after cxml_node_iterate, successive calls give
// every child of that name in the order added, then null. One cursor per
// element: do not nest two loops over the same element. Null for a null
// element or name or an element without children.
xml_node *cxml_node_next(clog_info *log, xml_node *element, const char *name);

// First child in name order (equal names in the order added); null for a
// null element or one without children. Logs nothing, moves no cursor.
xml_node *cxml_node_first_child(clog_info *log, const xml_node *element);

// The child after `child` in its parent's name order; null after the last,
// for a null child and for a child that is attached nowhere. Logs nothing.
xml_node *cxml_node_next_child(clog_info *log, const xml_node *child);

// Number of attributes of the element; 0 for a null element. Counts them
// one by one (time linear in their number). Logs nothing.
uint32_t cxml_node_attribute_count(clog_info *log, const xml_node *element);

// First attribute in name order (equal names in the order added); null for
// a null element or one without attributes. It belongs to the element.
const xml_attribute *cxml_node_first_attribute(clog_info *log, const xml_node *element);

// The attribute after `attribute` in its element's name order; null after
// the last and for null.
const xml_attribute *cxml_attribute_next(clog_info *log, const xml_attribute *attribute);

// Name and value of an attribute (zero-terminated, owned by its element);
// null for a null attribute.
const char *cxml_attribute_name(clog_info *log, const xml_attribute *attribute);
const char *cxml_attribute_value(clog_info *log, const xml_attribute *attribute);

// ---- reading XML text -------------------------------------------------

// New empty document record with its open element stack (limit 128); null
// when memory is exhausted. Release with cxml_root_destroy.
[[nodiscard]] xml_data *cxml_root_new(clog_info *log);

// Parses the file at `path` into doc (read in 8192-byte steps). 1 on
// success; 0 on any failure, logged at ERROR or FATAL (expat's description
// and line number for XML errors; elements nested deeper than 128 give an
// ERROR "cxml_fn_start(): ..."). After a failure doc keeps the elements
// built so far; cxml_root_destroy releases them.
[[nodiscard]] int cxml_read_file(clog_info *log, xml_data *doc, const char *path);

// Releases the record, its stack and the whole tree under root, in any state
// (also after a failed read), and sets *p to null. Null p or *p is ignored.
void cxml_root_destroy(clog_info *log, xml_data **p);
using cxml_root_owner = torvane::logged<xml_data, cxml_root_destroy>;

// ---- writing XML text -------------------------------------------------

// XML text of the element and everything below it at nesting level `depth`
// (two spaces per level; depth 0 adds the header line and gives a complete
// document). Null for a null element, and when memory runs out: the text
// is whole or there is none. The tree is walked twice, to count and then
// to write, so the text is allocated once at its final size. The caller
// releases the result with cstring_destroy. Logs nothing.
[[nodiscard]] cstring *cxml_node_tostring(clog_info *log, xml_node *element, int depth);

// Cleaned copy of a name or attribute value, as the writer writes it: "_"
// in front unless the first byte is an ASCII letter or "_", then only the
// bytes A-Z a-z 0-9 _ . - (an empty input gives "_"). Null for a null input
// or one without buffer, or when memory is exhausted. The caller releases
// the result.
[[nodiscard]] cstring *cxml_node_tostring_clean_element(const cstring *name);
