// Peer lookups: one task per info hash that keeps asking the nodes closest to it for peers, passes
// the addresses on to its stream and, when asked to, announces our listen port to the closest ones.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "vezadivo_core/child_tasks.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

constexpr std::size_t kPlMaxDepth = 4;
constexpr std::size_t kPlMaxCandidates = 256;
// Routing-table nodes that start each pass.
constexpr std::size_t kPlRootNodes = 8;

// Only nodes agreeing with the info hash in its first 16 bits are told about us.
core::HashId20 pl_announce_distance_limit() {
  // Two zero bytes followed by 0xff bytes form the largest distance whose first 16 bits are all
  // zero. An id equal to the hash in 15 leading bits but not the 16th is already beyond it.
  core::HashId20 limit;
  limit.bytes.fill(0xff);
  limit.bytes[0] = 0;
  limit.bytes[1] = 0;
  return limit;
}

// The pause after a pass that queued n nodes: a busy table is asked less often.
core::Duration pl_pass_pause(std::size_t queued) {
  // An empty table is retried after 1 second. Otherwise each node adds 7.5 seconds: 1 gives 7.5, 4
  // give 30, 7 give 52.5, and 8 meet the 60-second ceiling without a jump.
  if (queued == 0) return std::chrono::seconds(1);
  if (queued >= kPlRootNodes) return std::chrono::seconds(60);
  return std::chrono::milliseconds(7500) * static_cast<std::int64_t>(queued);
}

// One lookup is shared by the repeating pass, the steps and the task that runs them, each holding
// a shared pointer, so it outlives whichever of them ends first.
struct PeerLookup {
  PeerLookup(DhtHandle node, const core::HashId20& hash, std::optional<std::uint16_t> port,
             core::UnboundedSender<tcp::endpoint> peers, core::UnboundedSender<LookupQueueEntry> queue)
      : announce_port(port),
        announce_distance_limit(pl_announce_distance_limit()),
        request(outgoing_query::GetPeers{hash}),
        dht(std::move(node)),
        peer_sender(std::move(peers)),
        queue_sender(std::move(queue)),
        info_hash(hash) {
    candidates.target = hash;
    candidates.max_depth = kPlMaxDepth;
    candidates.max_candidates = kPlMaxCandidates;
  }

  std::optional<std::uint16_t> announce_port;
  core::HashId20 announce_distance_limit;
  // Built once and sent unchanged to each node asked, as it depends only on the info hash.
  OutgoingQuery request;
  DhtHandle dht;
  core::UnboundedSender<tcp::endpoint> peer_sender;
  // Because the lookup owns a sender to its own queue, the queue stays open while the task holds
  // the lookup, even when no step is running.
  core::UnboundedSender<LookupQueueEntry> queue_sender;
  LookupCandidates candidates;
  core::HashId20 info_hash;
};


// The announce goes straight onto the outgoing queue: its answer finds no waiter, and a closed
// queue means the node is gone, so there is nothing to report.
void lookup_maybe_announce(const PeerLookup& lookup, const core::HashId20& id, const SocketAddr& addr,
                           const Result<QueryReply>& answer, const core::Span& span) {
  // Without a port to announce or a successful answer there is nothing to do. The token is needed
  // as well, because a node accepts an announce only with a token it handed out itself.
  if (!lookup.announce_port || !answer) return;
  const auto* response = std::get_if<Response>(&*answer);
  if (response == nullptr || !response->token) return;
  if (core::xor_distance(id, lookup.info_hash) > lookup.announce_distance_limit) {
    VEZADIVO_EVENT(span, Level::Trace, kDhtTarget,
                   fmt::format("not announcing, {} is too far from {}", core::hash_id_hex(id),
                               core::hash_id_hex(lookup.info_hash)));
    return;
  }
  auto [tid, message] =
      dht_make_request(*lookup.dht, outgoing_query::Announce{lookup.info_hash, *lookup.announce_port,
                                                             *response->token});
  (void)lookup.dht->outgoing.send(OutgoingDatagram{std::move(message), addr, tid});
}

