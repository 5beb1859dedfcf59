// Peer stream opening (direct and SOCKS5), proxy URL reading and the I/O deadline.
#include "vezadivo/stream_connect.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "vezadivo_core/uri.hpp"

namespace vezadivo {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<SocksProxyConfig> parse_socks_proxy_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(Error(parsed.error().message()).context("invalid proxy URL"));
  const boost::urls::url_view& url = *parsed;
  // The port must fit in 16 bits for the URL to be valid at all.
  std::uint16_t port = 0;
  const bool has_port_digits = url.has_port() && !url.port().empty();
  if (has_port_digits) {
    std::string_view digits = url.port();
    unsigned long value = 0;
    // from_chars stops quietly at the first non-digit, so the end pointer must also have reached
    // the end of the text. The range is tested on the wider type because the later cast would turn
    // 65536 into 0.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
      return fail(Error("invalid port number").context("invalid proxy URL"));
    }
    port = static_cast<std::uint16_t>(value);
  }
  // URL schemes are case-insensitive; the parser keeps them as written.
  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "socks5") return fail("proxy URL should have socks5 scheme");
  if (!url.has_authority() || url.encoded_host().empty()) return fail("missing host");
  if (core::host_runs_into_path(url)) return fail("invalid host");
  if (!has_port_digits) return fail("missing port");
  SocksProxyConfig config;
  config.host = std::string(url.encoded_host());
  config.port = port;
  // A user name without a password leaves the credentials unset, and the handshake then offers no
  // password login. The limits on their length are not applied here but when they are sent.
  if (url.has_password()) {
    config.credentials.emplace(std::string(url.encoded_user()), std::string(url.encoded_password()));
  }
  return config;
}

std::string redact_proxy_url(std::string_view url) {
  std::string out(url);
  const std::size_t scheme_end = out.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = out.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = out.size();
  // The backward search starts where the authority ends, so an '@' in a path or query does not
  // count, and the last '@' inside the authority is taken as the end of the user info.
  const std::size_t at = out.rfind('@', authority_end);
  if (at == std::string::npos || at < authority) return out;
  // In "user@host:1080" the first colon belongs to the port and lies after the '@', so nothing is
  // erased.
  const std::size_t colon = out.find(':', authority);
  if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
  return out;
}

// Returns whatever one read delivers, up to out.size(), so a caller that needs a fixed amount must
// loop. The peer closing the stream is a success of 0 bytes, not an error.
asio::awaitable<Result<std::size_t>> PeerReader::read_some(std::span<char> out) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_->async_read_some(asio::buffer(out.data(), out.size()),
                                                    core::redirect_unless_stopped(ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(ec.message());
  co_return n;
}

// Gives the same results as the overload above, but the read listens to the given slot in place of
// the coroutine's own. IoDeadline relies on this to stop a read that takes too long.
asio::awaitable<Result<std::size_t>> PeerReader::read_some(std::span<char> out, asio::cancellation_slot slot) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_->async_read_some(
      asio::buffer(out.data(), out.size()),
      asio::bind_cancellation_slot(slot, core::redirect_unless_stopped(ec)));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(ec.message());
  co_return n;
}

// async_write goes on until the whole buffer is sent or an error occurs. After an error part of
// the buffer may already be on the wire, so sending it again would repeat bytes to the peer.
asio::awaitable<Result<void>> PeerWriter::write_all(std::span<const char> bytes, asio::cancellation_slot slot) {
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_write(
      *socket_, asio::buffer(bytes.data(), bytes.size()),
      asio::bind_cancellation_slot(slot, core::redirect_unless_stopped(ec)));
  if (ec) co_return fail(ec.message());
  if (n != bytes.size()) co_return fail("failed to write whole buffer");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> PeerWriter::write_all(std::span<const char> bytes) {
  boost::system::error_code ec;
  std::size_t n = co_await asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()),
                                             core::redirect_unless_stopped(ec));
  if (ec) co_return fail(ec.message());
  if (n != bytes.size()) co_return fail("failed to write whole buffer");
  co_return Result<void>{};
}

