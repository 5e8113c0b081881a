// curl_tls_options - the certificate rules of every HTTPS transfer
//
// The `ssl` settings: cainfo and capath replace the library's trust store
// when set; verify 0 turns the check off, 1 and 2 check the peer and its
// name, and no value keeps the library's default (full verification). The
// posts and the token requests share them, so a token endpoint is trusted
// exactly as a parser script is.
#include "driver/curl_binding.h"
#include "driver/driver.h"
#include "support/clog.h"
#include "support/cstring.h"

void curl_tls_options(clog_info *log, const run_config *config, CURL *curl) {
  auto setopt = g_curl.dl_curl_easy_setopt;
  if (config->ssl_cainfo != nullptr) {
    clog(log, CLOG_DEBUG, "SSL: Setting CURLOPT_CAINFO to %s", config->ssl_cainfo->buffer);
    setopt(curl, CURLOPT_CAINFO, config->ssl_cainfo->buffer);
  }
  if (config->ssl_capath != nullptr) {
    clog(log, CLOG_DEBUG, "SSL: Setting CURLOPT_CAPATH to %s", config->ssl_capath->buffer);
    setopt(curl, CURLOPT_CAPATH, config->ssl_capath->buffer);
  }
  switch (config->ssl_verify) {
    case 0:
      clog(log, CLOG_DEBUG, "SSL: Setting SSL Certificate verify to off");
      setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
      setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      break;
    case 1:
      clog(log, CLOG_DEBUG, "SSL: Setting SSL Certificate verify to check for a domain");
      setopt(curl, CURLOPT_SSL_VERIFYHOST, 1L);
      setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      break;
    case 2:
      clog(log, CLOG_DEBUG, "SSL: Setting SSL Certificate verify to match domains");
      setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      break;
    default:
      break;  // the library's defaults apply
  }
}
