// The UDP tracker hub: one socket for every UDP tracker of the session, one reader that routes each
// reply to the exchange waiting for it, and the cache of connection ids.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/random.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/oneshot.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_tracker/tracker_comms_udp.hpp"

namespace vezadivo::tracker {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using core::Level;

constexpr std::size_t kRequestBufferSize = 1024;
constexpr std::size_t kReceiveBufferSize = 16384;
constexpr int kTransactionIdDraws = 10;
constexpr core::Duration kReplyWait = std::chrono::seconds(10);
// A connection id is good for a minute; one obtained 59 whole seconds ago is still used.
constexpr std::chrono::seconds kConnectionIdMaxAge{59};

std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  core::fill_random_bytes(bytes);
  std::uint64_t v = 0;
  for (const auto b : bytes) v = (v << 8) | b;
  return v;
}

// splitmix64 over a per-map random seed: keys come from trackers and URLs, so their spread must not
// be predictable.
std::size_t mix(std::uint64_t seed, std::uint64_t value) {
  std::uint64_t z = value + seed + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

struct TargetHash {
  std::uint64_t seed = random_u64();
  std::size_t operator()(const UdpTarget& t) const noexcept {
    return mix(seed, std::hash<std::string>{}(t.host) ^ (std::uint64_t{t.port} << 48));
  }
};

struct TransactionIdHash {
  std::uint64_t seed = random_u64();
  std::size_t operator()(std::uint32_t tid) const noexcept { return mix(seed, tid); }
};

}  // namespace

class UdpTrackerHub {
 public:
  explicit UdpTrackerHub(udp::socket socket) : socket_(std::move(socket)) {}

  struct Pending {
    core::OneshotSender<UdpTrackerReply> reply;
    udp::endpoint to;  // only this address may answer
  };

  udp::socket socket_;
  // Both maps, one operation at a time; never held across a wait.
  mutable std::shared_mutex mutex_;
  std::unordered_map<UdpTarget, std::pair<std::uint64_t, core::Instant>, TargetHash> connection_ids_;
  std::unordered_map<std::uint32_t, Pending, TransactionIdHash> pending_replies_;
};

namespace {

// An exchange's claim on its transaction id, released on every way out of the exchange.
class TransactionGuard {
 public:
  TransactionGuard(std::shared_ptr<UdpTrackerHub> hub, std::uint32_t tid) : hub_(std::move(hub)), tid_(tid) {}
  TransactionGuard(TransactionGuard&& other) noexcept : hub_(std::move(other.hub_)), tid_(other.tid_) {}
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  ~TransactionGuard() {
    if (!hub_) return;
    std::optional<UdpTrackerHub::Pending> released;
    std::unique_lock lock(hub_->mutex_);
    if (auto it = hub_->pending_replies_.find(tid_); it != hub_->pending_replies_.end()) {
      released.emplace(std::move(it->second));
      hub_->pending_replies_.erase(it);
    }
    lock.unlock();  // the sender goes outside the lock
  }

  [[nodiscard]] std::uint32_t tid() const { return tid_; }

 private:
  std::shared_ptr<UdpTrackerHub> hub_;
  std::uint32_t tid_;
};

Result<TransactionGuard> allocate_transaction_id(const std::shared_ptr<UdpTrackerHub>& hub,
                                                 core::OneshotSender<UdpTrackerReply> reply, const udp::endpoint& to) {
  std::unique_lock lock(hub->mutex_);
  for (int draw = 0; draw < kTransactionIdDraws; ++draw) {
    std::array<std::uint8_t, 4> bytes{};
    core::fill_random_bytes(bytes);
    const std::uint32_t tid = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                              (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (hub->pending_replies_.contains(tid)) continue;
    hub->pending_replies_.emplace(tid, UdpTrackerHub::Pending{std::move(reply), to});
    return TransactionGuard(hub, tid);
  }
  lock.unlock();
  return fail("cant generate transaction id");
}

// The target's address: an IP literal as it is, a name through the resolver (IPv4 answers only: the
// socket is IPv4, and a name with both kinds must still work).
asio::awaitable<Result<udp::endpoint>> resolve_target(const UdpTarget& target) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) co_return udp::endpoint(literal, target.port);
  udp::resolver resolver(co_await asio::this_coro::executor);
  const auto results = co_await resolver.async_resolve(udp::v4(), target.host, fmt::format("{}", target.port),
                                                       core::redirect_unless_stopped(ec));
  if (ec) co_return fail(Error(ec.message()).context(fmt::format("error resolving {}", target.host)));
  if (results.empty()) co_return fail("no addresses to send data to");
  co_return results.begin()->endpoint();
}

