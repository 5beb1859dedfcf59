// The node's start and its shared state: transaction ids, the pending-request map, the query rate
// limit and the counters.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/peer_id.hpp"
#include "vezadivo_core/random.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/strict_json.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using core::Level;

constexpr std::uint64_t kNodeDefaultQueriesPerSecond = 250;
// Ten refill periods make one second, which is why make_query_rate_limiter divides the rate by 10.
// The two must change together.
constexpr core::Duration kNodeQueryRefillPeriod = std::chrono::milliseconds(100);
constexpr std::size_t kNodeDefaultTableMaxSize = 512;
constexpr const char* kNodeQueriesPerSecondVar = "DHT_QUERIES_PER_SECOND";

// Keys are partly chosen by remote peers (their addresses), so the shard spread must not be
// predictable from outside: one random seed per process.
std::uint64_t node_hash_seed() {
  // The static is filled once, on first use, and stays fixed until the process ends. A key must
  // hash the same at insertion and at lookup, or pending requests could not be found again.
  static const std::uint64_t seed = [] {
    std::array<std::uint8_t, 8> bytes{};
    core::fill_random_bytes(bytes);
    std::uint64_t v = 0;
    for (const auto b : bytes) v = (v << 8) | b;
    return v;
  }();
  return seed;
}

// Each step is reversible (a shifted xor, or a multiplication by an odd number), so two different
// inputs never collide here. Collisions can come only from how the caller combines values.
std::uint64_t node_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::size_t OutstandingKeyHash::operator()(const OutstandingKey& key) const noexcept {
  // The id sits above the 16 port bits, so the two cannot overlap: id 3 with port 6881 gives 3 *
  // 65536 + 6881 = 203489 before the seed is added.
  std::uint64_t h = node_mix(node_hash_seed() + (std::uint64_t{key.transaction_id} << 16 | key.addr.port()));
  const auto address = key.addr.address();
  if (address.is_v4()) {
    h = node_mix(h ^ address.to_v4().to_uint());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    // The 16 address bytes go in as two 8-byte chunks, with a mix after each, so swapping the
    // halves changes the result. The IPv6 scope id takes no part in the hash.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      std::uint64_t chunk = 0;
      for (std::size_t j = 0; j < 8; ++j) chunk = (chunk << 8) | bytes[i + j];
      h = node_mix(h ^ chunk);
    }
  }
  return static_cast<std::size_t>(h);
}

DhtState::DhtState(core::HashId20 id, SocketAddr listen_addr, RoutingTable table, std::unique_ptr<PeerStore> peer_store,
                   core::UnboundedSender<OutgoingDatagram> outgoing, std::shared_ptr<core::TokenBucket> rate_limiter,
                   core::CancellationToken token)
    : id(id),
      listen_addr(std::move(listen_addr)),
      routing_table(std::move(table)),
      peer_store(std::move(peer_store)),
      outgoing(std::move(outgoing)),
      rate_limiter(std::move(rate_limiter)),
      cancellation_token(std::move(token)) {}

std::vector<std::string> dht_default_routers() { return {"router.bittorrent.com:6881", "dht.libtorrent.org:25401"}; }

// A missing variable or one that is not UTF-8 gives the default, while readable text that is not a
// number is an error. "+250" gives 250; "", "+", "-1" and " 5" fail, as spaces are not trimmed.
Result<std::uint64_t> queries_per_second_from(const char* env_value) {
  if (env_value == nullptr) return kNodeDefaultQueriesPerSecond;
  const std::string_view text(env_value);
  if (!core::is_valid_utf8(text)) return kNodeDefaultQueriesPerSecond;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("couldn't parse DHT_QUERIES_PER_SECOND");
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("couldn't parse DHT_QUERIES_PER_SECOND");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives exactly the 64-bit maximum, while digit 6
    // lowers the bound by one and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail("couldn't parse DHT_QUERIES_PER_SECOND");
    }
    value = value * 10 + digit;
  }
  return value;
}

Result<std::shared_ptr<core::TokenBucket>> make_query_rate_limiter(std::uint64_t queries_per_second) {
  // The tokens for one 100 ms period, rounded down: 250 gives 25, and so does 255.
  const std::uint64_t per_period = queries_per_second / 10;
  return core::TokenBucket::create(queries_per_second, per_period, per_period, kNodeQueryRefillPeriod);
}

