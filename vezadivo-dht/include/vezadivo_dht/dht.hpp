// The running DHT node: its start, its shared state (the handle every part works through), the query
// exchange, the inbound handling, the main loop with its UDP framing, the pinger, the bucket
// refresher, and the find-node lookups with the bootstrap.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/oneshot.hpp"
#include "vezadivo_core/sync/sharded_map.hpp"
#include "vezadivo_core/sync/token_bucket.hpp"
#include "vezadivo_dht/bprotocol.hpp"
#include "vezadivo_dht/peer_store.hpp"
#include "vezadivo_dht/routing_table.hpp"

namespace vezadivo::dht {

inline constexpr std::string_view kDhtTarget = "vezadivo_dht::dht";

// The answer to a query not coming in this long fails it.
inline constexpr core::Duration kQueryTimeout = std::chrono::seconds(60);

// ---- what a requester asks for ----

namespace outgoing_query {
struct GetPeers {
  core::HashId20 info_hash;
};
struct FindNode {
  core::HashId20 target;
};
struct Announce {
  core::HashId20 info_hash;
  std::uint16_t port = 0;
  ByteString token;
};
struct Ping {};
}  // namespace outgoing_query

using OutgoingQuery =
    std::variant<outgoing_query::GetPeers, outgoing_query::FindNode, outgoing_query::Announce, outgoing_query::Ping>;

// One item of the outgoing queue: the node's own queries carry their transaction id, replies none.
struct OutgoingDatagram {
  Message message;
  SocketAddr addr;
  std::optional<std::uint16_t> transaction_id;
};

// What a queried node answered: a response, or its KRPC error (an answer too, not a failure).
using QueryReply = std::variant<Response, ErrorDescription>;

// What the waiter of one query receives: the answer, or a local failure (a send error).
using QueryOutcome = Result<QueryReply>;

struct DhtCounters {
  std::size_t pending_queries = 0;
  std::size_t node_count = 0;
  core::HashId20 node_id;
};

// A query's place in the pending-request map: its transaction id and the exact address it went to.
struct OutstandingKey {
  std::uint16_t transaction_id = 0;
  SocketAddr addr;
  friend bool operator==(const OutstandingKey&, const OutstandingKey&) = default;
};

struct OutstandingKeyHash {
  std::size_t operator()(const OutstandingKey& key) const noexcept;
};

// ---- the node's shared state ----

class DhtState {
 public:
  core::HashId20 id;
  SocketAddr listen_addr;
  std::atomic<std::uint16_t> next_transaction_id{0};
  core::ShardedMap<OutstandingKey, core::OneshotSender<QueryOutcome>, OutstandingKeyHash> outstanding_requests;
  // The routing table's one lock; never held across a wait.
  mutable std::shared_mutex routing_table_lock;
  RoutingTable routing_table;
  std::unique_ptr<PeerStore> peer_store;
  core::UnboundedSender<OutgoingDatagram> outgoing;
  std::shared_ptr<core::TokenBucket> rate_limiter;
  core::CancellationToken cancellation_token;

  DhtState(core::HashId20 id, SocketAddr listen_addr, RoutingTable table, std::unique_ptr<PeerStore> peer_store,
           core::UnboundedSender<OutgoingDatagram> outgoing, std::shared_ptr<core::TokenBucket> rate_limiter,
           core::CancellationToken token);
};

// Shared by every part of the node and its holders; the main loop keeps one of its own.
using DhtHandle = std::shared_ptr<DhtState>;

struct DhtStartOptions {
  std::optional<SocketAddr> listen_addr;
  std::optional<core::HashId20> node_id;
  std::optional<std::vector<std::string>> routers;
  std::optional<core::CancellationToken> cancellation_token;
  std::optional<RoutingTable> routing_table;
  std::unique_ptr<PeerStore> peer_store;
  // The query rate per second; absent: from DHT_QUERIES_PER_SECOND (default 250).
  std::optional<std::uint64_t> queries_per_second;
};

// Default routers: host names are a setting; these are the node's built-in endpoints.
[[nodiscard]] std::vector<std::string> dht_default_routers();

// DHT_QUERIES_PER_SECOND: unset (or not valid text) → 250; otherwise an unsigned decimal with an
// optional "+", at least 10. "couldn't parse DHT_QUERIES_PER_SECOND" or "refill amount cannot be zero".
[[nodiscard]] Result<std::uint64_t> queries_per_second_from(const char* env_value);

// The limiter of a rate v: capacity v, v/10 at start and every 100 ms.
[[nodiscard]] Result<std::shared_ptr<core::TokenBucket>> make_query_rate_limiter(std::uint64_t queries_per_second);

// The node's state without its socket and main loop (the start builds it so; tests drive it by hand):
// the handle and the receiving end of its outgoing queue.
[[nodiscard]] std::pair<DhtHandle, core::Receiver<OutgoingDatagram>> dht_state_new(
    core::HashId20 id, SocketAddr listen_addr, RoutingTable table, std::unique_ptr<PeerStore> peer_store,
    std::shared_ptr<core::TokenBucket> rate_limiter, core::CancellationToken token);

// Binds the socket, settles the id, builds the state and spawns the main loop on `executor`.
// Fails with "error binding socket, address {}" or "cannot determine UDP listen addr".
[[nodiscard]] boost::asio::awaitable<Result<DhtHandle>> dht_start(boost::asio::any_io_executor executor,
                                                                   DhtStartOptions options);

// The next transaction id (wrapping) and the query message for it.
[[nodiscard]] std::pair<std::uint16_t, Message> dht_make_request(DhtState& node, const OutgoingQuery& query);

// A registered query's entry, removed again on every way out unless an answer took it first, so
// the map never keeps dead waiters.
class OutstandingRequest {
 public:
  OutstandingRequest(DhtHandle node, OutstandingKey key, core::OneshotReceiver<QueryOutcome> reply);
  OutstandingRequest(OutstandingRequest&&) noexcept = default;
  OutstandingRequest& operator=(OutstandingRequest&&) = delete;
  ~OutstandingRequest();
  [[nodiscard]] const OutstandingKey& key() const { return key_; }
  [[nodiscard]] const core::OneshotReceiver<QueryOutcome>& reply() const { return reply_; }