// Returns how many nodes were queued, which get_peers_repeat_loop turns into its pause. An empty
// table is not an error: it returns 0 and is tried again a second later.
Result<std::size_t> get_peers_root(const PeerLookup& lookup) {
  // The sorted list refers to nodes inside the table, so the lock must be held until the last
  // address and id have been copied out.
  std::shared_lock lock(lookup.dht->routing_table_lock);
  const auto sorted = routing_table_sorted_nodes(lookup.dht->routing_table, lookup.info_hash);
  const std::size_t taken = std::min(sorted.size(), kPlRootNodes);
  for (std::size_t i = 0; i < taken; ++i) {
    if (!lookup.queue_sender.send(LookupQueueEntry{sorted[i]->addr, sorted[i]->id, 0})) return fail("channel closed");
  }
  return taken;
}

// g++ 12 reports asio's frame allocation and release as mismatched in these coroutines (a known
// false positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Has no successful end: it returns only when queueing fails, and otherwise runs until it is
// stopped.
asio::awaitable<Result<void>> get_peers_repeat_loop(std::shared_ptr<PeerLookup> lookup, core::Span span) {
  core::Timer timer(co_await asio::this_coro::executor);
  for (std::size_t iteration = 0;; ++iteration) {
    VEZADIVO_EVENT(span, Level::Trace, kDhtTarget, fmt::format("iteration {}", iteration));
    auto queued = get_peers_root(*lookup);
    if (!queued) {
      VEZADIVO_EVENT(span, Level::Error, kDhtTarget,
                     fmt::format("error in get_peers_root(): {}", queued.error().chain_text()));
      co_return fail(std::move(queued.error()));
    }
    // The pause counts from the moment the nodes are queued, not from when their steps finish, so
    // slow steps of one pass may still be running when the next begins.
    timer.expires_after(pl_pass_pause(*queued));
    co_await timer.async_wait(core::use_stoppable);
  }
}

// Asks the same node twice. The first answer marks the candidate and may lead to an announce, and
// its failure is tolerated; the second supplies the peers and further nodes, and its failure ends
// the step. Parameters are taken by value because the coroutine outlives the call that creates it.
asio::awaitable<Result<void>> get_peers_step(std::shared_ptr<PeerLookup> lookup, LookupQueueEntry entry,
                                             core::Span span) {
  const Result<QueryReply> first = co_await dht_request(lookup->dht, lookup->request, entry.addr);
  if (first) lookup_mark_response(lookup->candidates, entry.addr, *first);
  // A node queued without an id cannot be measured against the info hash, so it is never announced
  // to.
  if (entry.id) lookup_maybe_announce(*lookup, *entry.id, entry.addr, first, span);

  Result<QueryReply> second = co_await dht_request(lookup->dht, lookup->request, entry.addr);
  auto answered = lookup_step_response(lookup->candidates, entry.addr, std::move(second));
  if (!answered) co_return fail(std::move(answered.error()));
  const Response& response = *answered;
  if (response.values) {
    for (const SocketAddr& peer : *response.values) {
      // The send fails once the reader has dropped the stream, and then there is no point in going
      // deeper.
      if (!lookup->peer_sender.send(tcp::endpoint(peer.address(), peer.port()))) co_return fail("channel closed");
    }
  }
  co_return lookup_queue_answered_nodes(lookup->candidates, lookup->queue_sender, response, entry.depth, span);
}

// Logs a failure here because get_peers_task ignores step results: one unresponsive node costs its
// own step, not the lookup.
asio::awaitable<Result<void>> get_peers_step_logged(std::shared_ptr<PeerLookup> lookup, LookupQueueEntry entry,
                                                    core::Span span) {
  auto result = co_await get_peers_step(std::move(lookup), std::move(entry), span);
  if (!result) VEZADIVO_EVENT(span, Level::Debug, kDhtTarget, fmt::format("error: {}", result.error().chain_text()));
  co_return result;
}

