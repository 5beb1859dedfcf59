// The candidate list that lookups share, the find-node lookup (the only way nodes enter the routing
// table at run time) and the bootstrap from the routers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "vezadivo_core/backoff.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using core::Level;

// A candidate asked less than this long ago is not asked again.
constexpr core::Duration kLookupReselectAfter = std::chrono::seconds(60);
// Starting addresses have depth 0 and each answer's nodes get its depth plus one. An answer from
// depth 3 still queues nodes at depth 4, but one from depth 4 queues none.
constexpr std::size_t kFindNodeMaxDepth = 4;
// Bounds the candidate list, not the number of queries: a node already queued is still asked after
// a better one pushes it off the list.
constexpr std::size_t kFindNodeMaxCandidates = 32;

// One router's loop keeps a single backoff built from these values through all its attempts. The
// last limit, 86400 seconds, is 24 hours.
const core::BackoffParams kBootstrapBackoff{.initial_interval = std::chrono::seconds(10),
                                            .max_interval = std::chrono::seconds(60),
                                            .multiplier = 1.5,
                                            .randomization_factor = 0.5,
                                            .max_elapsed_time = std::chrono::seconds(86400)};

// Best first: answered with peers, answered, closer to the target, answered more recently.
struct LkCandidateOrder {
  // Held by reference, so the order must not outlive the lookup it was made from; it is built as a
  // temporary for one sort.
  const core::HashId20& target;
  bool operator()(const LookupCandidate& a, const LookupCandidate& b) const {
    if (a.has_peers != b.has_peers) return a.has_peers;
    if (a.last_response.has_value() != b.last_response.has_value()) return a.last_response.has_value();
    const auto da = core::xor_distance(a.id, target);
    const auto db = core::xor_distance(b.id, target);
    if (da != db) return da < db;
    // Equal XOR distances to one target mean equal ids, so this decides only between entries with
    // the same id. A full tie gives false, as std::stable_sort needs a strict order.
    if (a.last_response && b.last_response) return *a.last_response > *b.last_response;
    return false;
  }
};

// Tasks run beside their parent on its strand, each reporting whether it succeeded. The parent's
// frame going away (it ended, or was stopped or dropped mid-wait) stops every one still running.
class LkChildren {
 public:
  explicit LkChildren(asio::any_io_executor executor)
      : executor_(std::move(executor)), ended_(core::unbounded_channel<bool>()) {}
  LkChildren(const LkChildren&) = delete;
  LkChildren& operator=(const LkChildren&) = delete;
  // Only signals and does not wait, so a task may unwind after this object is gone. Tasks
  // therefore have to own what they use, as the find-node steps do through their shared lookup.
  ~LkChildren() { stop_.cancel(); }

  void spawn(asio::awaitable<Result<void>> task) {
    // The handler owns a copy of the sender and never touches this object, so a task that
    // completes late is harmless to it. A thrown exception counts as a failure, like an error
    // result.
    asio::co_spawn(executor_, core::cancellable_task(stop_, std::move(task)),
                   [ended = ended_.first](std::exception_ptr thrown, Result<void> result) {
                     (void)ended.send(!thrown && result.has_value());
                   });
    ++running_;
  }

  [[nodiscard]] std::size_t running() const { return running_; }

  // The outcome of a task that has ended, if one has.
  [[nodiscard]] std::optional<bool> try_ended() {
    auto ended = ended_.second.try_receive();
    if (!ended) return std::nullopt;
    // The count drops together with taking the outcome. After ended() the caller has to do this
    // through took_ended(), exactly once per delivered outcome, or the loops on running() end too
    // early or never.
    --running_;
    return *ended;
  }

  // Waits for a task to end; only while one runs.
  [[nodiscard]] asio::awaitable<std::optional<bool>> ended() { return ended_.second.async_receive(); }
  // Books an outcome that ended() delivered.
  void took_ended() { --running_; }

 private:
  asio::any_io_executor executor_;
  core::CancellationToken stop_;
  std::pair<core::UnboundedSender<bool>, core::Receiver<bool>> ended_;
  // Tasks spawned whose outcome has not been booked yet. It includes tasks that have ended but
  // whose outcome still sits in the channel, so zero means that no outcome is left to read.
  std::size_t running_ = 0;
};

