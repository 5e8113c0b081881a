// spam_json - the own filter's spam verdict for the parser script
//
// The topmost of the verdict fields counts: SpamAssassin's X-Spam-Status
// ("Yes, score=6.1 required=5.0 tests=..."; "hits=" in old versions) or
// rspamd's X-Spamd-Result ("default: False [1.20 / 15.00]; SYMBOL(...)") or
// X-Rspamd-Score ("1.20", a score alone). A value these shapes do not fit
// is a WARN line and no field.
#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "driver/receiver_fields.h"
#include "support/clog.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char *skip_blanks(const char *p) {
  while (blank(*p)) ++p;
  return p;
}

// A finite decimal number at *p, moving *p past it; false without one.
bool number_at(const char **p, double *out) {
  char *end = nullptr;
  const double value = strtod(*p, &end);
  if (end == *p || !std::isfinite(value)) return false;
  // strtod also reads hexadecimal and "inf": only plain decimals count.
  for (const char *c = *p; c < end; ++c)
    if (strchr("+-.0123456789eE", *c) == nullptr) return false;
  *p = end;
  *out = value;
  return true;
}

// The number after `key` ("score=") at the start of a word, or false.
bool keyed_number(const char *text, const char *key, double *out) {
  const size_t length = strlen(key);
  for (const char *p = text; (p = strstr(p, key)) != nullptr; p += length) {
    if (p != text && !blank(p[-1]) && p[-1] != ',') continue;
    const char *value = p + length;
    if (number_at(&value, out)) return true;
  }
  return false;
}

bool spamassassin(const char *text, nlohmann::json *verdict) {
  const char *p = skip_blanks(text);
  bool is_spam = false;
  if (strncasecmp(p, "yes", 3) == 0)
    is_spam = true;
  else if (strncasecmp(p, "no", 2) != 0)
    return false;
  double score = 0, required = 0;
  if (!keyed_number(p, "score=", &score) && !keyed_number(p, "hits=", &score)) return false;
  if (!keyed_number(p, "required=", &required)) return false;
  *verdict = {
      {"score", score}, {"required", required}, {"is_spam", is_spam}, {"source", "spamassassin"}};
  return true;
}

bool spamd_result(const char *text, nlohmann::json *verdict) {
  const char *p = strchr(text, ':');
  if (p == nullptr) return false;
  p = skip_blanks(p + 1);
  bool is_spam = false;
  if (strncasecmp(p, "true", 4) == 0)
    is_spam = true;
  else if (strncasecmp(p, "false", 5) != 0)
    return false;
  p = strchr(p, '[');
  if (p == nullptr) return false;
  p = skip_blanks(p + 1);
  double score = 0, required = 0;
  if (!number_at(&p, &score)) return false;
  p = skip_blanks(p);
  if (*p != '/') return false;
  p = skip_blanks(p + 1);
  if (!number_at(&p, &required) || *skip_blanks(p) != ']') return false;
  *verdict = {{"score", score}, {"required", required}, {"is_spam", is_spam}, {"source", "rspamd"}};
  return true;
}

bool rspamd_score(const char *text, nlohmann::json *verdict) {
  const char *p = skip_blanks(text);
  double score = 0;
  if (!number_at(&p, &score) || *skip_blanks(p) != '\0') return false;
  *verdict = {{"score", score}, {"required", nullptr}, {"is_spam", nullptr}, {"source", "rspamd"}};
  return true;
}

}  // namespace

std::string spam_json(clog_info *log, const std::vector<top_field> &fields) {
  static constexpr struct {
    const char *name;
    bool (*read)(const char *, nlohmann::json *);
  } kReaders[] = {
      {"X-Spam-Status", spamassassin},
      {"X-Spamd-Result", spamd_result},
      {"X-Rspamd-Score", rspamd_score},
  };
  for (const top_field &field : fields)
    for (const auto &reader : kReaders) {
      if (strcasecmp(field.name.c_str(), reader.name) != 0) continue;
      nlohmann::json verdict;
      if (!reader.read(field.value.c_str(), &verdict)) {
        clog(log, CLOG_WARN, "DL: The %s field \"%.80s\" is no verdict; no spam field is posted",
             reader.name, field.value.c_str());
        return "";
      }
      return verdict.dump();
    }
  return "";
}
