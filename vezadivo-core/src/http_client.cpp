// The HTTP client over libcurl's multi interface, driven by one worker thread of the client's own
// rather than by asio's sockets: curl resolves names, speaks TLS and SOCKS itself, and one thread that
// polls every transfer (curl_multi_poll, woken by curl_multi_wakeup) is simpler and sturdier than
// lending curl's sockets to asio. A coroutine prepares its easy handle, hands it over through a queue
// under a mutex and is resumed on its own executor when the worker has finished with it. Cancelling
// the coroutine queues an abort; the worker takes the handle out of the multi handle, frees it and
// only then completes the coroutine.
#include "vezadivo_core/http_client.hpp"

#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vezadivo::core {

namespace curl_http {
namespace {

namespace asio = boost::asio;

// Headers of one response; curl's own limit is larger, and these are kept in memory until the end.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// The longest the worker sleeps; curl wakes it earlier for its own timers and a wakeup for the queue.
constexpr int kPollMs = 1000;
// The most memory an announced length reserves ahead of the body.
constexpr std::uint64_t kMaxReserve = 8 * 1024 * 1024;

CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyPtr = std::unique_ptr<CURL, EasyFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// RFC 9110 token characters: what a method or a header name may hold.
bool is_token(std::string_view text) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// The transport's own parser, so that what we check is what curl will use. Its messages never
// repeat the input, which may hold a password.
Result<UrlPtr> parse_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail("a NUL byte in the URL");
  UrlPtr url(curl_url());
  if (!url) return fail("out of memory");
  const std::string copy(text);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(curl_url_strerror(rc));
  }
  return url;
}

// The URL as errors show it: without user name and password.
std::string shown_url(CURLU* url) {
  const UrlPtr copy(curl_url_dup(url));
  if (!copy) return "(URL)";
  curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(copy.get(), CURLUPART_OPTIONS, nullptr, 0);
  return url_part(copy.get(), CURLUPART_URL).value_or("(URL)");
}

struct ParsedProxy {
  std::string url;
  // As written and decoded: what must never show in an error.
  std::vector<std::string> secrets;
};

Result<ParsedProxy> parse_proxy(std::string_view text) {
  const auto invalid = [](std::string why) { return fail(Error(std::move(why)).context("invalid proxy URL")); };
  const std::string full =
      text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto url = parse_url(full);
  if (!url) return fail(std::move(url.error()).context("invalid proxy URL"));
  CURLU* u = url->get();
  const std::string scheme = lowercase(url_part(u, CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return invalid(fmt::format("unsupported proxy scheme \"{}\"", scheme));
  }
  const auto host = url_part(u, CURLUPART_HOST);
  if (!host || host->empty()) return invalid("no host");
  const auto port = url_part(u, CURLUPART_PORT);
  if (!port) return invalid("no port");
  if (*port == "0") return invalid("port 0");
  const auto path = url_part(u, CURLUPART_PATH);
  if ((path && !path->empty() && *path != "/") || url_part(u, CURLUPART_QUERY) || url_part(u, CURLUPART_FRAGMENT)) {
    return invalid("a path, query or fragment after the port");
  }
  ParsedProxy out;
  out.url = scheme + "://";
  if (auto user = url_part(u, CURLUPART_USER)) {
    out.url += *user;
    if (auto password = url_part(u, CURLUPART_PASSWORD)) {
      out.url += ":" + *password;
      out.secrets.push_back(*password);
      if (auto decoded = url_part(u, CURLUPART_PASSWORD, CURLU_URLDECODE); decoded && *decoded != *password) {
        out.secrets.push_back(*decoded);
      }
    }
    out.url += "@";
  }
  out.url += *host + ":" + *port;
  std::erase_if(out.secrets, [](const std::string& s) { return s.empty(); });
  return out;
}

struct Settings {
  std::string user_agent;
  std::string proxy_url;  // empty: none
  std::string extra_ca_file;  // empty: none
  std::vector<std::string> secrets;

  // Belt and braces: curl names a proxy by host, but a message of ours must never carry its password.
  [[nodiscard]] std::string scrub(std::string text) const {
    for (const auto& secret : secrets) {
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
      }
    }
    return text;
  }
};

using Completion = asio::any_completion_handler<void(Result<HttpResponse>)>;

// One request from preparation to completion. Built on the caller's thread, then only the worker
// touches it (the queue's mutex orders the two) until it completes the waiting coroutine.
struct Transfer {
  EasyPtr easy;
  SlistPtr header_list;
  std::string request_body;  // curl reads it in place
  std::string shown_url;
  std::size_t max_body = 0;
  bool follow_redirects = true;
  bool head = false;
  char error_text[CURL_ERROR_SIZE] = {};

