// csocket_tls_system_trust - the Windows trust anchors for a TLS context
//
// On Linux OpenSSL's default certificate file and folder (Debian's
// ca-certificates) are the system's trust anchors. Windows keeps its trust
// anchors in the ROOT certificate store, which OpenSSL does not read: there
// the store's certificates are copied into one X509_STORE the first time a
// context needs them, and every later context shares it (the store is
// reference counted, and OpenSSL locks it for concurrent use). OpenSSL's own
// default folder is never used there: it names a path no Windows
// installation fills in.
#include "net/csocket_internal.h"
#include "support/clog.h"

#ifdef _WIN32
#include <wincrypt.h>  // before OpenSSL, whose headers undo its X509 names

#include <openssl/err.h>
#include <openssl/x509.h>

#include <mutex>

namespace {

// The ROOT store's certificates as an X509_STORE, or null (count and the
// reason in *count and *failure). Certificates OpenSSL cannot read are
// skipped.
X509_STORE *root_store(int *count, const char **failure) {
  *count = 0;
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) {
    *failure = "the Windows ROOT certificate store cannot be opened";
    return nullptr;
  }
  X509_STORE *store = X509_STORE_new();
  if (store == nullptr) {
    CertCloseStore(system, 0);
    *failure = "no memory for the certificate store";
    return nullptr;
  }
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system, cert)) != nullptr) {
    const unsigned char *der = cert->pbCertEncoded;
    X509 *x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    if (X509_STORE_add_cert(store, x509) == 1) ++*count;
    X509_free(x509);
  }
  ERR_clear_error();  // duplicates and unreadable certificates
  CertCloseStore(system, 0);
  return store;
}

}  // namespace

int csocket_tls_system_trust(clog_info *log, SSL_CTX *ctx) {
  static std::once_flag once;
  static X509_STORE *store = nullptr;
  static int count = 0;
  static const char *failure = nullptr;
  std::call_once(once, [log] {
    store = root_store(&count, &failure);
    if (store != nullptr)
      clog(log, CLOG_DEBUG,
           "csocket_tls_system_trust(): %d certificates from the Windows ROOT store", count);
  });
  if (store == nullptr || count == 0) {
    clog(log, CLOG_ERROR, "csocket_tls_system_trust(): %s",
         failure != nullptr ? failure : "the Windows ROOT certificate store is empty");
    return -1;
  }
  SSL_CTX_set1_cert_store(ctx, store);  // the context takes a reference
  return 0;
}

#endif