// One find-node lookup, shared by its steps.
struct FindNodeLookup {
  FindNodeLookup(DhtHandle node, const core::HashId20& target, core::UnboundedSender<SocketAddr> peers,
                 core::UnboundedSender<LookupQueueEntry> queue)
      : request(outgoing_query::FindNode{target}),
        dht(std::move(node)),
        peer_sender(std::move(peers)),
        queue_sender(std::move(queue)) {
    // These three are set before the first step starts and only read afterwards, which is why
    // max_depth can be read without the mutex; the list itself changes only under it.
    candidates.target = target;
    candidates.max_depth = kFindNodeMaxDepth;
    candidates.max_candidates = kFindNodeMaxCandidates;
  }

  OutgoingQuery request;
  DhtHandle dht;
  // Its receiving end is dropped at once: nothing reads what a find-node answer's values would give.
  core::UnboundedSender<SocketAddr> peer_sender;
  // The lookup holds this sender as long as it lives, so the queue does not close by itself when
  // the work runs out. The end is found by counting running steps instead.
  core::UnboundedSender<LookupQueueEntry> queue_sender;
  LookupCandidates candidates;
};

// A node we are about to query enters the table and is marked as asked.
void routing_table_add_queried(DhtState& node, const core::HashId20& id, const SocketAddr& addr) {
  std::unique_lock lock(node.routing_table_lock);
  const NodeInsertOutcome outcome = routing_table_insert(node.routing_table, id, addr);
  if (outcome.kind == NodeInsertOutcome::Kind::Ignored) return;
  // Searched with false, so merely asking a node does not stamp its bucket as refreshed;
  // routing_table_mark_answer passes true once the node has answered.
  if (RoutingTableNode* found = routing_table_find_node(node.routing_table, id, false)) {
    routing_node_mark_request(*found, core::EngineClock::now());
  }
}

// The first query's outcome, credited only to the node stored under this id at the queried address:
// a node kept with another address was not the one asked.
void routing_table_mark_answer(DhtState& node, const core::HashId20& id, const SocketAddr& addr,
                               const Result<QueryReply>& result) {
  // Held over both searches below, so the node whose address was checked is the one that gets
  // stamped.
  std::unique_lock lock(node.routing_table_lock);
  if (!result) {
    RoutingTableNode* found = routing_table_find_node(node.routing_table, id, false);
    if (found != nullptr && found->addr == addr) routing_node_mark_error(*found);
    return;
  }
  // Looked up without the stamp first, so a node under another address refreshes no bucket either.
  const RoutingTableNode* known = routing_table_find_node(node.routing_table, id, false);
  if (known == nullptr || known->addr != addr) return;
  if (RoutingTableNode* found = routing_table_find_node(node.routing_table, id, true)) {
    routing_node_mark_response(*found, core::EngineClock::now());
  }
}

// Asks one node twice with the same query. The first outcome goes to the routing table and the
// candidate's response mark; the second supplies the nodes to queue and decides the step's result.
// If the first times out and the second is answered, the table books an error and the step can
// still succeed.
asio::awaitable<Result<void>> find_node_step(std::shared_ptr<FindNodeLookup> lookup, LookupQueueEntry entry,
                                             core::Span span) {
  DhtState& node = *lookup->dht;
  // Starting addresses come without an id, so this step does not put them in the table; nodes
  // named in another node's answer carry one and do enter it.
  if (entry.id) routing_table_add_queried(node, *entry.id, entry.addr);

  const Result<QueryReply> first = co_await dht_request(lookup->dht, lookup->request, entry.addr);
  // Finds its candidate by address. A starting address is not listed on its own account, so for it
  // this usually changes nothing.
  if (first) lookup_mark_response(lookup->candidates, entry.addr, *first);
  if (entry.id) routing_table_mark_answer(node, *entry.id, entry.addr, first);

  Result<QueryReply> second = co_await dht_request(lookup->dht, lookup->request, entry.addr);
  auto answered = lookup_step_response(lookup->candidates, entry.addr, std::move(second));
  if (!answered) co_return fail(std::move(answered.error()));
  const Response& response = *answered;
  if (response.values) {
    for (const SocketAddr& peer : *response.values) {
      if (!lookup->peer_sender.send(peer)) co_return fail("channel closed");
    }
  }
  // Passes the depth of the node that answered; the nodes it named are queued one level deeper.
  co_return lookup_queue_answered_nodes(lookup->candidates, lookup->queue_sender, response, entry.depth, span);
}