  // The response being read: fields of the last status line seen (earlier hops are dropped).
  HttpResponse response;
  long code = 0;
  bool has_location = false;
  bool head_complete = false;  // the final response's head has ended: what fails now is the body
  std::optional<std::uint64_t> content_length;
  std::size_t header_bytes = 0;
  enum class Stop { none, body_too_large, headers_too_large, out_of_memory } stop = Stop::none;

  std::optional<Completion> completion;
  asio::any_io_executor work;  // tracked: the coroutine's context keeps running while it waits
  asio::cancellation_slot slot;
  std::atomic<bool> cancel_requested{false};

  // Resumes the coroutine on its executor with the outcome; at most once.
  void complete(Result<HttpResponse> result) {
    easy.reset();
    header_list.reset();
    if (!completion) return;
    auto handler = std::move(*completion);
    completion.reset();
    const auto ex = asio::prefer(work, asio::execution::outstanding_work.untracked);
    // The work count travels with the handler and ends on the coroutine's own thread.
    asio::post(ex, [h = std::move(handler), w = std::move(work), s = slot, r = std::move(result)]() mutable {
      auto done = std::move(w);
      if (s.is_connected()) s.clear();
      std::move(h)(std::move(r));
    });
  }

  [[nodiscard]] Error error(Error cause) const {
    return std::move(cause).context(fmt::format("error fetching {}", shown_url));
  }
};

std::uint64_t parse_content_length(std::string_view value) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Too many digits is too long a body; anything else that is not a number curl refuses itself.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return n;
}

long parse_status(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  const auto digits = line.substr(space + 1, 3);
  std::from_chars(digits.data(), digits.data() + digits.size(), code);
  return code;
}

// The announced length is checked as soon as the headers end, before any of the body comes.
bool headers_ended(Transfer& t) {
  const bool interim = t.code >= 100 && t.code < 200;
  const bool followed = t.follow_redirects && t.has_location && t.code >= 300 && t.code < 400 && t.code != 304;
  const bool no_body = t.head || t.code == 204 || t.code == 304;
  t.head_complete = !interim && !followed;
  if (interim || followed || no_body || !t.content_length) return true;
  if (*t.content_length > t.max_body) {
    t.stop = Transfer::Stop::body_too_large;
    return false;
  }
  // Trusted only up to a point: a huge announced length under a huge cap grows the buffer as data comes.
  t.response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*t.content_length, kMaxReserve)));
  return true;
}

std::size_t header_line(Transfer& t, char* data, std::size_t n) {
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response: what came before belonged to a redirect or a 100 Continue.
    t.response.headers.clear();
    t.response.body.clear();
    t.code = parse_status(line);
    t.has_location = false;
    t.content_length.reset();
    t.head_complete = false;
    t.header_bytes = n;
    return n;
  }
  t.header_bytes += n;
  if (t.header_bytes > kMaxHeaderBytes) {
    t.stop = Transfer::Stop::headers_too_large;
    return 0;
  }
  if (line.empty()) return headers_ended(t) ? n : 0;
  auto& headers = t.response.headers;
  if (line.front() == ' ' || line.front() == '\t') {  // an obsolete folded line continues the last value
    if (!headers.empty()) {
      headers.back().second += ' ';
      headers.back().second += trim(line);
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "content-length")) {
    t.content_length = std::max(t.content_length.value_or(0), parse_content_length(value));
  } else if (iequals(name, "location")) {
    t.has_location = true;
  }
  headers.emplace_back(std::string(name), std::string(value));
  return n;
}

// No exception may unwind through curl: a failed allocation ends the transfer instead.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    return header_line(t, data, size * count);  // curl passes size 1
  } catch (const std::exception&) {
    t.stop = Transfer::Stop::out_of_memory;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // body.size() never exceeds max_body, so the subtraction cannot wrap.
  if (n > t.max_body - t.response.body.size()) {
    t.stop = Transfer::Stop::body_too_large;
    return 0;
  }
  try {
    t.response.body.append(data, n);
  } catch (const std::exception&) {
    t.stop = Transfer::Stop::out_of_memory;
    return 0;
  }
  return n;
}

long clamp_ms(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

// Adds the certificates of the extra file to the connection's store, beside the system's; a file
// that cannot be read or holds none fails the transfer.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* path) {
  const auto& file_name = *static_cast<const std::string*>(path);
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(file_name.c_str(), "r"), &BIO_free);
  if (!file) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

