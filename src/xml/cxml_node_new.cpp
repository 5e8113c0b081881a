// cxml_node_new - make an element with every field null
#include "xml/cxml_internal.h"

xml_node *cxml_node_new(clog_info *log) { return cxml_node_alloc(log, nullptr, 0, 0); }