namespace {

using Halves = std::pair<PeerReader, PeerWriter>;

Halves split(tcp::socket socket) {
  // Peer messages are small and often answer one another (handshakes, requests, metadata); without
  // this the kernel holds them back for the peer's delayed ACK, about 40 ms each time.
  boost::system::error_code ignored;
  // A failure to set the option is dropped on purpose: it costs latency, while the connection
  // still works.
  socket.set_option(tcp::no_delay(true), ignored);
  // Both halves are built from the same pointer, so reads and writes act on one connection.
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  return Halves{PeerReader(shared), PeerWriter(shared)};
}

asio::awaitable<Result<void>> write_bytes(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), core::redirect_unless_stopped(ec));
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

// Completes only once `out` is full. Unlike PeerReader::read_some, an end of stream before that is
// an error, because a cut-off proxy reply cannot be used.
asio::awaitable<Result<void>> read_bytes(tcp::socket& socket, std::span<std::uint8_t> out) {
  boost::system::error_code ec;
  co_await asio::async_read(socket, asio::buffer(out.data(), out.size()),
                            core::redirect_unless_stopped(ec));
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

std::string_view socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kMethodNoAuth = 0;
constexpr std::uint8_t kMethodPassword = 2;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;

// The SOCKS5 exchange on an open connection to the proxy, ending with the stream relayed to `peer`.
asio::awaitable<Result<void>> socks5_handshake(tcp::socket& socket, const tcp::endpoint& peer,
                                               const SocksProxyConfig& proxy) {
  // The greeting is the version, the number of methods, then the methods. With credentials both
  // methods are offered and the proxy picks one, so having credentials does not mean they will be
  // sent.
  std::vector<std::uint8_t> greeting{kSocksVersion, 1, kMethodNoAuth};
  if (proxy.credentials) greeting = {kSocksVersion, 2, kMethodNoAuth, kMethodPassword};
  if (auto w = co_await write_bytes(socket, greeting); !w) co_return w;
  std::array<std::uint8_t, 2> choice{};
  if (auto r = co_await read_bytes(socket, choice); !r) co_return r;
  if (choice[0] != kSocksVersion) co_return fail(fmt::format("unexpected SOCKS version {}", choice[0]));
  // A proxy that picks the password method when it was not offered falls through to the "unknown
  // auth method" branch below.
  if (choice[1] == kMethodPassword && proxy.credentials) {
    const auto& [user, password] = *proxy.credentials;
    // Each length travels in a single byte, so it must be checked before the cast: 256 would be
    // sent as 0 and the proxy would misread what follows.
    if (user.empty() || user.size() > 255) co_return fail("username must be 1 to 255 bytes long");
    if (password.empty() || password.size() > 255) co_return fail("password must be 1 to 255 bytes long");
    // The leading 1 is the version of the password exchange, which is numbered separately from
    // SOCKS version 5.
    std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<std::uint8_t>(password.size()));
    auth.insert(auth.end(), password.begin(), password.end());
    if (auto w = co_await write_bytes(socket, auth); !w) co_return w;
    std::array<std::uint8_t, 2> status{};
    if (auto r = co_await read_bytes(socket, status); !r) co_return r;
    if (status[1] != 0) co_return fail("password authentication failed");
  } else if (choice[1] == kNoAcceptableMethod) {
    co_return fail("no acceptable auth methods");
  } else if (choice[1] != kMethodNoAuth) {
    co_return fail(fmt::format("unknown auth method {}", choice[1]));
  }

  // The peer goes to the proxy as an address, never as a name.
  std::vector<std::uint8_t> request{kSocksVersion, 1, 0};
  const auto address = peer.address();
  if (address.is_v4()) {
    request.push_back(1);
    const auto bytes = address.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    request.push_back(4);
    const auto bytes = address.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  }
  // The port goes high byte first: 6881 is 0x1AE1 and is sent as 0x1A, 0xE1.
  request.push_back(static_cast<std::uint8_t>(peer.port() >> 8));
  request.push_back(static_cast<std::uint8_t>(peer.port() & 0xff));
  if (auto w = co_await write_bytes(socket, request); !w) co_return w;

  // The fixed part of the reply: version, result code, a reserved byte and the type of the address
  // that follows. The length of the remainder depends on that type, so it is read separately.
  std::array<std::uint8_t, 4> head{};
  if (auto r = co_await read_bytes(socket, head); !r) co_return r;
  if (head[0] != kSocksVersion) co_return fail(fmt::format("unexpected SOCKS version {}", head[0]));
  if (head[1] != 0) co_return fail(std::string(socks_reply_text(head[1])));
  // The bound address the proxy reports is not needed, but must be consumed.
  std::size_t rest = 2;
  if (head[3] == 1) {
    rest += 4;
  } else if (head[3] == 4) {
    rest += 16;
  } else if (head[3] == 3) {
    std::array<std::uint8_t, 1> len{};
    if (auto r = co_await read_bytes(socket, len); !r) co_return r;
    rest += len[0];
  } else {
    co_return fail(fmt::format("unknown address type {}", head[3]));
  }
  std::vector<std::uint8_t> bound(rest);
  // Reads exactly the rest of the reply. One byte fewer would show up as the start of the peer's
  // data, and one more would wait for or swallow bytes the peer sent.
  if (auto r = co_await read_bytes(socket, bound); !r) co_return r;
  co_return Result<void>{};
}