Result<std::shared_ptr<Transfer>> prepare(const Settings& settings, HttpRequest request) {
  auto url = parse_url(request.url);
  if (!url) return fail(std::move(url.error()).context("invalid URL"));
  auto t = std::make_shared<Transfer>();
  t->shown_url = shown_url(url->get());
  const std::string scheme = lowercase(url_part(url->get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "https" && (scheme != "http" || request.https_only)) {
    return fail(t->error(Error(fmt::format("unsupported URL scheme \"{}\"", scheme))));
  }
  if (!is_token(request.method)) return fail(t->error(Error("invalid request method")));

  SlistPtr list;
  bool has_expect = false;
  const auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(t->error(Error("invalid request header")));
    }
    has_expect = has_expect || iequals(name, "expect");
    // "Name;" is how curl is told to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail(t->error(Error("out of memory")));
  }
  // No 100-continue round trip: small devices and trackers often never answer it.
  if (!has_expect && !append("Expect:")) return fail(t->error(Error("out of memory")));

  t->easy.reset(curl_easy_init());
  if (!t->easy) return fail(t->error(Error("cannot create a transfer")));
  t->header_list = std::move(list);
  t->request_body = std::move(request.body);
  t->max_body = request.max_body_bytes;
  t->follow_redirects = request.follow_redirects;
  t->head = request.method == "HEAD";

  CURL* e = t->easy.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t->error_text);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.extra_ca_file.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_authorities);
    set(CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(&settings.extra_ca_file)));
  }
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
  set(CURLOPT_TIMEOUT_MS, clamp_ms(request.total_timeout));
  // An empty proxy also keeps curl from taking one from the environment: the client's is the only one.
  set(CURLOPT_PROXY, request.use_proxy ? settings.proxy_url.c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, t->header_list.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method == "POST" || !t->request_body.empty()) {
    if (request.method == "GET") set(CURLOPT_CUSTOMREQUEST, "GET");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    set(CURLOPT_POSTFIELDS, t->request_body.data());
  }
  if (rc != CURLE_OK) return fail(t->error(Error(curl_easy_strerror(rc))));
  return t;
}

// The worker and its queues. Shared by the client, the coroutines that wait on it and its own thread.
class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(CURLM* multi, Settings settings) : multi_(multi), settings_(std::move(settings)) {}
  ~Worker() { curl_multi_cleanup(multi_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start() {
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // Ends the thread; what is still queued or running fails as closed.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (!thread_.joinable()) return;
    // The last owner may let go on the worker itself (a handler dropped there); the thread holds the
    // worker, so it can finish alone.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void submit(std::shared_ptr<Transfer> t) {
    {
      const std::lock_guard lock(mutex_);
      if (!stopping_) {
        submitted_.push_back(std::move(t));
        curl_multi_wakeup(multi_);
        return;
      }
    }
    t->complete(fail(closed_error(*t)));
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    t->cancel_requested = true;
    cancelled_.push_back(t);
    curl_multi_wakeup(multi_);
  }

  [[nodiscard]] const Settings& settings() const { return settings_; }

 private:
  [[nodiscard]] static Error closed_error(const Transfer& t) { return t.error(Error("the HTTP client is closed")); }

  void run() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> submitted;
      std::vector<std::shared_ptr<Transfer>> cancelled;
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) break;
        submitted.swap(submitted_);
        cancelled.swap(cancelled_);
      }
      for (auto& t : submitted) {
        // Cancelled before it reached us: it never starts.
        if (t->cancel_requested) {
          t->complete(fail(cancelled_error()));
          continue;
        }
        if (const CURLMcode rc = curl_multi_add_handle(multi_, t->easy.get()); rc != CURLM_OK) {
          t->complete(fail(t->error(Error(curl_multi_strerror(rc)))));
          continue;
        }
        active_.emplace(t->easy.get(), t);
      }
      for (const auto& t : cancelled) {
        // A handle freed earlier may have come back for a newer transfer: match the transfer itself.
        const auto it = active_.find(t->easy.get());
        if (it == active_.end() || it->second != t) continue;
        remove(it);
        t->complete(fail(cancelled_error()));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        const CURLcode code = msg->data.result;
        const auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = remove(it);
        auto outcome = result_of(*t, code);
        t->complete(std::move(outcome));
      }
      curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
    std::vector<std::shared_ptr<Transfer>> left;
    {
      const std::lock_guard lock(mutex_);
      left.swap(submitted_);
      cancelled_.clear();
    }
    while (!active_.empty()) left.push_back(remove(active_.begin()));
    for (auto& t : left) t->complete(fail(closed_error(*t)));
  }

  std::shared_ptr<Transfer> remove(std::unordered_map<CURL*, std::shared_ptr<Transfer>>::iterator it) {
    curl_multi_remove_handle(multi_, it->first);
    auto t = std::move(it->second);
    active_.erase(it);
    return t;
  }

  Result<HttpResponse> result_of(Transfer& t, CURLcode code) const {
    const auto root = [&t](std::string message, bool over_cap = false) {
      if (!t.head_complete) return Error(std::move(message));
      return Error::with_payload(std::move(message), HttpBodyFailure{t.code, over_cap});
    };
    switch (t.stop) {
      case Transfer::Stop::body_too_large:
        return fail(t.error(root(fmt::format("response body larger than {} bytes", t.max_body), true)));
      case Transfer::Stop::headers_too_large:
        return fail(t.error(Error(fmt::format("response headers larger than {} bytes", kMaxHeaderBytes))));
      case Transfer::Stop::out_of_memory:
        return fail(t.error(root("out of memory for the response")));
      case Transfer::Stop::none:
        break;
    }
    if (code != CURLE_OK) {
      const std::string text = t.error_text[0] != '\0' ? std::string(t.error_text) : curl_easy_strerror(code);
      Error cause = root(settings_.scrub(text));
      // The first URL's scheme is checked before the transfer starts; this one came with a redirect.
      if (code == CURLE_UNSUPPORTED_PROTOCOL) cause = std::move(cause).context("redirect to an unsupported URL scheme");
      if (code == CURLE_OPERATION_TIMEDOUT && text.find("timed out") == std::string::npos) {
        cause = std::move(cause).context("timed out");
      }
      return fail(t.error(std::move(cause)));
    }
    HttpResponse response = std::move(t.response);
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* final_url = nullptr;
    if (curl_easy_getinfo(t.easy.get(), CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url != nullptr) {
      response.final_url = final_url;
    }
    return response;
  }

  CURLM* const multi_;
  const Settings settings_;
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> submitted_;
  std::vector<std::shared_ptr<Transfer>> cancelled_;

  // The worker thread's alone.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// Sits in the waiting coroutine's cancellation slot; harmless when it outlives the transfer.
struct CancelTransfer {
  std::weak_ptr<Worker> worker;
  std::weak_ptr<Transfer> transfer;

  void operator()(asio::cancellation_type_t type) const {
    using asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    const auto w = worker.lock();
    const auto t = transfer.lock();
    if (w && t) w->cancel(t);
  }
};

struct Initiate {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Worker> worker, std::shared_ptr<Transfer> t) const {
    t->slot = asio::get_associated_cancellation_slot(handler);
    t->work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    t->completion.emplace(std::move(handler));
    // Installed before the worker sees the transfer, so no completion can race the installation.
    if (t->slot.is_connected()) t->slot.template emplace<CancelTransfer>(CancelTransfer{worker, t});
    worker->submit(std::move(t));
  }
};