// The state keeps the sending end of the datagram queue, and the receiving end is returned beside
// it, since it belongs to whoever does the sending; dht_start hands it to dht_main_loop.
std::pair<DhtHandle, core::Receiver<OutgoingDatagram>> dht_state_new(core::HashId20 id, SocketAddr listen_addr,
                                                                     RoutingTable table,
                                                                     std::unique_ptr<PeerStore> peer_store,
                                                                     std::shared_ptr<core::TokenBucket> rate_limiter,
                                                                     core::CancellationToken token) {
  auto [tx, rx] = core::unbounded_channel<OutgoingDatagram>();
  auto node = std::make_shared<DhtState>(id, std::move(listen_addr), std::move(table), std::move(peer_store),
                                         std::move(tx), std::move(rate_limiter), std::move(token));
  // Names from a structured binding are not moved implicitly, so without these moves the pair
  // would be built from copies.
  return {std::move(node), std::move(rx)};
}

// The steps that can fail here come before the main loop is spawned, so a failed start leaves no
// task behind, and the socket closes as the coroutine's locals are destroyed.
asio::awaitable<Result<DhtHandle>> dht_start(asio::any_io_executor executor, DhtStartOptions options) {
  // A given address is used as it is; the default is every local IPv4 address, any port.
  const SocketAddr bind_addr = options.listen_addr.value_or(SocketAddr(asio::ip::address_v4::any(), 0));
  udp::socket socket(executor);
  boost::system::error_code ec;
  // The bind is tried only if the open succeeded, so ec still holds the first failure when it is
  // checked below.
  if (!socket.open(bind_addr.protocol(), ec)) (void)socket.bind(bind_addr, ec);
  // Set before the socket is in use, so no operation changes its mode under another.
  if (!ec) (void)socket.non_blocking(true, ec);
  if (ec) {
    // dht_start_persistent looks for the prefix "error binding socket" to decide whether to retry
    // on a free port. Rewording this text would turn that retry off.
    co_return fail(
        Error(ec.message()).context(fmt::format("error binding socket, address {}", core::endpoint_text(bind_addr))));
  }
  // With port 0 the system picks the port at bind time, so the real one has to be read back from
  // the socket.
  const SocketAddr listen_addr = socket.local_endpoint(ec);
  if (ec) co_return fail(Error(ec.message()).context("cannot determine UDP listen addr"));
  VEZADIVO_EVENT(core::Span(), Level::Info, kDhtTarget,
                 fmt::format("DHT listening on {}", core::endpoint_text(listen_addr)));

  const core::HashId20 id = options.node_id.value_or(core::generate_peer_id(core::kClientCode, core::kDhtNodeIdVersion));
  VEZADIVO_EVENT(core::Span(), Level::Info, kDhtTarget,
                 fmt::format("starting up DHT with peer id {}", core::hash_id_hex(id)));

  std::vector<std::string> routers = options.routers ? std::move(*options.routers) : dht_default_routers();
  core::CancellationToken token = options.cancellation_token.value_or(core::CancellationToken());
  std::unique_ptr<PeerStore> peer_store = options.peer_store ? std::move(options.peer_store) : peer_store_new(id);
  // A supplied table is used as it comes, without comparing its id to the node's.
  // pst_start_options keeps them equal by taking node_id from the table itself.
  RoutingTable table = options.routing_table ? std::move(*options.routing_table) : routing_table_new(id, kNodeDefaultTableMaxSize);

  // An invalid rate fails the start: a node silently running at another rate than asked for is
  // harder to notice than one that does not start.
  Result<std::uint64_t> rate = options.queries_per_second
                                   ? Result<std::uint64_t>(*options.queries_per_second)
                                   : queries_per_second_from(std::getenv(kNodeQueriesPerSecondVar));
  if (!rate) co_return fail(std::move(rate.error()));
  auto limiter = make_query_rate_limiter(*rate);
  if (!limiter) co_return fail(std::move(limiter.error()));

  // The token is copied in, not moved, because the spawn below needs it too.
  auto [node, outgoing_rx] = dht_state_new(id, listen_addr, std::move(table), std::move(peer_store),
                                           std::move(*limiter), token);

  core::Span span = VEZADIVO_SPAN(Level::Error, kDhtTarget, "dht", core::Span());
  (void)core::spawn_traced_task(executor, span, token,
                                dht_main_loop(node, std::move(socket), std::move(outgoing_rx), std::move(routers), span));
  co_return node;
}