asio::awaitable<Result<tcp::socket>> connect_through_proxy(const tcp::endpoint& peer, const SocksProxyConfig& proxy) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The parser keeps an IPv6 literal in brackets; the resolver wants it bare.
  std::string_view host = proxy.host;
  // "[::1]" becomes "::1"; the size test keeps a lone bracket from matching as both front and
  // back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(std::string(host), std::to_string(proxy.port),
                                               core::redirect_unless_stopped(ec));
  if (ec) co_return fail(ec.message());
  // Guards the dereference of begin() below.
  if (found.empty()) co_return fail("proxy host resolved to no address");
  // Only the first address is tried.
  tcp::socket socket(executor);
  co_await socket.async_connect(found.begin()->endpoint(), core::redirect_unless_stopped(ec));
  if (ec) co_return fail(ec.message());
  // On failure the local socket is destroyed with this coroutine, which closes the connection to
  // the proxy.
  if (auto done = co_await socks5_handshake(socket, peer, proxy); !done) co_return std::unexpected(done.error());
  co_return std::move(socket);
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine frame across suspensions;
// the proxy path below holds references to them. No time limit is applied here, and the error
// context tells a failed proxy from a failed direct connection.
asio::awaitable<Result<std::pair<PeerReader, PeerWriter>>> connect_to_peer(tcp::endpoint peer,
                                                                           std::optional<SocksProxyConfig> proxy) {
  if (proxy) {
    auto socket = co_await connect_through_proxy(peer, *proxy);
    if (!socket) co_return fail(std::move(socket.error()).context("error connecting to proxy"));
    co_return split(std::move(*socket));
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(peer, core::redirect_unless_stopped(ec));
  if (ec) co_return fail(Error(ec.message()).context("error connecting"));
  co_return split(std::move(socket));
}

Error io_timeout_error(core::Duration d) { return Error(fmt::format("timeout at {}", duration_debug_text(d))); }

// Held by shared_ptr because a pending timer handler can outlive the IoDeadline. The fields have
// no lock, so the timer handler and the steps must not run at the same time.
struct IoDeadline::State {
  State(asio::any_io_executor executor, core::Duration d) : timer(std::move(executor)), duration(d) {}

  core::Timer timer;
  core::Duration duration;
  asio::cancellation_signal signal;  // cancels the running step
  core::Instant started{};
  bool running = false;  // a step is in progress
  bool armed = false;    // the timer has a wait outstanding
  bool expired = false;  // the running step was cancelled for its deadline
  bool closed = false;   // the deadline is gone: a late wake-up does nothing

  // One wait can serve many steps, which saves resetting the timer for each read or write. With a
  // 10 s limit, a wait set at 0 s wakes at 10 s; if the current step began at 9 s, it is set again
  // for 19 s.
  static void arm(const std::shared_ptr<State>& state, core::Instant at) {
    state->armed = true;
    state->timer.expires_at(at);
    state->timer.async_wait([state](boost::system::error_code) {
      // Cleared before the early return, so that the next step knows it has to start a wait of its
      // own.
      state->armed = false;
      if (state->closed || !state->running) return;
      const core::Instant due = state->started + state->duration;
      if (core::EngineClock::now() < due) {
        arm(state, due);
        return;
      }
      // Set before the signal, so that a step resumed by the cancellation already finds it when it
      // calls end_step.
      state->expired = true;
      state->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

IoDeadline::~IoDeadline() {
  if (!state_) return;
  // Must come before the cancel: the handler ignores its error code, so this flag is what tells it
  // to stop. The handler keeps its own reference to the state until it has run.
  state_->closed = true;
  state_->timer.cancel();
}

// Returns false when no deadline applies; the caller must then use the plain operation and skip
// end_step, as the state may not exist.
asio::awaitable<bool> IoDeadline::begin_step() {
  const core::Instant now = core::EngineClock::now();
  // Too large to add to now: no deadline, as with with_io_timeout.
  if (duration_ > core::Instant::max() - now) co_return false;
  // Created on the first step because the timer needs the executor, which is known only inside the
  // coroutine.
  if (!state_) state_ = std::make_shared<State>(co_await asio::this_coro::executor, duration_);
  State& state = *state_;
  state.started = now;
  state.running = true;
  state.expired = false;
  // A wait already outstanding was set for an earlier start plus the same duration, so it wakes no
  // later than this step's deadline and can move itself on.
  if (!state.armed) State::arm(state_, now + duration_);
  // The step listens to our signal only; the coroutine's own cancellation is handed on to it.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  outer_ = cancellation.slot();
  if (outer_.is_connected()) {
    // The weak pointer keeps this handler from extending the state's life. A cancellation passed
    // on here leaves `expired` false, so it is not reported as a timeout.
    outer_.assign([weak = std::weak_ptr<State>(state_)](asio::cancellation_type type) {
      if (auto locked = weak.lock()) locked->signal.emit(type);
    });
  }
  co_return true;
}

// Must follow each begin_step that returned true. It detaches from the coroutine's slot, makes a
// late timer wake-up harmless and returns whether the deadline cancelled this step.
bool IoDeadline::end_step() {
  if (outer_.is_connected()) outer_.clear();
  outer_ = {};
  state_->running = false;
  return std::exchange(state_->expired, false);
}

asio::awaitable<Result<std::size_t>> IoDeadline::read_some(PeerReader& reader, std::span<char> out) {
  if (!co_await begin_step()) co_return co_await reader.read_some(out);
  auto read = co_await reader.read_some(out, state_->signal.slot());
  // end_step is the left operand so that it runs whatever the outcome. If data arrived just as the
  // deadline fired, the read still counts as a success and its bytes are kept.
  if (end_step() && !read) co_return std::unexpected(io_timeout_error(duration_));
  co_return read;
}

// The deadline covers the whole buffer, not each partial write, so a large buffer on a slow
// connection must be sent within one duration.
asio::awaitable<Result<void>> IoDeadline::write_all(PeerWriter& writer, std::span<const char> bytes) {
  if (!co_await begin_step()) co_return co_await writer.write_all(bytes);
  auto written = co_await writer.write_all(bytes, state_->signal.slot());
  if (end_step() && !written) co_return std::unexpected(io_timeout_error(duration_));
  co_return written;
}


}  // namespace vezadivo
