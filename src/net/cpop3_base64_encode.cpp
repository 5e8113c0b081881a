// cpop3_base64_encode - base64 of a SASL response (RFC 4648, padded)
//
// The encoder is csasl's; this name stays for the clients that use it.
#include "net/cpop3_internal.h"
#include "net/csasl.h"

int cpop3_base64_encode(const unsigned char *bytes, int size, char *out) {
  return csasl_base64_encode(bytes, size, out);
}