// Only builds the message: the caller must queue it and, if it wants the answer, register the
// returned id together with the address.
std::pair<std::uint16_t, Message> dht_make_request(DhtState& node, const OutgoingQuery& query) {
  // Relaxed order is enough, since callers need only distinct numbers and no other data is
  // published through the counter. The 16-bit id repeats after 65536 requests.
  const std::uint16_t tid = node.next_transaction_id.fetch_add(1, std::memory_order_relaxed);
  // High byte first: id 258 becomes the bytes 1 and 2.
  const std::array<char, 2> tid_bytes = {static_cast<char>(tid >> 8), static_cast<char>(tid & 0xff)};
  MessageKind kind = std::visit(
      [&node](const auto& q) -> MessageKind {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, outgoing_query::GetPeers>) {
          return GetPeersRequest{.id = node.id, .info_hash = q.info_hash};
        } else if constexpr (std::is_same_v<Q, outgoing_query::FindNode>) {
          return FindNodeRequest{.id = node.id, .target = q.target};
        } else if constexpr (std::is_same_v<Q, outgoing_query::Announce>) {
          // With implied_port 0 the receiver is to store the given port, not the UDP source port
          // of this datagram.
          return AnnouncePeer{.id = node.id, .implied_port = 0, .info_hash = q.info_hash, .port = q.port,
                              .token = q.token};
        } else {
          // This branch takes every query kind not named above, so a new kind added to the variant
          // would compile and go out as a ping until it gets its own branch.
          return PingRequest{.id = node.id};
        }
      },
      query);
  // The length is passed explicitly because the id may contain zero bytes: ids below 256 start
  // with one.
  return {tid, Message{.kind = std::move(kind),
                       .transaction_id = ByteString(std::string_view(tid_bytes.data(), tid_bytes.size())),
                       .version = std::nullopt,
                       .ip = std::nullopt}};
}

OutstandingRequest::OutstandingRequest(DhtHandle node, OutstandingKey key, core::OneshotReceiver<QueryOutcome> reply)
    : node_(std::move(node)), key_(std::move(key)), reply_(std::move(reply)) {}

OutstandingRequest::~OutstandingRequest() {
  // A moved-from request has an empty handle and no longer owns an entry, so it must leave the map
  // alone.
  if (!node_) return;
  // Our receiver goes first, so that our own sender (if still registered) reads as closed; an entry
  // that a later request registered under the same key is live and stays.
  { auto dropped = std::move(reply_); }
  // Declared outside the callback so that the removed sender is destroyed after the update has
  // returned.
  std::optional<core::OneshotSender<QueryOutcome>> gone;
  node_->outstanding_requests.update(key_, [&gone](auto& entry) {
    if (entry.present() && entry.value()->is_closed()) {
      gone.emplace(std::move(*entry.value()));
      entry.remove();
    }
  });
}

// The returned object owns the receiver and removes the entry when destroyed, so it must be kept
// for as long as the answer is wanted. A second registration under the same key displaces the
// first.
OutstandingRequest register_outstanding_request(const DhtHandle& node, OutstandingKey key) {
  auto [tx, rx] = core::oneshot<QueryOutcome>();
  std::optional<core::OneshotSender<QueryOutcome>> replaced;
  node->outstanding_requests.update(key, [&](auto& entry) {
    if (entry.present()) replaced.emplace(std::move(*entry.value()));
    entry.set(std::move(tx));
  });
  // The replaced waiter learns outside the shard's lock that nothing will come.
  replaced.reset();
  return OutstandingRequest(node, std::move(key), std::move(rx));
}

// Removal hands the sender to the caller, so once it is taken, another call gets nothing unless
// the key is registered again.
std::optional<core::OneshotSender<QueryOutcome>> take_outstanding_request(DhtState& node, const OutstandingKey& key) {
  return node.outstanding_requests.erase(key);
}

// If the answer came first or the request was given up, there is no waiter and the error is
// dropped.
void fail_outstanding_request(DhtState& node, std::uint16_t transaction_id, const SocketAddr& addr, Error error) {
  auto waiter = take_outstanding_request(node, OutstandingKey{transaction_id, addr});
  if (!waiter) return;
  (void)std::move(*waiter).send(QueryOutcome(std::unexpected(std::move(error))));
}

// The pending count and the table size are read one after the other, so they need not belong to
// the same instant.
DhtCounters dht_counters(const DhtState& node) {
  DhtCounters counters;
  counters.pending_queries = node.outstanding_requests.size();
  {
    std::shared_lock lock(node.routing_table_lock);
    counters.node_count = node.routing_table.size;
  }
  counters.node_id = node.id;
  return counters;
}

}  // namespace vezadivo::dht