 private:
  DhtHandle node_;
  OutstandingKey key_;
  core::OneshotReceiver<QueryOutcome> reply_;
};

// Registers a waiter under the key, replacing (and so closing) any older one.
[[nodiscard]] OutstandingRequest register_outstanding_request(const DhtHandle& node, OutstandingKey key);
// Takes the key's waiter out, if there is one.
[[nodiscard]] std::optional<core::OneshotSender<QueryOutcome>> take_outstanding_request(DhtState& node,
                                                                                       const OutstandingKey& key);
// Delivers the error to the key's waiter, if any; otherwise it is dropped without a log.
void fail_outstanding_request(DhtState& node, std::uint16_t transaction_id, const SocketAddr& addr, Error error);

[[nodiscard]] DhtCounters dht_counters(const DhtState& node);

// Holds the routing table's read lock while `write` serializes the node's state.
template <class F>
decltype(auto) dht_with_state_for_dump(const DhtState& node, F&& write) {
  std::shared_lock lock(node.routing_table_lock);
  return std::forward<F>(write)(node.listen_addr, node.routing_table, *node.peer_store);
}

// ---- query exchange ----

// One query to one node: a rate permit, a transaction id, the send, then the answer within 60 s
// ("timeout (60s)"), a send error, or "channel closed".
[[nodiscard]] boost::asio::awaitable<Result<QueryReply>> dht_request(DhtHandle node, OutgoingQuery query,
                                                                     SocketAddr addr);

// ---- inbound handling ----

// At most 8 IPv4 nodes of the table, best first for the target.
[[nodiscard]] std::vector<CompactNodeInfo> closest_nodes_compact(const DhtState& node, const core::HashId20& target);

// Answers a query, or hands a response or KRPC error to the query that waits for it. Its events
// are logged inside `span` (the response reader's).
[[nodiscard]] Result<void> dht_handle_inbound(DhtState& node, const Message& message, const SocketAddr& from,
                                              const core::Span& span = {});

// ---- main loop ----

// The node's one long-running task: framer, response reader, bootstrap, pinger and bucket refresher.
// Always ends with an error ("framer quit: {}", ...); a failed bootstrap is retried, never its end.
// The activities' spans are made under `span` (the node's "dht" span).
[[nodiscard]] boost::asio::awaitable<Result<void>> dht_main_loop(DhtHandle node, boost::asio::ip::udp::socket socket,
                                                                 core::Receiver<OutgoingDatagram> outgoing,
                                                                 std::vector<std::string> routers,
                                                                 core::Span span = {});

// ---- pinger and bucket refresher ----

inline constexpr core::Duration kPingInterval = std::chrono::seconds(225);
inline constexpr core::Duration kRefreshInterval = std::chrono::seconds(900);

// Pings every Questionable or Unknown node every 225 s, the first pass at once. Never ends; its
// pings run beside it on its strand and are stopped and awaited when it is stopped. Its own span
// "pinger" is made under `parent` (the node's span).
[[nodiscard]] boost::asio::awaitable<Result<void>> pinger(DhtHandle node, core::Span parent = {});
// One ping, its outcome recorded in the routing table, but only for the node stored at `addr`.
// Failures are logged inside `span`.
[[nodiscard]] boost::asio::awaitable<void> dht_ping_request(DhtHandle node, core::HashId20 id, SocketAddr addr,
                                                            core::Span span = {});

// Every 900 s (the first pass 900 s after the start), a find-node lookup into each bucket not
// refreshed for 900 s. Never ends; its lookups are stopped and awaited with it. Its span
// "bucket_refresher" is made under `parent`.
[[nodiscard]] boost::asio::awaitable<Result<void>> bucket_refresher(DhtHandle node, core::Span parent = {});

// ---- lookups ----

// A node waiting to be queried by a lookup.
struct LookupQueueEntry {
  SocketAddr addr;
  std::optional<core::HashId20> id;
  std::size_t depth = 0;
};

// A node learned from an answer.
struct LookupCandidate {
  core::Instant last_request;
  std::optional<core::Instant> last_response;
  SocketAddr addr;
  std::size_t errors = 0;
  core::HashId20 id;
  bool has_peers = false;
};

// The candidate list of one lookup, with its limits; peer lookups and find-node lookups share it.
struct LookupCandidates {
  core::HashId20 target;
  std::size_t max_depth = 4;
  std::size_t max_candidates = 256;
  std::mutex mutex;
  std::vector<LookupCandidate> list;  // best first
};

// Whether a node an answer returned is queued (and, when new, remembered as a candidate).
[[nodiscard]] bool lookup_should_request(LookupCandidates& lookup, const core::HashId20& id, const SocketAddr& addr,
                                         std::size_t depth);
// The response that decides a lookup step: a failure is counted against the candidate at `addr`, and
// a KRPC error fails the step with "error response: {}".
[[nodiscard]] Result<Response> lookup_step_response(LookupCandidates& lookup, const SocketAddr& addr,
                                                    Result<QueryReply> answer);
// Queues each node of the answer that lookup_should_request picks, one level deeper; "channel closed"
// when the lookup's queue is gone.
[[nodiscard]] Result<void> lookup_queue_answered_nodes(LookupCandidates& lookup,
                                                       const core::UnboundedSender<LookupQueueEntry>& queue,
                                                       const Response& response, std::size_t depth,
                                                       const core::Span& span);
void lookup_mark_response(LookupCandidates& lookup, const SocketAddr& addr, const QueryReply& answer);
void lookup_mark_error(LookupCandidates& lookup, const SocketAddr& addr);

// A find-node lookup for the target from the start addresses; fails with "no successful lookups,
// errors = {}" when no step succeeded. Its steps (spans "find_node") run beside it on its strand
// and are stopped when it ends or is dropped; they and its end are logged inside `span`.
[[nodiscard]] boost::asio::awaitable<Result<void>> refresh_find_node(DhtHandle node, core::HashId20 target,
                                                                     std::vector<SocketAddr> start,
                                                                     core::Span span = {});
// One router ("host:port"): resolves it and looks up the node's own id from its addresses.
[[nodiscard]] boost::asio::awaitable<Result<void>> bootstrap_find_node(std::string router, DhtHandle node,
                                                                       core::Span span = {});
// Every router at once, each retried under its back-off for up to 24 h; "bootstrapping failed"
// when none succeeded. Each attempt has its span "bootstrap" under `parent`.
[[nodiscard]] boost::asio::awaitable<Result<void>> dht_bootstrap(DhtHandle node, std::vector<std::string> routers,
                                                                 core::Span parent = {});

// ---- peer lookups ----

// The peer addresses one lookup finds, in the order answers deliver them (repeats included).
// Dropping it ends the lookup.
using PeerAddrStream = core::Receiver<boost::asio::ip::tcp::endpoint>;

// Starts a lookup task for the info hash on `executor` and returns at once; with a port, the
// nodes closest to the info hash are told that we serve it there. The lookup's span "get_peers" is
// made under `parent`. It ends when the stream is dropped or the node's token fires.
[[nodiscard]] PeerAddrStream dht_get_peers(const DhtHandle& node, const boost::asio::any_io_executor& executor,
                                           core::HashId20 info_hash, std::optional<std::uint16_t> announce_port,
                                           core::Span parent = {});

// ---- the persistent node ----

// Where the node keeps its state ("dht.json" in the DHT's cache folder by default) and how often it
// rewrites it (3 s by default).
struct DhtPersistenceSettings {
  std::optional<std::filesystem::path> state_file;
  std::optional<core::Duration> dump_interval;
};

// Starts the node from its state file (a missing or unreadable one starts it fresh) and rewrites the
// file every interval until the node's token fires.
[[nodiscard]] boost::asio::awaitable<Result<DhtHandle>> dht_start_persistent(
    boost::asio::any_io_executor executor, std::optional<DhtPersistenceSettings> settings,
    std::optional<core::CancellationToken> token, std::optional<std::vector<std::string>> routers);

// One dump: written whole to the temporary file under the table's read lock, synced, then renamed
// over the state file.
[[nodiscard]] Result<void> dht_dump_to_file(const DhtState& node, const std::filesystem::path& state_file,
                                            const std::filesystem::path& temporary);

}  // namespace vezadivo::dht
