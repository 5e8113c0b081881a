// cmime_header_field_cut - count a header field cut at a limit
//
// The parser writes no log lines; the counts and the first field's name
// travel in the parse's context to cmime_outcome, for the driver's WARN line.
#include <cstring>

#include "mime/cmime_internal.h"

void cmime_header_field_cut(cmime_parse_context *ctx, const char *name, int32_t length,
                            bool dropped) {
  if (ctx == nullptr) return;
  cmime_outcome &o = ctx->outcome;
  if (o.fields_cut == 0 && o.fields_dropped == 0 && name != nullptr && length > 0) {
    size_t shown = static_cast<size_t>(length);
    if (shown >= sizeof o.cut_field) shown = sizeof o.cut_field - 1;
    memcpy(o.cut_field, name, shown);
    o.cut_field[shown] = '\0';
  }
  ++(dropped ? o.fields_dropped : o.fields_cut);
}
