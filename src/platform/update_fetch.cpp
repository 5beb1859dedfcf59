// The updater's downloads, through the core's HTTP client (one per download), waited for on the calling (worker) thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "platform/updater.hpp"
#include "vezadivo_core/http_client.hpp"

namespace orvalstream::platform {

// Downloads one URL into a string by running an asynchronous request to its end on an event loop
// of its own, so the caller blocks until io.run() returns. The client and the loop are built anew
// for each call. A failure at any stage comes back as an error, and a body is returned only for
// status 200.
vezadivo::Result<std::string> https_get(const std::string& url, std::size_t max_bytes, const FetchOptions& options) {
  vezadivo::core::HttpClientOptions client_options;
  client_options.user_agent = "Orvalstream updater";
  client_options.extra_ca_file = options.extra_ca_file;
  auto client = vezadivo::core::make_http_client(std::move(client_options));
  if (!client) return vezadivo::fail(std::move(client.error()));

  vezadivo::core::HttpRequest request;
  request.url = url;
  request.https_only = true;
  request.max_body_bytes = max_bytes;
  request.connect_timeout = options.connect_timeout;
  request.total_timeout = options.total_timeout;

  boost::asio::io_context io;
  // Stays empty when the coroutine throws, because the handler stores a result only if there was
  // no exception; the check after io.run() turns that into an error.
  std::optional<vezadivo::Result<vezadivo::core::HttpResponse>> got;
  boost::asio::co_spawn(io, (*client)->request(std::move(request)),
                        [&got](std::exception_ptr failure, vezadivo::Result<vezadivo::core::HttpResponse> result) {
                          if (!failure) got = std::move(result);
                        });
  io.run();
  if (!got) return vezadivo::fail(fmt::format("{}: the transfer ended without an answer", url));
  if (!*got) {
    // The payload tells a body over the cap from other failures, so the message can name
    // max_bytes.
    const auto* body = got->error().payload<vezadivo::core::HttpBodyFailure>();
    if (body && body->over_cap) {
      return vezadivo::fail(fmt::format("{}: the body is over the cap of {} bytes", url, max_bytes));
    }
    return vezadivo::fail(std::move(got->error()));
  }
  if ((*got)->status != 200) return vezadivo::fail(fmt::format("{}: HTTP status {}", url, (*got)->status));
  return std::move((*got)->body);
}

}  // namespace orvalstream::platform
