// The updater's downloads: libcurl's easy interface on the calling (worker) thread.
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <cstdio>
#include <memory>

#include "platform/updater.hpp"

namespace orvalstream::platform {
namespace {

void init_curl() {
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)ready;  // a failed init makes curl_easy_init fail, which is reported there
}

struct Transfer {
  std::string body;
  std::size_t max_bytes = 0;
  bool over_cap = false;
  const std::string* extra_ca_file = nullptr;
  std::string ca_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;  // curl guarantees size == 1
  if (n > t->max_bytes - t->body.size()) {
    t->over_cap = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// Adds the extra authority to the context's store, beside the system's.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(t->extra_ca_file->c_str(), "r"), &BIO_free);
  if (!file) {
    t->ca_error = fmt::format("cannot read the CA file {}", *t->extra_ca_file);
    return CURLE_SSL_CACERT_BADFILE;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  if (added == 0) {
    t->ca_error = fmt::format("no certificate in the CA file {}", *t->extra_ca_file);
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

long clamp_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<std::int64_t>(d.count(), 1, 1L << 30));
}

}  // namespace

vezadivo::Result<std::string> https_get(const std::string& url, std::size_t max_bytes, const FetchOptions& options) {
  init_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return vezadivo::fail("cannot start a transfer (libcurl)");
  CURL* h = handle.get();
  Transfer t;
  t.max_bytes = max_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(options.total_timeout));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Orvalstream updater");
  // Refused up front when the announced length is already over the cap.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::size_t>(max_bytes, INT64_MAX)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (!options.extra_ca_file.empty()) {
    t.extra_ca_file = &options.extra_ca_file;
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
  }

  const CURLcode code = curl_easy_perform(h);
  if (t.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return vezadivo::fail(fmt::format("{}: the body is over the cap of {} bytes", url, max_bytes));
  }
  if (!t.ca_error.empty()) return vezadivo::fail(fmt::format("{}: {}", url, t.ca_error));
  if (code != CURLE_OK) {
    return vezadivo::fail(
        fmt::format("{}: {}", url, error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return vezadivo::fail(fmt::format("{}: HTTP status {}", url, status));
  return std::move(t.body);
}

}  // namespace orvalstream::platform