// Logs the error text here because LkChildren passes on only success or failure. The span reads
// the target and address before both are moved into the step.
asio::awaitable<Result<void>> find_node_step_logged(std::shared_ptr<FindNodeLookup> lookup, LookupQueueEntry entry,
                                                    core::Span parent) {
  const core::Span span = VEZADIVO_SPAN(Level::Error, kDhtTarget, "find_node", parent,
                                        core::field("target", core::hash_id_hex(lookup->candidates.target)),
                                        core::field("addr", core::endpoint_text(entry.addr)));
  auto result = co_await find_node_step(std::move(lookup), std::move(entry), span);
  if (!result) VEZADIVO_EVENT(span, Level::Debug, kDhtTarget, fmt::format("error: {}", result.error().chain_text()));
  co_return result;
}

// g++ 12 reports asio's frame allocation and release as mismatched in these coroutines (a known
// false positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Runs steps until the queue is empty and none is left, and succeeds if at least one step did.
// With two starting addresses, one failing and one naming three nodes that all fail, successes = 1
// and errors = 4, so the lookup succeeds. An empty start list ends at once as a failure with
// errors = 0.
asio::awaitable<Result<void>> find_node_lookup(DhtHandle node, core::HashId20 target, std::vector<SocketAddr> start,
                                               core::Span span) {
  auto [peer_tx, peer_rx] = core::unbounded_channel<SocketAddr>();
  auto [queue_tx, queue_rx] = core::unbounded_channel<LookupQueueEntry>();
  auto lookup = std::make_shared<FindNodeLookup>(std::move(node), target, std::move(peer_tx), std::move(queue_tx));
  { const auto closed = std::move(peer_rx); }

  // Declared after the lookup and the queue, so it is destroyed first and the steps are told to
  // stop before this frame lets go of the rest.
  LkChildren steps(co_await asio::this_coro::executor);
  std::size_t successes = 0;
  std::size_t errors = 0;
  std::size_t initial_addrs = 0;
  const auto count = [&](bool succeeded) { ++(succeeded ? successes : errors); };

  for (const SocketAddr& addr : start) {
    steps.spawn(find_node_step_logged(lookup, LookupQueueEntry{addr, std::nullopt, 0}, span));
    ++initial_addrs;
  }
  // The queue always first, then finished steps; over once neither is waiting and nothing runs.
  for (;;) {
    if (auto entry = queue_rx.try_receive()) {
      steps.spawn(find_node_step_logged(lookup, std::move(*entry), span));
      continue;
    }
    if (const auto ended = steps.try_ended()) {
      count(*ended);
      // Back to the queue before the running() test: a step queues its nodes before it reports its
      // end, so the last step's outcome may bring the count to zero while its nodes still wait.
      continue;
    }
    // Without this exit the wait below would never return, since the lookup's own sender keeps the
    // queue open and no step is left to report.
    if (steps.running() == 0) break;
    // In each result the outer optional tells whether that side finished and the inner one whether
    // its channel delivered a value. Both sides are looked at, not just the winner.
    auto next = co_await core::fair_select(queue_rx.async_receive(), steps.ended());
    if (auto& entry = next.get<0>(); entry && *entry) {
      steps.spawn(find_node_step_logged(lookup, std::move(**entry), span));
    }
    if (const auto& ended = next.get<1>(); ended && *ended) {
      // ended() leaves the count alone, unlike try_ended(), so the outcome is booked here.
      steps.took_ended();
      count(**ended);
    }
  }

  if (successes == 0) co_return fail(fmt::format("no successful lookups, errors = {}", errors));
  VEZADIVO_EVENT(span, Level::Debug, kDhtTarget,
                 fmt::format("finished, successes = {}, errors = {}, initial_addrs = {}", successes, errors,
                             initial_addrs));
  co_return Result<void>{};
}

