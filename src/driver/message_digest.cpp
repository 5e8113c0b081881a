// message_digest_wanted, message_digest_file - the stored message's SHA-256
//
// The digest is the idempotency key of a message and the subject of its
// signature. Pipe mode takes it while standard input is stored (save_input);
// a POP3 message, and a copy an earlier run stored, gets it from its file
// here, in one sequential read just before it is parsed.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "driver/delivery.h"
#include "driver/driver.h"
#include "support/cdigest.h"
#include "support/cfile.h"
#include "support/clog.h"
#include "support/raii.h"
#include "xml/cxml.h"

bool message_digest_wanted(clog_info *log, const run_config *config, xml_node *root) {
  if (config->idempotency != 0) return true;
  if (root == nullptr) return false;
  for (xml_node *key = config_key_next(root, nullptr); key != nullptr;
       key = config_key_next(root, key)) {
    xml_node *parser = cxml_node_get(log, key, "key", "parser", static_cast<const char *>(nullptr));
    const char *secret = cxml_node_getattribute(log, parser, "secret");
    if (secret != nullptr && secret[0] != '\0') return true;
  }
  return false;
}

int message_digest_file(clog_info *log, const char *path, char *out) {
  cfile_owner file(cfile_open(path, O_RDONLY));
  cdigest_owner digest(cdigest_new());
  if (file == nullptr || digest == nullptr) {
    clog(log, CLOG_ERROR, "DL: Could not take the SHA-256 of %s (%s)", path,
         file == nullptr ? strerror(errno) : "no digest");
    return -1;
  }
  cfile *raw = file.get();
  char chunk[CFILE_PIPE_CHUNK];
  for (;;) {
    ssize_t got = cfile_read(&raw, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      clog(log, CLOG_ERROR, "DL: Could not read %s for its SHA-256 (%s)", path, strerror(errno));
      return -1;
    }
    cdigest_update(digest.get(), chunk, static_cast<size_t>(got));
  }
  unsigned char bytes[CDIGEST_SHA256_SIZE];
  if (cdigest_final(digest.get(), bytes) != 0) {
    clog(log, CLOG_ERROR, "DL: Could not take the SHA-256 of %s", path);
    return -1;
  }
  cdigest_hex(bytes, sizeof bytes, out);
  return 0;
}
