// cimap_probe - drives the IMAP client against a real server for the
// end-to-end tests (tests/e2e/test_imap_client.py); not installed.
//
//   cimap_probe HOST PORT none|starttls|imaps CAFILE USER PASSWORD MODE DIR
//
// MODE collect: selects INBOX, fetches every message of at most 1 MiB into
// DIR/<uid>.eml (a larger one is reported "too large"), then moves the first to "Done", sets \Seen
// on the second and deletes the third (the rest stay). MODE idle: selects INBOX, idles and prints
// "exists N" when new mail is announced (at most 20 s). Each step prints
// one line; a failed step prints "failed <step>: <reason>" and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/cimap.h"
#include "support/cfile.h"
#include "support/clog.h"

namespace {

int fail(cimap *imap, const char *step) {
  printf("failed %s: %s\n", step, imap->failure);
  return 1;
}

int collect(clog_info *log, cimap *imap, const std::string &dir) {
  std::vector<uint32_t> uids;
  if (cimap_uid_search(log, imap, "ALL", &uids) != 0) return fail(imap, "search");
  printf("found %zu\n", uids.size());
  for (uint32_t uid : uids) {
    const std::string path = dir + "/" + std::to_string(uid) + ".eml.XXXXXX";
    cfile *file = cfile_mkstemp(path.c_str());
    if (file == nullptr) return 1;
    cfile_owner owner(file);
    int64_t size = 0;
    const int result = cimap_uid_fetch_into(log, imap, uid, &file, 1 << 20, &size);
    if (result == CIMAP_FETCH_TOO_LARGE) {
      printf("too large %u %lld\n", uid, static_cast<long long>(size));
      continue;
    }
    if (result != CIMAP_FETCH_STORED) return fail(imap, "fetch");
    printf("fetched %u %lld %s\n", uid, static_cast<long long>(size), file->path);
  }
  if (uids.size() >= 1) {
    if (cimap_uid_move(log, imap, uids[0], "Done") != 0) return fail(imap, "move");
    printf("moved %u copyuid %u\n", uids[0], imap->copyuid_uid);
  }
  if (uids.size() >= 2) {
    if (cimap_uid_store_flags(log, imap, uids[1], "+FLAGS.SILENT (\\Seen)") != 0)
      return fail(imap, "seen");
    printf("seen %u\n", uids[1]);
  }
  if (uids.size() >= 3) {
    if (cimap_uid_store_flags(log, imap, uids[2], "+FLAGS.SILENT (\\Deleted)") != 0 ||
        cimap_uid_expunge(log, imap, uids[2]) != 0)
      return fail(imap, "delete");
    printf("deleted %u\n", uids[2]);
  }
  return 0;
}

int idle(clog_info *log, cimap *imap) {
  if (cimap_idle_start(log, imap) != 0) return fail(imap, "idle");
  printf("idling\n");
  fflush(stdout);
  bool exists = false;
  const int got = cimap_idle_wait(log, imap, 20, &exists);
  if (got < 0) return fail(imap, "wait");
  printf("exists %u\n", got == 1 ? imap->exists : 0);
  fflush(stdout);
  if (cimap_idle_done(log, imap) != 0) return fail(imap, "done");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 9) {
    fprintf(stderr, "usage: %s HOST PORT TLS CAFILE USER PASSWORD MODE DIR\n", argv[0]);
    return 64;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int tls = strcmp(argv[3], "imaps") == 0      ? CIMAP_TLS_IMAPS
                  : strcmp(argv[3], "starttls") == 0 ? CIMAP_TLS_STARTTLS
                                                     : CIMAP_TLS_NONE;
  clog_info *log = clog_open(nullptr, 0, clog_stderr, CLOG_DEBUG);
  clog_owner log_owner(log);
  cimap *imap = cimap_new(log, argv[1], static_cast<uint16_t>(atoi(argv[2])), 10, tls);
  if (imap == nullptr) return 1;
  cimap_owner owner(imap);
  imap->tls_settings.cainfo = argv[4][0] != '\0' ? argv[4] : nullptr;
  if (cimap_connect(log, imap) != 0) return fail(imap, "connect");
  printf("connected\n");
  if (cimap_login(log, imap, argv[5], argv[6]) != 0) return fail(imap, "login");
  // The capabilities after the login (Dovecot lists MOVE, UIDPLUS ... only then).
  printf("logged in idle=%d move=%d uidplus=%d\n", imap->cap_idle, imap->cap_move,
         imap->cap_uidplus);
  if (cimap_select(log, imap, "INBOX") != 0) return fail(imap, "select");
  printf("selected uidvalidity=%u exists=%u\n", imap->uidvalidity, imap->exists);
  const int result = strcmp(argv[7], "idle") == 0 ? idle(log, imap) : collect(log, imap, argv[8]);
  if (result != 0) return result;
  if (cimap_logout(log, imap) != 0) return fail(imap, "logout");
  printf("logged out\n");
  return 0;
}