// "host:port", the port after the last colon; a bracketed IPv6 literal loses its brackets.
Result<std::pair<std::string, std::string>> lk_split_router(std::string_view router) {
  // For "[a::b]:53" the last colon is at index 6, which leaves "[a::b]" as host and "53" as port;
  // the brackets then come off. The port text is not checked here but goes to the resolver as it
  // is.
  const auto colon = router.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == router.size()) return fail("missing port");
  std::string_view host = router.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Tested after the brackets are removed, so "[]:53" is refused just like ":53".
  if (host.empty()) return fail("missing host");
  return std::pair{std::string(host), std::string(router.substr(colon + 1))};
}

// Takes a view, so the caller has to keep the string alive until the resolution ends;
// bootstrap_find_node holds it in its own frame.
asio::awaitable<Result<std::vector<SocketAddr>>> lk_resolve_router(std::string_view router) {
  auto parts = lk_split_router(router);
  if (!parts) co_return fail(std::move(parts.error()));
  udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Asks for IPv4 results only, so a name with both kinds of address yields just its IPv4 ones.
  // Each of them becomes a starting address of the lookup.
  const auto results =
      co_await resolver.async_resolve(udp::v4(), parts->first, parts->second, core::redirect_unless_stopped(ec));
  if (ec) co_return fail(ec.message());
  std::vector<SocketAddr> addrs;
  for (const auto& result : results) addrs.push_back(result.endpoint());
  co_return addrs;
}

