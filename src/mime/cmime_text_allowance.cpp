// cmime_text_allowance - how much of a text from the message the document keeps
//
// Names of uuencoded files and TNEF titles are header text in all but
// name: each is stored three times (the file's name, the disposition's
// filename, the XML text), so thousands of long ones would cost as much
// as long header fields. They draw on the same budget.
#include <cstring>

#include "mime/cmime_internal.h"

int32_t cmime_text_allowance(cmime_parse_context *ctx, const char *what, const char *bytes,
                             int32_t length, int32_t copies) {
  if (ctx == nullptr || length <= CMIME_FIELD_PAST_BUDGET) return length;
  const int64_t cost = int64_t{length} * copies + CMIME_FIELD_COST;
  if (cost <= ctx->header_text_left) {
    ctx->header_text_left -= cost;
    return length;
  }
  cmime_header_field_cut(ctx, what, static_cast<int32_t>(strlen(what)), false);
  return cmime_utf8_cut(bytes, CMIME_FIELD_PAST_BUDGET);
}
