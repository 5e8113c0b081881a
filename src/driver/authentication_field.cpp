// authentication_json - the own MTA's sender checks for the parser script
//
// Only fields the own MTA (or its milters) wrote can be trusted, and they
// stand at the top of the message: the walk from the top takes every
// Authentication-Results field whose authserv-id is one of the configured
// names, passes over the fields a delivery and its filters add there
// (Return-Path, Delivered-To, X-Original-To, ARC-*, X-Spam-*, X-Spamd-*,
// X-Rspamd-*, X-Virus-*, DKIM-Signature) and over one Received field (the
// own MTA's: a milter writes its field just above or just below it), and
// stops at a second Received field, at an Authentication-Results field of
// another id or one that does not parse, and at any other field: the first
// one the sender may have written. A sender's forged field below that
// point is never reached.
//
// spf, dmarc and arc have one result per message: the topmost counts and
// a second one is a WARN line. dkim (one per signature) and every other
// method are arrays, in the fields' order.
#include <strings.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "driver/receiver_fields.h"
#include "mime/cmime.h"
#include "support/clog.h"

namespace {

bool named(const std::string &name, const char *want) {
  return strcasecmp(name.c_str(), want) == 0;
}

bool starts(const std::string &name, const char *prefix) {
  return strncasecmp(name.c_str(), prefix, strlen(prefix)) == 0;
}

// A field the delivery or a filter puts at the top, above the sender's.
bool passed_over(const std::string &name) {
  static constexpr const char *kNames[] = {"Return-Path", "Delivered-To", "X-Original-To",
                                           "DKIM-Signature"};
  static constexpr const char *kPrefixes[] = {"ARC-", "X-Spam-", "X-Spamd-", "X-Rspamd-",
                                              "X-Virus-"};
  for (const char *one : kNames)
    if (named(name, one)) return true;
  for (const char *one : kPrefixes)
    if (starts(name, one)) return true;
  return false;
}

// Whether `id` is one of the new-line separated names of `ids`.
bool trusted_id(const char *ids, const std::string &id) {
  for (const char *p = ids; *p != '\0';) {
    const char *end = strchr(p, '\n');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (length == id.size() && length > 0 && strncasecmp(p, id.c_str(), length) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

bool singular(const std::string &method) {
  return method == "spf" || method == "dmarc" || method == "arc";
}

nlohmann::json result_object(const cmime_authres_result &result) {
  nlohmann::json object = nlohmann::json::object();
  object["result"] = result.result;
  if (!result.version.empty()) object["version"] = result.version;
  if (!result.reason.empty()) object["reason"] = result.reason;
  for (const cmime_authres_property &property : result.properties)
    if (!object.contains(property.name)) object[property.name] = property.value;
  return object;
}

void add_result(clog_info *log, const cmime_authres &field, const cmime_authres_result &result,
                nlohmann::json *document) {
  nlohmann::json &slot = (*document)[result.method];
  if (!singular(result.method)) {
    if (slot.is_null()) slot = nlohmann::json::array();
    slot.push_back(result_object(result));
    return;
  }
  if (slot.is_null()) {
    slot = result_object(result);
    return;
  }
  clog(log, CLOG_WARN,
       "DL: Authentication-Results of %.200s: a second %s result (%.40s) is left out; the "
       "topmost (%.40s) counts",
       field.authserv_id.c_str(), result.method.c_str(), result.result.c_str(),
       slot["result"].get<std::string>().c_str());
}

}  // namespace

std::string authentication_json(clog_info *log, const char *ids,
                                const std::vector<top_field> &fields) {
  if (ids == nullptr || ids[0] == '\0') return "";
  nlohmann::json document = nlohmann::json::object();
  bool taken = false;
  bool received_seen = false;
  for (const top_field &field : fields) {
    if (named(field.name, "Received")) {
      if (received_seen) break;
      received_seen = true;
      continue;
    }
    if (!named(field.name, "Authentication-Results")) {
      if (passed_over(field.name)) continue;
      break;
    }
    cmime_authres parsed;
    const char *why = nullptr;
    if (cmime_authres_parse(field.value.data(), field.value.size(), &parsed, &why) != 0) {
      clog(log, CLOG_WARN, "DL: An Authentication-Results field is left out: %s",
           why != nullptr ? why : "it does not parse");
      break;
    }
    if (!trusted_id(ids, parsed.authserv_id)) break;
    if (!taken) document["authserv_id"] = parsed.authserv_id;
    taken = true;
    for (const cmime_authres_result &result : parsed.results)
      add_result(log, parsed, result, &document);
  }
  if (!taken) return "";
  try {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception &) {
    return "";
  }
}
