// cimap_command, cimap_command_send, cimap_await - one command and its replies
//
// Each command carries a tag of its own ("A1", "A2", ...), and only one is
// in flight at a time, so the tagged reply that ends it must carry exactly
// that tag: any other tag means the dialogue is out of step (a reply sent
// twice, text injected on the path) and the session is given up before a
// misread reply can lead to an action on the wrong message.
#include <cstdio>
#include <cstring>

#include "net/cimap_internal.h"
#include "net/csocket_internal.h"
#include "support/clog.h"

int cimap_command_send(clog_info *log, cimap *imap, const std::string &command, char *tag,
                       int size) {
  if (imap->lost != 0) return -1;
  snprintf(tag, static_cast<size_t>(size), "A%u", ++imap->tag_seq);
  std::string line;
  line.reserve(strlen(tag) + 1 + command.size() + 2);
  line.append(tag).append(" ").append(command).append("\r\n");
  imap->failure[0] = '\0';
  imap->code[0] = '\0';
  const int result = cimap_send(log, imap, line.data(), static_cast<int>(line.size()));
  cimap_wipe(&line);
  return result;
}

int cimap_await(clog_info *log, cimap *imap, const char *what, const char *tag, cimap_reply *reply,
                bool continuation) {
  for (;;) {
    if (cimap_response_read(log, imap, reply) != 0) return -1;
    if (reply->kind == CIMAP_REPLY_CONTINUATION) {
      if (continuation) return CIMAP_DATA;
      return cimap_protocol_error(log, imap, what, "a continuation that was not asked for");
    }
    if (reply->kind == CIMAP_REPLY_UNTAGGED) {
      if (reply->status == CIMAP_BYE && imap->logging_out == 0) {
        clog(log, CLOG_ERROR, "%s(): the server ended the session: %s", what, reply->text);
        cimap_fail(imap, "the server ended the session: %s", reply->text);
        cimap_abandon(log, imap);
        return -1;
      }
      continue;
    }
    if (strcmp(reply->tag, tag) != 0) {
      char why[96];
      char shown[32];
      csocket_printable(reply->tag, shown, sizeof shown);
      snprintf(why, sizeof why, "a reply tagged %s where %s was due", shown, tag);
      return cimap_protocol_error(log, imap, what, why);
    }
    if (reply->status != CIMAP_OK) {
      cimap_fail(imap, "%s", reply->text);
      snprintf(imap->code, sizeof imap->code, "%s", reply->code);
    }
    return reply->status;
  }
}

int cimap_command(clog_info *log, cimap *imap, const char *what, const std::string &command,
                  cimap_reply *reply, const size_t *literal_ends, int literals) {
  cimap_reply local{};
  if (reply == nullptr) reply = &local;
  imap->trycreate = 0;
  // Each synchronising literal waits for the server's "+" before the rest.
  size_t sent = 0;
  char tag[16];
  for (int i = 0; i <= literals; ++i) {
    const size_t end = i < literals ? literal_ends[i] : command.size();
    std::string piece = command.substr(sent, end - sent);
    int result = 0;
    if (i == 0) {
      if (i == literals)
        return cimap_command_send(log, imap, piece, tag, sizeof tag) != 0
                   ? -1
                   : cimap_await(log, imap, what, tag, reply);
      piece.resize(piece.size() - 2);  // cimap_command_send adds the CR LF
      result = cimap_command_send(log, imap, piece, tag, sizeof tag);
    } else {
      if (i == literals) piece.append("\r\n");
      result = cimap_send(log, imap, piece.data(), static_cast<int>(piece.size()));
    }
    cimap_wipe(&piece);
    if (result != 0) return -1;
    if (i == literals) break;
    const int got = cimap_await(log, imap, what, tag, reply, true);
    if (got != CIMAP_DATA) return got;  // refused before the literal: the command is over
    sent = end;
  }
  return cimap_await(log, imap, what, tag, reply);
}