// Runs the passes and the steps they queue until the stream is dropped, the node's token fires or
// the passes fail; the steps still running are stopped and awaited before it ends.
asio::awaitable<Result<void>> get_peers_task(std::shared_ptr<PeerLookup> lookup,
                                             core::Receiver<LookupQueueEntry> queue, core::Span span) {
  const core::CancellationToken node_stop = lookup->dht->cancellation_token;
  core::ChildTasks<> steps(co_await asio::this_coro::executor, node_stop.child_token());
  auto [loop_tx, loop_rx] = core::unbounded_channel<Result<void>>();
  // The pass loop reports its result through a channel so that the select below can wait for it
  // alongside the other events.
  steps.start(get_peers_repeat_loop(lookup, span),
              [tx = std::move(loop_tx)](Result<void> result) { (void)tx.send(std::move(result)); });

  // Starts out as success, and stays so when the stream is dropped, since that is the normal way
  // to end a lookup.
  Result<void> outcome;
  for (;;) {
    steps.reap();
    auto next = co_await core::fair_select(queue.async_receive(), loop_rx.async_receive(),
                                           lookup->peer_sender.closed(), node_stop.cancelled());
    // The outer check tells whether this branch of the select finished, the inner one whether it
    // delivered an entry or found the queue closed.
    if (auto& entry = next.get<0>(); entry && *entry) {
      core::Span step_span = VEZADIVO_SPAN(Level::Error, kDhtTarget, "addr", span,
                                           core::field("addr", core::endpoint_text((*entry)->addr)));
      steps.start(get_peers_step_logged(lookup, std::move(**entry), std::move(step_span)), [](Result<void>) {});
    }
    if (auto& ended = next.get<1>(); ended) {
      // An empty value means the pass loop went away without reporting a result, which is treated
      // as a failure.
      outcome = *ended ? std::move(**ended) : fail("channel closed");
      break;
    }
    if (next.get<3>()) {
      outcome = std::unexpected(core::cancelled_error());
      break;
    }
    if (next.get<2>()) {
      VEZADIVO_EVENT(span, Level::Debug, kDhtTarget, "peer stream dropped, stopping");
      break;
    }
  }
  // The exits above break out of the loop instead of returning, so that this wait is always
  // reached and no step is still running when the locals are destroyed.
  co_await steps.stop_all();
  co_return outcome;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Returns at once, while the lookup runs on the executor. The caller controls its lifetime through
// the stream: dropping it closes the peer channel, which get_peers_task watches for.
PeerAddrStream dht_get_peers(const DhtHandle& node, const asio::any_io_executor& executor, core::HashId20 info_hash,
                             std::optional<std::uint16_t> announce_port, core::Span parent) {
  auto [peer_tx, peer_rx] = core::unbounded_channel<tcp::endpoint>();
  auto [queue_tx, queue_rx] = core::unbounded_channel<LookupQueueEntry>();
  auto lookup = std::make_shared<PeerLookup>(node, info_hash, announce_port, std::move(peer_tx), std::move(queue_tx));
  core::Span span = VEZADIVO_SPAN(Level::Error, kDhtTarget, "get_peers", parent,
                                  core::field("info_hash", core::hash_id_hex(info_hash)));
  // The call below moves span in one argument and needs it in another, and the order in which
  // arguments are evaluated is unspecified, so the task gets its own copy. No token is passed to
  // the spawn, as the task watches the node's token itself and can then stop its steps first.
  const core::Span task_span = span;
  (void)core::spawn_traced_task(executor, std::move(span), std::nullopt,
                                get_peers_task(std::move(lookup), std::move(queue_rx), task_span));
  return std::move(peer_rx);
}

}  // namespace vezadivo::dht
