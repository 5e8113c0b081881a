// config_audit_watch, config_audit_stop, config_audit_line,
// config_audit_findings, config_audit_log - names in the configuration that
// nothing reads
//
// While the readers run, the XML lookups report every child and attribute
// name they are asked for, by the path of the element asked (the element
// itself has no parent link, so the paths are indexed once, before). A name
// is known when the table of config_known.cpp has it or a reader asked for
// it; whatever else stands in the file is reported with the nearest known
// name, or with the place where that name is read.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "driver/config_check.h"
#include "support/clog.h"
#include "xml/cxml.h"

namespace {

const char *name_of(const xml_node *element) {
  return element->name != nullptr && element->name->buffer != nullptr ? element->name->buffer : "";
}

void index_paths(config_audit *audit, const xml_node *element, const std::string &path) {
  audit->paths[element] = path;
  for (const xml_node *child = cxml_node_first_child(nullptr, element); child != nullptr;
       child = cxml_node_next_child(nullptr, child))
    index_paths(audit, child, path + "/" + name_of(child));
}

void child_asked(const xml_node *parent, const char *name, const xml_node *, void *context) {
  auto *audit = static_cast<config_audit *>(context);
  auto path = audit->paths.find(parent);
  if (path != audit->paths.end()) audit->children.emplace(path->second, name);
}

void attribute_asked(const xml_node *element, const char *name, void *context) {
  auto *audit = static_cast<config_audit *>(context);
  auto path = audit->paths.find(element);
  if (path == audit->paths.end()) return;
  audit->attributes.emplace(path->second, name);
  audit->last = element;
}

cxml_observer g_observer{child_asked, attribute_asked, nullptr};

// Edit distance of the two names, letters compared without case.
size_t distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                        tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name nearest to `name`, or "" when none is near enough (at
// most a third of the name's letters changed, and at least two).
std::string nearest(const std::string &name, const std::set<std::string> &known) {
  std::string best;
  size_t best_distance = std::max<size_t>(2, name.size() / 3) + 1;
  for (const std::string &candidate : known) {
    const size_t d = distance(name, candidate);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

// The element names known below `path`: the table's and those asked for.
std::set<std::string> known_children(const config_audit *audit, const std::string &path) {
  std::set<std::string> names;
  size_t count = 0;
  const config_known_element *table = config_known_table(&count);
  for (size_t i = 0; i < count; ++i)
    if (path == table[i].parent) names.insert(table[i].name);
  for (const auto &asked : audit->children)
    if (asked.first == path) names.insert(asked.second);
  return names;
}

// The attribute names known for an element at `path` with table row `row`.
std::set<std::string> known_attributes(const config_audit *audit, const std::string &path,
                                       const config_known_element *row) {
  std::set<std::string> names;
  if (row != nullptr) {
    const char *p = row->attributes;
    while (*p != '\0') {
      const char *end = strchr(p, ' ');
      if (end == nullptr) end = p + strlen(p);
      names.emplace(p, end);
      p = *end == ' ' ? end + 1 : end;
    }
  }
  for (const auto &asked : audit->attributes)
    if (asked.first == path) names.insert(asked.second);
  return names;
}

// The text of its pieces, one after the other.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

// The element `path` names, as written in the file: "<global>" for
// configuration/global.
std::string shown(const std::string &path) {
  const size_t slash = path.find('/');
  return joined({"<", slash == std::string::npos ? path : path.substr(slash + 1), ">"});
}

// Where else an element called `name` is read, or "".
std::string read_elsewhere(const config_audit *audit, const std::string &name) {
  size_t count = 0;
  const config_known_element *table = config_known_table(&count);
  for (size_t i = 0; i < count; ++i)
    if (name == table[i].name) return table[i].parent;
  for (const auto &asked : audit->children)
    if (asked.second == name) return asked.first;
  return "";
}

std::string unknown_element(const config_audit *audit, const std::string &path,
                            const std::string &name, const std::set<std::string> &known) {
  std::string text = joined({"unknown element <", name, "> in ", shown(path), ", ignored"});
  const std::string near = nearest(name, known);
  if (!near.empty()) return joined({text, "; did you mean ", near, "?"});
  const std::string elsewhere = read_elsewhere(audit, name);
  if (!elsewhere.empty() && elsewhere != path)
    return joined({text, "; ", name, " is read in ", shown(elsewhere)});
  return text;
}

std::string unknown_attribute(const std::string &path, const std::string &name,
                              const std::set<std::string> &known) {
  std::string text = joined({"unknown attribute ", name, " of ", shown(path), ", ignored"});
  const std::string near = nearest(name, known);
  return near.empty() ? text : joined({text, "; did you mean ", near, "?"});
}

void audit_element(const config_audit *audit, const xml_node *element, const std::string &path,
                   std::vector<config_finding> *findings) {
  const std::set<std::string> children = known_children(audit, path);
  std::map<std::string, const xml_node *> first_of;
  for (const xml_node *child = cxml_node_first_child(nullptr, element); child != nullptr;
       child = cxml_node_next_child(nullptr, child)) {
    const std::string name = name_of(child);
    const std::string child_path = path + "/" + name;
    const uint32_t line = config_audit_line(audit, child);
    if (children.count(name) == 0) {
      findings->push_back({line, unknown_element(audit, path, name, children)});
      continue;
    }
    const config_known_element *row = config_known_find(path.c_str(), name.c_str());
    auto [first, inserted] = first_of.emplace(name, child);
    if (!inserted && row != nullptr && !row->repeats) {
      findings->push_back(
          {line, joined({"<", name, "> stands again in ", shown(path),
                         ", ignored: only the first one (line ",
                         std::to_string(config_audit_line(audit, first->second)), ") is read"})});
      continue;
    }
    const std::set<std::string> attributes = known_attributes(audit, child_path, row);
    for (const xml_attribute *a = cxml_node_first_attribute(nullptr, child); a != nullptr;
         a = cxml_attribute_next(nullptr, a)) {
      const std::string attribute = cxml_attribute_name(nullptr, a);
      if (attributes.count(attribute) == 0)
        findings->push_back({line, unknown_attribute(child_path, attribute, attributes)});
    }
    if (row != nullptr && strcmp(row->attributes, "value") == 0 &&
        cxml_node_getattribute(nullptr, const_cast<xml_node *>(child), "value") == nullptr)
      findings->push_back({line,
                           joined({"<", name, "> has no value attribute (a setting is written <",
                                   name, " value=\"...\" />): the default stays"}),
                           true});
    audit_element(audit, child, child_path, findings);
  }
}

}  // namespace

void config_audit_watch(config_audit *audit, const xml_node *root) {
  if (root != nullptr) index_paths(audit, root, name_of(root));
  g_observer.context = audit;
  cxml_set_observer(nullptr, &g_observer);
}

void config_audit_stop(config_audit * /*audit*/) { cxml_set_observer(nullptr, nullptr); }

uint32_t config_audit_line(const config_audit *audit, const xml_node *element) {
  auto found = audit->lines.find(element);
  return found != audit->lines.end() ? found->second : 0;
}

std::vector<config_finding> config_audit_findings(const config_audit *audit, const xml_node *root) {
  std::vector<config_finding> findings;
  if (root == nullptr || strcmp(name_of(root), "configuration") != 0) return findings;
  audit_element(audit, root, "configuration", &findings);
  std::stable_sort(
      findings.begin(), findings.end(),
      [](const config_finding &a, const config_finding &b) { return a.line < b.line; });
  return findings;
}

void config_audit_log(clog_info *log, const config_audit *audit,
                      const std::vector<config_finding> &findings) {
  for (const config_finding &finding : findings)
    if (!finding.check_only)
      clog(log, CLOG_WARN, "XML: %s:%u: %s", audit->file.c_str(),
           static_cast<unsigned>(finding.line), finding.text.c_str());
}
