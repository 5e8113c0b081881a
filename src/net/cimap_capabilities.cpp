// cimap_capabilities - the server's capability list
//
// A list replaces the one seen before it: after STARTTLS and after a login
// the server may offer other things (LOGINDISABLED goes, AUTH= changes).
#include "net/cimap_internal.h"

static void set_flag(cimap *imap, const char *name) {
  struct entry {
    const char *word;
    int cimap::*field;
  };
  static constexpr entry known[] = {
      {"IMAP4REV1", &cimap::cap_imap4rev1},
      {"IDLE", &cimap::cap_idle},
      {"UIDPLUS", &cimap::cap_uidplus},
      {"MOVE", &cimap::cap_move},
      {"SASL-IR", &cimap::cap_sasl_ir},
      {"STARTTLS", &cimap::cap_starttls},
      {"LOGINDISABLED", &cimap::cap_logindisabled},
      {"LITERAL+", &cimap::cap_literal_plus},
      {"AUTH=PLAIN", &cimap::auth_plain},
      {"AUTH=LOGIN", &cimap::auth_login},
      {"AUTH=XOAUTH2", &cimap::auth_xoauth2},
      {"AUTH=OAUTHBEARER", &cimap::auth_oauthbearer},
  };
  for (const entry &e : known)
    if (cimap_word_is(name, e.word)) imap->*e.field = 1;
}

int cimap_capabilities(clog_info *log, cimap *imap) {
  imap->cap_imap4rev1 = imap->cap_idle = imap->cap_uidplus = imap->cap_move = 0;
  imap->cap_sasl_ir = imap->cap_starttls = imap->cap_logindisabled = imap->cap_literal_plus = 0;
  imap->auth_plain = imap->auth_login = imap->auth_xoauth2 = imap->auth_oauthbearer = 0;
  for (;;) {
    const int c = cimap_peek(log, imap);
    if (c < 0) return -1;
    if (c == '\r' || c == ']') return 0;
    if (c == ' ') {
      if (cimap_take(log, imap) != 0) return -1;
      continue;
    }
    char name[CIMAP_ATOM_SIZE];
    if (cimap_atom(log, imap, name, sizeof name) < 0) return -1;
    set_flag(imap, name);
  }
}