asio::awaitable<Result<void>> udp_tracker_reader(std::shared_ptr<UdpTrackerHub> hub, core::Span span) {
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await hub->socket_.async_receive_from(asio::buffer(buffer), from,
                                                                   core::redirect_unless_stopped(ec));
    if (ec) {
      VEZADIVO_EVENT(span, Level::Warn, kTrackerCommsUdpTarget,
                     fmt::format("error in UdpSocket::recv_from: {}", ec.message()));
      continue;
    }
    auto parsed = parse_udp_response(std::span<const std::uint8_t>(buffer.data(), n));
    if (!parsed) {
      VEZADIVO_EVENT(span, Level::Debug, kTrackerCommsUdpTarget,
                     fmt::format("error parsing UDP response: {}", parsed.error().chain_text()),
                     core::field("addr", core::endpoint_text(from)));
      continue;
    }
    auto& [tid, reply] = *parsed;
    VEZADIVO_EVENT(span, Level::Trace, kTrackerCommsUdpTarget, "received", core::field("tid", tid),
                   core::field("response", udp_reply_debug(reply)), core::field("addr", core::endpoint_text(from)));
    std::optional<UdpTrackerHub::Pending> waiting;
    {
      std::unique_lock lock(hub->mutex_);
      // Only the address the request went to may answer it: no other host can speak for a tracker.
      if (auto it = hub->pending_replies_.find(tid); it != hub->pending_replies_.end() && it->second.to == from) {
        waiting.emplace(std::move(it->second));
        hub->pending_replies_.erase(it);
      }
    }
    if (!waiting) {
      VEZADIVO_EVENT(span, Level::Debug, kTrackerCommsUdpTarget, "nowhere to send response", core::field("tid", tid),
                     core::field("addr", core::endpoint_text(from)));
      continue;
    }
    if (!std::move(waiting->reply).send(std::move(reply))) {
      VEZADIVO_EVENT(span, Level::Debug, kTrackerCommsUdpTarget, "reader dead", core::field("tid", tid));
    }
  }
}

}  // namespace

Result<std::shared_ptr<UdpTrackerHub>> new_udp_tracker_hub(const asio::any_io_executor& executor,
                                                           core::CancellationToken token) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  if (!socket.open(udp::v4(), ec)) (void)socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // Set before the socket is shared, so that no later operation changes its state under another.
  if (!ec) (void)socket.non_blocking(true, ec);
  if (ec) return fail(Error(ec.message()).context("error binding UDP for tracker"));
  auto hub = std::make_shared<UdpTrackerHub>(std::move(socket));
  core::Span span = VEZADIVO_SPAN(Level::Error, kTrackerCommsUdpTarget, "udp_tracker", core::Span());
  (void)core::spawn_traced_task(executor, span, std::move(token), udp_tracker_reader(hub, span));
  return hub;
}

// g++ 12 reports asio's frame allocation and release as mismatched in this coroutine (a known false
// positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<UdpTrackerReply>> udp_tracker_request(const std::shared_ptr<UdpTrackerHub>& hub,
                                                             UdpTrackerRequest request, UdpTarget target) {
  // Resolved before the id is claimed, so that the claim knows which address may answer.
  auto to = co_await resolve_target(target);
  if (!to) co_return fail(std::move(to.error()));

  auto [reply_tx, reply_rx] = core::oneshot<UdpTrackerReply>();
  auto guard = allocate_transaction_id(hub, std::move(reply_tx), *to);
  if (!guard) co_return fail(std::move(guard.error()));

  std::array<std::uint8_t, kRequestBufferSize> buffer{};
  auto written = write_udp_request(request, guard->tid(), buffer);
  if (!written) co_return fail(std::move(written.error()));

  boost::system::error_code ec;
  co_await hub->socket_.async_send_to(asio::buffer(buffer.data(), *written), *to, core::redirect_unless_stopped(ec));
  if (ec) co_return fail(Error(ec.message()).context(fmt::format("error sending to {}", core::endpoint_text(*to))));

  auto waited = co_await core::fair_select(reply_rx.async_receive(), core::sleep_for(kReplyWait));
  if (!waited.get<0>()) co_return fail("timeout connecting");
  std::optional<UdpTrackerReply> reply = std::move(*waited.get<0>());
  if (!reply) co_return fail("sender dead");
  if (auto* error = std::get_if<UdpTrackerReply::Error>(&reply->value)) {
    co_return fail(fmt::format("remote errored: {}", error->text));
  }
  if (std::holds_alternative<UdpTrackerReply::Unknown>(reply->value)) {
    co_return fail("remote replied with something we could not parse");
  }
  co_return std::move(*reply);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<std::uint64_t> cached_connection_id(const UdpTrackerHub& hub, const UdpTarget& target) {
  std::shared_lock lock(hub.mutex_);
  const auto it = hub.connection_ids_.find(target);
  if (it == hub.connection_ids_.end()) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(core::EngineClock::now() - it->second.second);
  if (age > kConnectionIdMaxAge) return std::nullopt;
  return it->second.first;
}

void store_connection_id(UdpTrackerHub& hub, const UdpTarget& target, std::uint64_t connection_id) {
  std::unique_lock lock(hub.mutex_);
  hub.connection_ids_.insert_or_assign(target, std::pair{connection_id, core::EngineClock::now()});
}

udp::endpoint udp_tracker_hub_endpoint(const UdpTrackerHub& hub) {
  boost::system::error_code ec;
  return hub.socket_.local_endpoint(ec);
}

}  // namespace vezadivo::tracker
