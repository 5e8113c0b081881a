// Fuzz target: the Authentication-Results reader (cmime_authres_parse).
//
// A value it takes is written out again in a canonical form (every value
// quoted, one space between words) and read back: the second reading must
// give the same record, so no byte of a value can change what the record
// says when it is read again. A refused value leaves the record empty.
#include <cctype>
#include <string>

#include "fuzz_support.h"
#include "mime/cmime.h"

namespace {

// Reads the input into a record, checks the record's shape, writes it out with canonical, reads
// that text into a second record and compares the two with same. Free text passes through quoted
// on the way out, while method, result and property names go in bare, so the entry point checks
// those names before it builds the text. Each failed check ends the process through fuzz_fault, so
// later steps can count on the earlier ones.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string canonical(const cmime_authres &a) {
  std::string out = quoted(a.authserv_id);
  if (!a.version.empty()) out += " " + a.version;
  // A record may hold no results at all; the id mx alone gives "mx"; none.
  if (a.results.empty()) return out + "; none";
  for (const cmime_authres_result &r : a.results) {
    // Method spf, version 1 and result pass give ; spf/1=pass, and an empty version drops the
    // slash too.
    out += "; " + r.method + (r.version.empty() ? "" : "/" + r.version) + "=" + r.result;
    // An empty reason is left out, but a property with an empty value is still written, as
    // name="", because the number of properties is compared.
    if (!r.reason.empty()) out += " reason=" + quoted(r.reason);
    for (const cmime_authres_property &p : r.properties)
      out += " " + p.name + "=" + quoted(p.value);
  }
  return out;
}

bool same(const cmime_authres &a, const cmime_authres &b) {
  // The counts are compared first, so the index i below is in range for both lists.
  if (a.authserv_id != b.authserv_id || a.version != b.version ||
      a.results.size() != b.results.size())
    return false;
  for (size_t i = 0; i < a.results.size(); ++i) {
    const cmime_authres_result &x = a.results[i];
    const cmime_authres_result &y = b.results[i];
    if (x.method != y.method || x.version != y.version || x.result != y.result ||
        x.reason != y.reason || x.properties.size() != y.properties.size())
      return false;
    for (size_t j = 0; j < x.properties.size(); ++j)
      if (x.properties[j].name != y.properties[j].name ||
          x.properties[j].value != y.properties[j].value)
        return false;
  }
  return true;
}

bool lower_keyword(const std::string &word) {
  // The loop would let an empty word through.
  if (word.empty()) return false;
  // The casts matter: a negative char passed to islower or isdigit is undefined behaviour.
  for (char ch : word)
    if (!(std::islower(static_cast<unsigned char>(ch)) ||
          std::isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  cmime_authres first;
  const char *why = nullptr;
  if (cmime_authres_parse(reinterpret_cast<const char *>(data), size, &first, &why) != 0) {
    if (why == nullptr) torvane_fuzz::fuzz_fault("refused without a reason");
    if (!first.authserv_id.empty() || !first.results.empty())
      torvane_fuzz::fuzz_fault("a refused value left a record");
    return 0;
  }
  if (first.authserv_id.empty()) torvane_fuzz::fuzz_fault("taken without an authserv-id");
  if (first.results.size() > static_cast<size_t>(CMIME_AUTHRES_MAX_RESULTS))
    torvane_fuzz::fuzz_fault("more results than the limit");
  for (const cmime_authres_result &r : first.results) {
    if (!lower_keyword(r.method) || !lower_keyword(r.result))
      torvane_fuzz::fuzz_fault("a method or result that is not a lower-case keyword");
    for (const cmime_authres_property &p : r.properties)
      if (!lower_keyword(p.name) || p.name.find('.') == std::string::npos)
        torvane_fuzz::fuzz_fault("a property name that is not ptype.property");
  }
  std::string again = canonical(first);
  // A fresh record, so nothing from the first reading can carry over into the comparison.
  cmime_authres second;
  if (cmime_authres_parse(again.data(), again.size(), &second, &why) != 0)
    torvane_fuzz::fuzz_fault("the canonical form was refused (" + std::string(why) + "): " + again);
  if (!same(first, second))
    torvane_fuzz::fuzz_fault("the canonical form reads differently: " + again);
  return 0;
}
