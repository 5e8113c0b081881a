// cimap_create - make a folder (one that is there already counts as made)
#include "net/cimap_internal.h"
#include "support/clog.h"

// Sends CREATE with the folder name as an IMAP string and waits for the tagged reply; the session
// must be logged in and not lost.
int cimap_create(clog_info *log, cimap *imap, const char *folder) {
  clog(log, CLOG_TRACE, "cimap_create(): creating a folder");
  if (imap->lost != 0 || imap->state < CIMAP_STATE_AUTHENTICATED) return -1;
  std::string command = "CREATE ";
  // One slot is enough: the name is the command's only string, so at most one literal.
  size_t ends[1];
  int literals = 0;
  if (cimap_append_string(&command, folder, imap->cap_literal_plus != 0, ends, &literals, 1) != 0) {
    clog(log, CLOG_ERROR, "cimap_create(): no folder name, or one holding CR or LF");
    return -1;
  }
  cimap_reply reply{};
  const int status = cimap_command(log, imap, "cimap_create", command, &reply, ends, literals);
  if (status == CIMAP_OK || (status == CIMAP_NO && cimap_word_is(reply.code, "ALREADYEXISTS")))
    return 0;
  // NO and BAD are above 0; -1 means the session was lost.
  if (status > 0) clog(log, CLOG_ERROR, "cimap_create(): refused: %s", imap->failure);
  return -1;
}
