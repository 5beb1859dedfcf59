// Opening a peer stream, directly or through a SOCKS5 proxy, and running one I/O step under a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/stoppable.hpp"

namespace vezadivo {

using core::duration_debug_text;
using core::endpoint_text;

// The proxy for peer connections. `credentials` (username, password) is present exactly when the URL
// carried a password; the username is kept as written, also when empty.
struct SocksProxyConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::pair<std::string, std::string>> credentials;
  friend bool operator==(const SocksProxyConfig&, const SocksProxyConfig&) = default;
};

// Reads a "socks5://[user:password@]host:port" URL. Its errors never contain the URL text.
[[nodiscard]] Result<SocksProxyConfig> parse_socks_proxy_url(std::string_view url);

// The URL with its password cut out ("socks5://user@host:1080"); the only form in which a proxy URL
// may appear in an error or a log line. Works on text that does not parse as a URL, too.
[[nodiscard]] std::string redact_proxy_url(std::string_view url);

// The reading half of a peer stream. Both halves of one connection share the socket: an asio socket
// carries one read and one write in flight at once, so the reader task and the writer task need no lock,
// whether the socket went straight to the peer or through a proxy's handshake first.
class PeerReader {
 public:
  explicit PeerReader(std::shared_ptr<boost::asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}
  // One read of at most out.size() bytes; 0 means the peer closed the stream.
  [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> out);
  // The same, cancelled through `slot` instead of the calling coroutine's cancellation.
  [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> out,
                                                                      boost::asio::cancellation_slot slot);

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
};

// The writing half of a peer stream; see PeerReader.
class PeerWriter {
 public:
  explicit PeerWriter(std::shared_ptr<boost::asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}
  // Writes all of `bytes`; fails when the stream accepts no more bytes.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_all(std::span<const char> bytes);
  // The same, cancelled through `slot` instead of the calling coroutine's cancellation.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_all(std::span<const char> bytes,
                                                               boost::asio::cancellation_slot slot);

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
};

// Opens a stream to `peer` (IPv4 or IPv6), through `proxy` when one is given. Failures carry the context
// "error connecting" (direct) or "error connecting to proxy". The caller bounds it with with_io_timeout.
[[nodiscard]] boost::asio::awaitable<Result<std::pair<PeerReader, PeerWriter>>> connect_to_peer(
    boost::asio::ip::tcp::endpoint peer, std::optional<SocksProxyConfig> proxy);

// The error of a step that outlived its deadline: "timeout at 10s".
[[nodiscard]] Error io_timeout_error(core::Duration d);

// Bounds each step of a sequence of reads (or writes) of one stream by `duration`, as
// with_io_timeout does, with one timer for the whole sequence instead of one per step: the timer is
// armed when a step starts and none is armed, and when it goes off while a younger step runs, it is
// armed again for that step's deadline. A busy stream costs a timer wake per `duration`, not a
// timer and a race per step. One step at a time; run it on the stream's strand.
class IoDeadline {
 public:
  explicit IoDeadline(core::Duration duration) : duration_(duration) {}
  ~IoDeadline();
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  // The reader's read_some, or "timeout at {duration}" when it outlives the duration.
  [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> read_some(PeerReader& reader, std::span<char> out);
  // The writer's write_all, or "timeout at {duration}" when it outlives the duration.
  [[nodiscard]] boost::asio::awaitable<Result<void>> write_all(PeerWriter& writer, std::span<const char> bytes);

 private:
  struct State;
  // Starts a step: arms the timer if needed and passes the coroutine's own cancellation on to the step.
  [[nodiscard]] boost::asio::awaitable<bool> begin_step();
  // Ends it: whether the timer cancelled it.
  [[nodiscard]] bool end_step();

  core::Duration duration_;
  std::shared_ptr<State> state_;  // made at the first step, on the stream's executor
  boost::asio::cancellation_slot outer_;
};

// Runs `op` with a deadline of now + `duration` on the engine clock; gives the op's result, or
// "timeout at {duration}" when the deadline passes first. A duration too large to add to now means
// no deadline. A step that completes is never reported as timed out, and a stopped caller unwinds
// (operation_aborted) instead of getting a timeout or the step's error.
template <class T>
[[nodiscard]] boost::asio::awaitable<Result<T>> with_io_timeout(core::Duration duration,
                                                                boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  const core::Instant now = core::EngineClock::now();
  if (duration > core::Instant::max() - now) co_return co_await std::move(op);
  core::Timer timer(co_await boost::asio::this_coro::executor, now + duration);
  // The step goes first into the race, so one that is ready wins over an expired timer.
  auto either = co_await (std::move(op) || timer.async_wait(core::use_stoppable));
  if (either.index() == 0) co_return std::move(std::get<0>(either));
  co_return std::unexpected(io_timeout_error(duration));
}

}  // namespace vezadivo
