// cmime_part_admit - count a part against the part limit of the parse
#include "mime/cmime_internal.h"

bool cmime_part_admit(cmime_parse_context *ctx) {
  if (ctx->max_parts <= 0) return true;
  if (ctx->parts >= ctx->max_parts) {
    ctx->outcome.too_many_parts = 1;
    return false;
  }
  ++ctx->parts;
  return true;
}