asio::awaitable<Result<void>> dht_bootstrap_loop(DhtHandle node, std::string router, core::Span parent) {
  // Lives outside the loop so that failures add up over the attempts; built inside, it would start
  // afresh each time and the loop would not reach its limit.
  core::ExponentialBackoff backoff = core::backoff_new(kBootstrapBackoff);
  for (;;) {
    const core::Span span =
        VEZADIVO_SPAN(Level::Error, kDhtTarget, "bootstrap", parent, core::field("hostname", router));
    const auto attempt = co_await bootstrap_find_node(router, node, span);
    if (attempt) co_return Result<void>{};
    VEZADIVO_EVENT(span, Level::Warn, kDhtTarget, fmt::format("error: {}", attempt.error().message()));
    const auto wait = core::backoff_next(backoff);
    // No further wait means the backoff is used up: this router's loop ends as a failure, and
    // dht_bootstrap counts it as such.
    if (!wait) co_return fail("bootstrap failed");
    co_await core::sleep_for(*wait);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Sorts an answer into three cases: no answer adds to the candidate's errors and fails, an error
// reply fails without touching that count, and a response is handed on.
Result<Response> lookup_step_response(LookupCandidates& lookup, const SocketAddr& addr, Result<QueryReply> answer) {
  if (!answer) {
    lookup_mark_error(lookup, addr);
    return fail(std::move(answer.error()));
  }
  if (const auto* error = std::get_if<ErrorDescription>(&*answer)) {
    return fail(fmt::format("error response: {}", debug_text(*error)));
  }
  return std::get<Response>(std::move(*answer));
}

Result<void> lookup_queue_answered_nodes(LookupCandidates& lookup, const core::UnboundedSender<LookupQueueEntry>& queue,
                                         const Response& response, std::size_t depth, const core::Span& span) {
  // An answer without nodes is still a success, so its step counts toward the successes of the
  // lookup.
  if (!response.nodes) return {};
  for (const CompactNodeInfo& found : *response.nodes) {
    // Call it once per node and act on the result: it also records the node as asked just now, so
    // a second call within 60 seconds says no.
    const bool should = lookup_should_request(lookup, found.id, found.addr, depth);
    VEZADIVO_EVENT(span, Level::Trace, kDhtTarget,
                   fmt::format("should_request={}, id={}, addr={}, depth={}/{}", should, core::hash_id_hex(found.id),
                               core::endpoint_text(found.addr), depth, lookup.max_depth));
    if (!should) continue;
    // Only below max_depth is a node requested, so the depth cannot overflow.
    if (!queue.send(LookupQueueEntry{found.addr, found.id, depth + 1})) return fail("channel closed");
  }
  return {};
}

// Decides and books in one go under the mutex, so two steps that are told of the same node cannot
// both queue it. True obliges the caller to send the request, because last_request is already set.
bool lookup_should_request(LookupCandidates& lookup, const core::HashId20& id, const SocketAddr& addr,
                           std::size_t depth) {
  if (depth >= lookup.max_depth) return false;
  const core::Instant now = core::EngineClock::now();
  std::lock_guard lock(lookup.mutex);
  auto& list = lookup.list;
  const auto known = std::find_if(list.begin(), list.end(), [&](const LookupCandidate& c) { return c.id == id; });
  if (known != list.end()) {
    // The limit itself still refuses: a node asked exactly 60 seconds ago is skipped, and one
    // asked 61 seconds ago is asked again.
    if (now - known->last_request <= kLookupReselectAfter) return false;
    known->last_request = now;
    return true;
  }
  list.push_back(LookupCandidate{.last_request = now, .last_response = std::nullopt, .addr = addr, .errors = 0,
                                 .id = id, .has_peers = false});
  // The marking functions change the ranking without sorting, so their changes take effect here,
  // when the next new node arrives.
  std::stable_sort(list.begin(), list.end(), LkCandidateOrder{lookup.target});
  if (list.size() > lookup.max_candidates) {
    // Copied before pop_back() destroys the entry. With 32 candidates listed, a 33rd that sorts
    // last is dropped itself and not requested; if it ranks higher, the worst older one goes and
    // the new node is requested.
    const core::HashId20 dropped = list.back().id;
    list.pop_back();
    return dropped != id;
  }
  return true;
}

void lookup_mark_response(LookupCandidates& lookup, const SocketAddr& addr, const QueryReply& answer) {
  const core::Instant now = core::EngineClock::now();
  std::lock_guard lock(lookup.mutex);
  auto& list = lookup.list;
  const auto found = std::find_if(list.begin(), list.end(), [&](const LookupCandidate& c) { return c.addr == addr; });
  // The node may be a starting address, or may have been pushed off the list while its query was
  // under way; there is then nothing to mark.
  if (found == list.end()) return;
  found->last_response = now;
  found->errors = 0;
  const auto* response = std::get_if<Response>(&answer);
  // Set anew by each answer, so a later one without peers clears the flag. An error reply counts
  // as an answer too, but as one without peers.
  found->has_peers = response != nullptr && response->values && !response->values->empty();
}

void lookup_mark_error(LookupCandidates& lookup, const SocketAddr& addr) {
  std::lock_guard lock(lookup.mutex);
  auto& list = lookup.list;
  const auto found = std::find_if(list.begin(), list.end(), [&](const LookupCandidate& c) { return c.addr == addr; });
  // Stops at the largest value instead of wrapping to zero. LkCandidateOrder does not look at this
  // count; an answer resets it.
  if (found != list.end() && found->errors < std::numeric_limits<std::size_t>::max()) ++found->errors;
}

// Not a coroutine itself: it moves its arguments straight into the frame of find_node_lookup and
// returns that awaitable, so nothing here has to outlive the call.
asio::awaitable<Result<void>> refresh_find_node(DhtHandle node, core::HashId20 target, std::vector<SocketAddr> start,
                                                core::Span span) {
  return find_node_lookup(std::move(node), target, std::move(start), std::move(span));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<void>> bootstrap_find_node(std::string router, DhtHandle node, core::Span span) {
  auto addrs = co_await lk_resolve_router(router);
  if (!addrs) co_return fail(std::move(addrs.error()).context(fmt::format("error looking up {}", router)));
  // Copied out first, because node is moved in the call below and the order in which arguments are
  // evaluated is not fixed.
  const core::HashId20 own_id = node->id;
  co_return co_await find_node_lookup(std::move(node), own_id, std::move(*addrs), std::move(span));
}

// Runs one retry loop per router side by side and returns once all have ended, even if one
// succeeded early. One success is enough; with no routers it fails at once.
asio::awaitable<Result<void>> dht_bootstrap(DhtHandle node, std::vector<std::string> routers, core::Span parent) {
  LkChildren loops(co_await asio::this_coro::executor);
  for (std::string& router : routers) loops.spawn(dht_bootstrap_loop(node, std::move(router), parent));
  std::size_t succeeded = 0;
  while (loops.running() > 0) {
    // Awaited only while a loop runs: the set keeps a sender of its own, so with nothing running
    // this would wait for ever.
    const auto ended = co_await loops.ended();
    if (!ended) break;
    loops.took_ended();
    if (*ended) ++succeeded;
  }
  if (succeeded == 0) co_return fail("bootstrapping failed");
  co_return Result<void>{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vezadivo::dht
