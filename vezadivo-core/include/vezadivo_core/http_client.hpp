// The one HTTP(S) client of the process: metainfo downloads, tracker announces, blocklists, UPnP and the
// updater all go through it. Certificates are checked, only http and https are spoken (also after a
// redirect), and every request has connect and total time-outs and a cap on the body it reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"

namespace vezadivo::core {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, after the client's own (Host, User-Agent); a name or value that would break the
  // header block (CR, LF, NUL, a name that is not a token) fails the request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty (or when the method is POST)
  // A body longer than this fails the request; nothing past the cap is kept.
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // Measured on the real clock by the transport, not on the engine's manual one; at least 1 ms.
  Duration connect_timeout = std::chrono::seconds(10);
  Duration total_timeout = std::chrono::seconds(60);
  // At most kMaxRedirects, each to http or https only.
  bool follow_redirects = true;
  // False: straight to the host even when the client has a proxy.
  bool use_proxy = true;
  // True: https alone, for the URL and for every redirect.
  bool https_only = false;
};

inline constexpr long kMaxRedirects = 10;

struct HttpResponse {
  long status = 0;
  // In the order received, names as sent; of the last response when redirects were followed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string final_url;  // after redirects

  // The first header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The payload of a request's error when the final response's head had arrived and its body could not
// be read (cut short, too long, timed out): callers that tell "no answer" from "an answer that broke
// off" look for it with Error::is<HttpBodyFailure>().
struct HttpBodyFailure {
  long status = 0;
  bool over_cap = false;  // the body was longer than max_body_bytes
};

// A proxy for the client: socks5://, socks5h://, http:// or https:// with a host and a port, and
// optional credentials. A text without a scheme is read as http://.
struct HttpProxy {
  std::string url;  // normalised, as handed to the transport; never shown (it may hold a password)
};
[[nodiscard]] Result<HttpProxy> make_http_proxy(std::string_view text);

struct HttpClientOptions {
  std::optional<HttpProxy> proxy;
  std::string user_agent = "Orvalstream";
  // PEM certificates trusted beside the system's authorities; empty: the system's alone.
  std::string extra_ca_file{};
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any status is a response; an error is a transport failure, a time-out, a refused scheme or an
  // over-long body. Errors never contain a proxy password, nor the credentials of the URL.
  // Cancelling the awaiting coroutine (its slot, a lost `||`, a task's token) aborts the transfer and
  // frees its connection; the coroutine then unwinds with operation_aborted, as at any stoppable wait.
  // The coroutine resumes on its own executor.
  [[nodiscard]] virtual boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest request) = 0;
};

// The standard reason phrase of a status ("Not Found" for 404), so a failure reads as users know it;
// "<unknown status code>" for any other number.
[[nodiscard]] std::string_view http_reason_phrase(long status);

// The client over libcurl; its transfers run on one thread of its own, which ends with the client.
// Requests still running when the client goes fail with "the HTTP client is closed".
[[nodiscard]] Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions options = {});

}  // namespace vezadivo::core