asio::awaitable<Result<HttpResponse>> perform(std::shared_ptr<Worker> worker, HttpRequest request) {
  auto transfer = prepare(worker->settings(), std::move(request));
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type_t before = state.cancelled();
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(
      Initiate{}, asio::use_awaitable, std::move(worker), std::move(*transfer));
  detail::throw_if_newly_cancelled(state, before);
  co_return result;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<Worker> worker) : worker_(std::move(worker)) {}
  ~CurlHttpClient() override { worker_->stop(); }
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // Not a coroutine itself: the one that waits holds the worker, never this object.
  boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest request) override {
    return perform(worker_, std::move(request));
  }

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace
}  // namespace curl_http

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (curl_http::iequals(n, name)) return v;
  }
  return std::nullopt;
}

Result<HttpProxy> make_http_proxy(std::string_view text) {
  auto parsed = curl_http::parse_proxy(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return HttpProxy{std::move(parsed->url)};
}

Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options) {
  using namespace curl_http;
  const auto cannot = [](Error cause) { return fail(std::move(cause).context("cannot start the HTTP client")); };
  if (const CURLcode rc = global_init(); rc != CURLE_OK) return cannot(Error(curl_easy_strerror(rc)));
  Settings settings;
  settings.user_agent = std::move(options.user_agent);
  settings.extra_ca_file = std::move(options.extra_ca_file);
  if (options.proxy) {
    auto proxy = parse_proxy(options.proxy->url);
    if (!proxy) return cannot(std::move(proxy.error()));
    settings.proxy_url = std::move(proxy->url);
    settings.secrets = std::move(proxy->secrets);
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return cannot(Error("curl_multi_init failed"));
  try {
    std::shared_ptr<Worker> worker;
    try {
      worker = std::make_shared<Worker>(multi, std::move(settings));
    } catch (...) {
      curl_multi_cleanup(multi);
      throw;
    }
    // Made before the thread starts: no failure can leave a running thread without an owner to stop it.
    auto client = std::make_shared<CurlHttpClient>(worker);
    worker->start();
    return std::shared_ptr<HttpClient>(std::move(client));
  } catch (const std::exception& e) {
    return cannot(Error(e.what()));
  }
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace vezadivo::core
