// The candidate list of lookups, and find-node lookups and the bootstrap against scripted KRPC nodes
// on loopback, on the manual clock: which nodes enter the routing table and what their answers and
// silences leave there, failing steps, and the routers' retries under their back-off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "poll.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using test_support::poll_until;

// Sets the first byte apart from the rest, which all take `fill`. Against a target of lkt_id(0)
// the XOR distance is the id itself, so the first byte decides the order in a candidate list:
// lkt_id(0x10) sorts before lkt_id(0x20).
core::HashId20 lkt_id(std::uint8_t first, std::uint8_t fill = 0) {
  core::HashId20 id;
  id.bytes.fill(fill);
  id.bytes[0] = first;
  return id;
}

SocketAddr lkt_addr(const char* ip, std::uint16_t port = 6881) { return SocketAddr(asio::ip::make_address(ip), port); }

// Keeps the list's own order, so comparing the result with an expected vector checks the sorting
// as well as the membership.
std::vector<core::HashId20> lkt_ids(const LookupCandidates& lookup) {
  std::vector<core::HashId20> out;
  for (const auto& c : lookup.list) out.push_back(c.id);
  return out;
}

// ---- the candidate list ----

TEST(LookupCandidates, SelectionByIdDepthAndTimeSinceLastSelected) {
  core::ManualClock clock;
  LookupCandidates lookup;
  lookup.target = lkt_id(0);
  const auto a = lkt_id(0x10);
  struct Step {
    const char* name;
    core::Duration advance;
    core::HashId20 id;
    SocketAddr addr;
    std::size_t depth;
    bool expected;
  };
  // One lookup runs through all these steps, so their order matters. For id a the calls fall at 0
  // s (selected), 0 s and 60 s (refused), 60 s + 1 ns (selected) and 90 s + 1 ns (refused). The
  // last is more than 60 s after the first selection but just 30 s after the second, which shows
  // that a reselection restarts the period.
  const Step steps[] = {
      {"new node", 0s, a, lkt_addr("10.0.0.1"), 0, true},
      {"same id at another address is the same candidate", 0s, a, lkt_addr("10.0.0.2"), 0, false},
      {"exactly 60 s later: not yet", 60s, a, lkt_addr("10.0.0.1"), 0, false},
      {"past 60 s: selected again", 1ns, a, lkt_addr("10.0.0.1"), 0, true},
      {"the reselection restarts the 60 s", 30s, a, lkt_addr("10.0.0.1"), 0, false},
      {"returned by a depth-3 node", 0s, lkt_id(0x20), lkt_addr("10.0.0.3"), 3, true},
      {"returned by a depth-4 node", 0s, lkt_id(0x30), lkt_addr("10.0.0.4"), 4, false},
      {"refused for depth, so not remembered", 0s, lkt_id(0x30), lkt_addr("10.0.0.4"), 0, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Time moves before the call, so a step's advance is the gap between the previous step and
    // this one.
    clock.advance(s.advance);
    EXPECT_EQ(lookup_should_request(lookup, s.id, s.addr, s.depth), s.expected);
  }
  EXPECT_EQ(lkt_ids(lookup), (std::vector{lkt_id(0x10), lkt_id(0x20), lkt_id(0x30)}));
  EXPECT_EQ(lookup.list.front().addr, lkt_addr("10.0.0.1"));
}

TEST(LookupCandidates, AFullListRefusesACandidateThatSortsLast) {
  core::ManualClock clock;
  LookupCandidates lookup;
  lookup.target = lkt_id(0);
  lookup.max_candidates = 32;
  // Distances 2..33 in the first byte: the list is full, 33 last.
  for (std::uint8_t first = 2; first <= 33; ++first) {
    // The first byte doubles as the port, which gives the candidates distinct addresses as well as
    // distinct ids.
    ASSERT_TRUE(lookup_should_request(lookup, lkt_id(first), lkt_addr("10.0.0.1", first), 0));
  }
  ASSERT_EQ(lookup.list.size(), 32u);

  // At distance 0xff this id would come after 33, the last of a full list, so it is refused and
  // the list keeps both its length and its last entry.
  EXPECT_FALSE(lookup_should_request(lookup, lkt_id(0xff), lkt_addr("10.0.1.1"), 0));
  EXPECT_EQ(lookup.list.size(), 32u);
  EXPECT_EQ(lookup.list.back().id, lkt_id(33));

  // A closer one pushes the last out, which is then a stranger that sorts last again.
  EXPECT_TRUE(lookup_should_request(lookup, lkt_id(1), lkt_addr("10.0.1.2"), 0));
  EXPECT_EQ(lookup.list.size(), 32u);
  EXPECT_EQ(lookup.list.front().id, lkt_id(1));
  EXPECT_EQ(lookup.list.back().id, lkt_id(32));
  // The id 33 lost its place to id 1, leaving 1..32. Offered again, it would sort behind 32 in a
  // full list and is refused just as 0xff was.
  EXPECT_FALSE(lookup_should_request(lookup, lkt_id(33), lkt_addr("10.0.0.1", 33), 0));
}

TEST(LookupCandidates, AnswersAndErrorsOrderTheListAtTheNextInsert) {
  core::ManualClock clock;
  LookupCandidates lookup;
  lookup.target = lkt_id(0);
  const auto far = lkt_id(0x80), mid = lkt_id(0x40), near = lkt_id(0x01);
  const auto far_addr = lkt_addr("10.0.0.1"), mid_addr = lkt_addr("10.0.0.2"), near_addr = lkt_addr("10.0.0.3");
  ASSERT_TRUE(lookup_should_request(lookup, far, far_addr, 0));
  ASSERT_TRUE(lookup_should_request(lookup, mid, mid_addr, 0));
  ASSERT_TRUE(lookup_should_request(lookup, near, near_addr, 0));
  // Inserted as 0x80, 0x40, 0x01 and listed as 0x01, 0x40, 0x80: with no marks yet, the distance
  // to the target alone sets the order.
  ASSERT_EQ(lkt_ids(lookup), (std::vector{near, mid, far}));

  // The two answers differ in what `values` holds: one address here, an engaged but empty vector
  // in the next. The later checks show that an empty list counts as an answer but not as having
  // peers.
  const Response with_peers{std::vector{lkt_addr("10.9.9.9")}, far, std::nullopt, std::nullopt};
  const Response empty_values{std::vector<SocketAddr>{}, mid, std::nullopt, std::nullopt};
  // Marks find their candidate by address, not by id. The near one collects two errors and no
  // answer; the middle one gets an error first and then an answer, so the clearing of its count
  // can be seen.
  lookup_mark_error(lookup, near_addr);
  lookup_mark_error(lookup, near_addr);
  lookup_mark_error(lookup, mid_addr);
  lookup_mark_response(lookup, far_addr, with_peers);
  lookup_mark_response(lookup, mid_addr, empty_values);
  lookup_mark_response(lookup, lkt_addr("10.0.0.1", 1), with_peers);  // no candidate there
  // Marks do not sort.
  ASSERT_EQ(lkt_ids(lookup), (std::vector{near, mid, far}));

  const auto newcomer = lkt_id(0x02);
  ASSERT_TRUE(lookup_should_request(lookup, newcomer, lkt_addr("10.0.0.4"), 0));
  // The insert sorts by the marks first: far has peers, mid has answered without any, and near and
  // the newcomer have not answered. Those last two stand by distance, 0x01 before 0x02, so near's
  // two errors do not put it behind the newcomer.
  ASSERT_EQ(lkt_ids(lookup), (std::vector{far, mid, near, newcomer}));
  EXPECT_TRUE(lookup.list[0].has_peers);
  EXPECT_FALSE(lookup.list[1].has_peers);
  EXPECT_EQ(lookup.list[1].errors, 0u) << "an answer clears the errors";
  EXPECT_TRUE(lookup.list[1].last_response.has_value());
  EXPECT_EQ(lookup.list[2].errors, 2u);
  EXPECT_FALSE(lookup.list[2].last_response.has_value());

  // A KRPC error is an answer too, without peers: the candidate with peers loses them.
  lookup_mark_response(lookup, far_addr, ErrorDescription{201, ByteString("Generic Error")});
  ASSERT_TRUE(lookup_should_request(lookup, lkt_id(0x03), lkt_addr("10.0.0.5"), 0));
  // Now mid and far have both answered without peers, so distance decides between them, 0x40
  // before 0x80. The three that have not answered follow as 0x01, 0x02, 0x03.
  EXPECT_EQ(lkt_ids(lookup), (std::vector{mid, far, near, newcomer, lkt_id(0x03)}));
}

// ---- against scripted nodes ----

// A KRPC node played by the test: answers find_node as scripted, or stays silent.
struct LktPeer {
  // Binds at once to a port the system picks, so addr() and info() are usable in other peers'
  // scripts before any peer starts serving.
  LktPeer(asio::io_context& io, core::HashId20 node_id)
      : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), id(node_id) {}
  [[nodiscard]] SocketAddr addr() const { return socket.local_endpoint(); }
  [[nodiscard]] CompactNodeInfo info() const { return CompactNodeInfo{id, addr()}; }

  udp::socket socket;
  core::HashId20 id;
  // Set before the node serves.
  std::vector<CompactNodeInfo> nodes;
  std::optional<std::vector<SocketAddr>> values;
  std::optional<ErrorDescription> refusal;
  bool silent = false;
  // Atomic because the I/O thread counts while the test thread reads. The script fields above have
  // no such protection, which is why they must be final before serve() starts the thread.
  std::atomic<int> queries{0};
};

// Handles one datagram at a time until the socket reports an error. The peer is taken by
// reference, so it has to stay alive for as long as the context can resume this coroutine.
asio::awaitable<void> lkt_serve(LktPeer& peer) {
  std::array<char, 2048> buffer{};
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await peer.socket.async_receive_from(asio::buffer(buffer), from,
                                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const auto query = krpc_decode(std::string_view(buffer.data(), n));
    if (!query || !std::holds_alternative<FindNodeRequest>(query->kind)) continue;
    // Counted before the silence check, so a test can tell that a silent peer was asked even
    // though nothing comes back.
    ++peer.queries;
    if (peer.silent) continue;
    MessageKind kind = Response{peer.values, peer.id, peer.nodes, std::nullopt};
    // A scripted refusal replaces the whole response; `values` and `nodes` are then not sent.
    if (peer.refusal) kind = *peer.refusal;
    std::string reply;
    // The reply repeats the query's transaction id and goes back to its sender. The asking side
    // looks up its waiter under exactly that pair.
    if (!krpc_encode(reply, Message{std::move(kind), query->transaction_id, std::nullopt, std::nullopt})) continue;
    co_await peer.socket.async_send_to(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The node's side of the wire, as its main loop would do it: queued queries go out on one socket,
// and answers on it reach the query waiting under (transaction id, sender).
asio::awaitable<void> lkt_write(core::Receiver<OutgoingDatagram> outgoing, udp::socket& socket) {
  for (;;) {
    auto datagram = co_await outgoing.async_receive();
    // An empty receive means that the queue has closed, as it does when the node is destroyed;
    // that is how this coroutine ends.
    if (!datagram) co_return;
    std::string bytes;
    if (!krpc_encode(bytes, datagram->message)) continue;
    boost::system::error_code ec;
    // The send error is dropped here, so a query that could not be sent simply stays unanswered
    // and runs into its time-out.
    co_await socket.async_send_to(asio::buffer(bytes), datagram->addr, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Holds the node weakly: a strong handle in this endless loop would keep the node alive after the
// fixture resets its own, and the writer's queue would then not close.
asio::awaitable<void> lkt_read(std::weak_ptr<DhtState> weak_node, udp::socket& socket) {
  std::array<char, 2048> buffer{};
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    // Only a cancelled receive ends the loop. Other receive errors concern a single datagram or an
    // earlier send, so reading goes on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto message = krpc_decode(std::string_view(buffer.data(), n));
    // The id is assembled from exactly two bytes below, so a message with an id of another length
    // is skipped before those bytes are touched.
    if (!message || message->transaction_id.size() != 2) continue;
    std::optional<QueryReply> reply;
    if (auto* response = std::get_if<Response>(&message->kind)) reply = std::move(*response);
    if (auto* error = std::get_if<ErrorDescription>(&message->kind)) reply = std::move(*error);
    // A message that is itself a query matches neither branch above and leaves `reply` empty; this
    // reader delivers answers and does not serve requests.
    if (!reply) continue;
    const auto tid_bytes = message->transaction_id.view();
    // Big-endian, so bytes 01 02 give 258. The casts to an unsigned byte come first because plain
    // char may be signed: without them a byte such as 0xff would become -1 and spoil the other
    // half.
    const auto tid = static_cast<std::uint16_t>((static_cast<std::uint8_t>(tid_bytes[0]) << 8) |
                                                static_cast<std::uint8_t>(tid_bytes[1]));
    const DhtHandle node = weak_node.lock();
    if (!node) continue;
    // Taking the waiter removes it from the map, so a duplicate reply finds nothing and is
    // ignored. The sender's address is part of the key, so the same id from another endpoint does
    // not match.
    if (auto waiter = take_outstanding_request(*node, OutstandingKey{tid, from})) {
      (void)std::move(*waiter).send(QueryOutcome(std::move(*reply)));
    }
  }
}

const core::HashId20 kLktOwnId = lkt_id(0x00);

class LookupNetTest : public ::testing::Test {
 protected:
  // Builds the node's state directly and not through dht_start, so no main loop runs and the test
  // supplies the wire itself. Trace level is needed because the should_request lines the tests
  // count are logged there.
  LookupNetTest() {
    core::set_log_sink(sink, core::Level::Trace);
    auto limiter = make_query_rate_limiter(1000);
    auto state = dht_state_new(kLktOwnId, lkt_addr("127.0.0.1", 0), routing_table_new(kLktOwnId),
                               peer_store_new(kLktOwnId), limiter ? *limiter : nullptr, core::CancellationToken());
    node = state.first;
    // Kept until serve() hands it to the writer. Queries made before that wait in the queue.
    outgoing_ = std::move(state.second);
  }

  ~LookupNetTest() override {
    // The node goes first: its outgoing queue wakes the writer on the test's context, still running.
    node.reset();
    // The order from here on matters: the context is stopped and its thread joined before the
    // sockets are destroyed, so no coroutine is using a socket while it goes away.
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    peers_.clear();
    node_socket_.reset();
    core::set_log_sink(nullptr);
  }

  // Each peer lives in its own allocation, so the returned references stay valid when the vector
  // grows with later peers.
  LktPeer& add_peer(core::HashId20 id) { return *peers_.emplace_back(std::make_unique<LktPeer>(io_, id)); }

  // Once the scripts are set: the peers answer and the node's wire runs.
  void serve() {
    // The coroutines are only queued here and start once the thread below calls run(). A test
    // calls this once, since the outgoing receiver is moved away.
    for (auto& peer : peers_) asio::co_spawn(io_, lkt_serve(*peer), asio::detached);
    node_socket_ = std::make_unique<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(io_, lkt_write(std::move(*outgoing_), *node_socket_), asio::detached);
    asio::co_spawn(io_, lkt_read(node, *node_socket_), asio::detached);
    io_thread_ = std::thread([this] { io_.run(); });
  }

  template <class Task>
  std::future<Result<void>> start(Task task) {
    // The strand keeps the task's own steps from running at the same time on different runtime
    // threads, while the test thread waits on the future.
    return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
  }

  static bool ready(const std::future<Result<void>>& f) { return f.wait_for(0s) == std::future_status::ready; }

  std::optional<RoutingTableNode> table_node(const core::HashId20& id) const {
    // The found pointer refers into the table, so the node is copied while the lock is held and
    // callers can inspect the copy at leisure.
    std::shared_lock lock(node->routing_table_lock);
    const RoutingTableNode* found = routing_table_find_node(node->routing_table, id);
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  std::size_t logged(core::Level level, const std::string& message) const {
    // Counts exact matches of level, target and text over everything captured since the fixture
    // began. Tests with several rounds therefore compare with an earlier count or use texts that
    // differ.
    const auto events = sink->events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const core::CapturedEvent& e) {
      return e.level == level && e.target == kDhtTarget && e.message == message;
    }));
  }

  // Moves time in jumps longer than any back-off wait until the task ends, only ever while a wait
  // is parked, so every retry is made before time moves on.
  bool run_to_end(const std::future<Result<void>>& task, core::Duration jump = 91s) {
    while (!ready(task)) {
      // Either the task ends or it parks a wait. If neither happens before the poll gives up,
      // false is returned and the test fails instead of looping forever.
      if (!poll_until([&] { return ready(task) || clock.parked() > 0; })) return false;
      if (ready(task)) break;
      clock.advance(jump);
    }
    return true;
  }

  core::ManualClock clock;  // installed before any timer exists
  std::shared_ptr<core::CapturingSink> sink = std::make_shared<core::CapturingSink>();

 private:
  // The test's side of the wire outlives the runtime, whose unfinished tasks may still hold the node.
  asio::io_context io_;
  // Keeps run() from returning in a moment when no coroutine has an operation pending; the
  // destructor's stop() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<core::Receiver<OutgoingDatagram>> outgoing_;
  std::vector<std::unique_ptr<LktPeer>> peers_;
  std::unique_ptr<udp::socket> node_socket_;
  std::thread io_thread_;

 protected:
  // Declared after the clock and the I/O members and so destroyed before them.
  core::Runtime runtime{2, 2};
  DhtHandle node;
};

std::string lkt_router(const LktPeer& peer) { return fmt::format("127.0.0.1:{}", peer.addr().port()); }

TEST_F(LookupNetTest, BootstrapInsertsTheNodesItQueriesAndRecordsTheirAnswersAndSilences) {
  // The fill of 0x01 keeps the ids apart from the node's own id in all bytes. The router's answer
  // leads to four candidates: one that answers, one that stays silent, and two whose ids the table
  // already holds under another address.
  LktPeer& router = add_peer(lkt_id(0xf0, 0x01));
  LktPeer& answers = add_peer(lkt_id(0x10, 0x01));
  LktPeer& silent = add_peer(lkt_id(0x20, 0x01));
  // Stored at other addresses: the lookup asks these under the stored ids, and neither the answer of
  // one nor the silence of the other may count for the stored nodes.
  LktPeer& elsewhere = add_peer(lkt_id(0x30, 0x01));
  LktPeer& unheard = add_peer(lkt_id(0x40, 0x01));
  const SocketAddr stored_addr = lkt_addr("127.0.0.1", 9);
  {
    // The lock is confined to this block, so it is free again when the lookup needs the table.
    std::unique_lock lock(node->routing_table_lock);
    for (const LktPeer* stored : {&elsewhere, &unheard}) {
      ASSERT_EQ(routing_table_insert(node->routing_table, stored->id, stored_addr).kind,
                NodeInsertOutcome::Kind::Added);
    }
  }
  router.nodes = {answers.info(), silent.info(), elsewhere.info(), unheard.info()};
  answers.nodes = {silent.info()};    // already a candidate: not asked again
  elsewhere.nodes = {answers.info()};  // likewise
  silent.silent = true;
  unheard.silent = true;
  serve();

  auto task = start(dht_bootstrap(node, {lkt_router(router)}));

  // Rebuilds the trace line for a repeated candidate. Depth 1 marks it as named by a node the
  // router returned; nodes named by the router itself are logged with depth 0.
  const auto not_again = [](const LktPeer& p) {
    return fmt::format("should_request=false, id={}, addr={}, depth=1/4", core::hash_id_hex(p.id),
                       core::endpoint_text(p.addr()));
  };
  // Every answering step is done and the silent nodes' first queries wait for their time-outs.
  ASSERT_TRUE(poll_until([&] {
    return logged(core::Level::Trace, not_again(silent)) == 1 && logged(core::Level::Trace, not_again(answers)) == 1 &&
           silent.queries == 1 && unheard.queries == 1 && clock.parked() == 2;
  }));
  EXPECT_EQ(logged(core::Level::Trace, fmt::format("should_request=true, id={}, addr={}, depth=0/4",
                                                   core::hash_id_hex(answers.id), core::endpoint_text(answers.addr()))),
            1u);
  // A step sends two queries, so a count of 2 means that the node was visited once.
  EXPECT_EQ(router.queries, 2);
  EXPECT_EQ(answers.queries, 2);
  EXPECT_EQ(elsewhere.queries, 2);
  // The manual clock has not moved since the start, so requests and answers recorded so far must
  // carry exactly this time.
  const core::Instant started = clock.now();
  {
    EXPECT_FALSE(table_node(router.id).has_value()) << "a router is asked without an id";
    const auto answered = table_node(answers.id);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->addr, answers.addr());
    EXPECT_EQ(answered->last_request, started);
    EXPECT_EQ(answered->last_response, started);
    const auto unanswered = table_node(silent.id);
    ASSERT_TRUE(unanswered.has_value());
    EXPECT_EQ(unanswered->last_request, started);
    EXPECT_FALSE(unanswered->last_response.has_value());
    // The silent node's request is recorded but its time-out is still pending, so no error is
    // counted yet.
    EXPECT_EQ(unanswered->errors_in_a_row, 0u);
    for (const LktPeer* stored : {&elsewhere, &unheard}) {
      const auto kept = table_node(stored->id);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->addr, stored_addr);
      EXPECT_FALSE(kept->last_response.has_value());
    }
  }

  // The first queries to both silent nodes expire, and each step then sends its second query.
  // Waiting for two parked timers makes sure those are armed before time moves again.
  clock.advance(kQueryTimeout);
  ASSERT_TRUE(poll_until([&] { return silent.queries == 2 && unheard.queries == 2 && clock.parked() == 2; }));
  EXPECT_EQ(table_node(silent.id)->errors_in_a_row, 1u);
  clock.advance(kQueryTimeout);
  ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
  const auto result = task.get();
  EXPECT_TRUE(result.has_value()) << result.error().chain_text();

  // Only the step's first query counts against the node.
  EXPECT_EQ(table_node(silent.id)->errors_in_a_row, 1u);
  EXPECT_FALSE(table_node(silent.id)->last_response.has_value());
  EXPECT_EQ(table_node(elsewhere.id)->errors_in_a_row, 0u);
  EXPECT_EQ(table_node(unheard.id)->errors_in_a_row, 0u);
  // The successes are the router, `answers` and `elsewhere`; the errors are `silent` and
  // `unheard`. Four queries timed out in all, but each failed step logs a single error.
  EXPECT_EQ(logged(core::Level::Debug, "finished, successes = 3, errors = 2, initial_addrs = 1"), 1u);
  EXPECT_EQ(logged(core::Level::Debug, "error: timeout (60s)"), 2u);
  std::shared_lock lock(node->routing_table_lock);
  // Four, not five: the router is missing, and the two stored nodes were not added a second time.
  EXPECT_EQ(node->routing_table.size, 4u);
}

TEST_F(LookupNetTest, AStepFailsOnAnAnswerWithValuesOrAKrpcErrorAndFollowsNoNodes) {
  const ErrorDescription refusal{201, ByteString("Generic Error")};
  LktPeer& with_values = add_peer(lkt_id(0xf0, 0x01));
  LktPeer& refusing = add_peer(lkt_id(0xf1, 0x01));
  LktPeer& never_asked = add_peer(lkt_id(0x10, 0x01));
  with_values.values = std::vector{lkt_addr("10.9.9.9")};
  // Sent along with the values, so the zero count for `never_asked` at the end shows that a failed
  // step does not follow the nodes in its answer.
  with_values.nodes = {never_asked.info()};
  refusing.refusal = refusal;
  serve();

  struct Case {
    const LktPeer* router;
    std::string step_error;
  };
  const Case cases[] = {
      {&with_values, "error: channel closed"},
      {&refusing, "error: error response: " + debug_text(refusal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step_error);
    // Calls the single attempt directly and not dht_bootstrap, so its failure comes back at once
    // without the retries and their waits.
    auto task = start(bootstrap_find_node(lkt_router(*c.router), node));
    ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
    const auto result = task.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain_text(), "no successful lookups, errors = 1");
    EXPECT_EQ(c.router->queries, 2);
    // The sink still holds the previous case's events. A count of one works because the two cases
    // log different texts.
    EXPECT_EQ(logged(core::Level::Debug, c.step_error), 1u);
    const auto events = sink->events();
    const auto step_error = std::find_if(events.begin(), events.end(),
                                         [&](const core::CapturedEvent& e) { return e.message == c.step_error; });
    ASSERT_NE(step_error, events.end());
    EXPECT_EQ(step_error->spans, std::vector<std::string>{"find_node"});
  }
  EXPECT_EQ(never_asked.queries, 0);
  std::shared_lock lock(node->routing_table_lock);
  EXPECT_EQ(node->routing_table.size, 0u);
}

TEST_F(LookupNetTest, ARouterThatKeepsFailingIsRetriedUnderTheBackOffForADay) {
  serve();
  const std::string warning = "error: error looking up 127.0.0.1";
  const core::Instant started = clock.now();
  // The router has no port, so each attempt fails in the lookup of its address and no query is
  // sent.
  auto task = start(dht_bootstrap(node, {"127.0.0.1"}));
  ASSERT_TRUE(poll_until([&] { return logged(core::Level::Warn, warning) == 1 && clock.parked() == 1; }));
  const auto events = sink->events();
  const auto first = std::find_if(events.begin(), events.end(),
                                  [&](const core::CapturedEvent& e) { return e.message == warning; });
  ASSERT_NE(first, events.end());
  EXPECT_EQ(first->spans, std::vector<std::string>{"bootstrap"});

  // Each wait, to the second, against its centre ± 50 %.
  const double centres[] = {10, 15, 22.5, 33.75, 50.625, 60, 60, 60};
  for (const double centre : centres) {
    SCOPED_TRACE(centre);
    const std::size_t attempts = logged(core::Level::Warn, warning);
    int waited = 0;
    do {
      clock.advance(1s);
      ++waited;
      ASSERT_LT(waited, 100);
    } while (clock.parked() == 1 && logged(core::Level::Warn, warning) == attempts);
    // The next round must not begin until the new attempt has failed and its wait is parked;
    // otherwise the ticks would be counted against a timer that does not exist yet.
    ASSERT_TRUE(poll_until([&] { return logged(core::Level::Warn, warning) == attempts + 1 && clock.parked() == 1; }));
    EXPECT_GE(waited, static_cast<int>(std::ceil(centre * 0.5)));
    // The clock moves in whole seconds, so a wait is noticed up to a second late. For the centre
    // 22.5 the range is 11.25 to 33.75 s, which allows 12 to 34 ticks.
    EXPECT_LE(waited, static_cast<int>(std::floor(centre * 1.5)) + 1);
  }

  ASSERT_TRUE(run_to_end(task));
  const auto result = task.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain_text(), "bootstrapping failed");
  // Given up when the next wait would end past a day from the first attempt.
  const core::Duration given_up_after = clock.now() - started;
  // A wait lasts at most 90 s, so the attempt after which no further wait fits comes later than a
  // day less 90 s. The upper bound allows for one 91 s jump past the day.
  EXPECT_GT(given_up_after, 24h - 90s);
  EXPECT_LE(given_up_after, 24h + 91s);
}

TEST_F(LookupNetTest, BootstrapSucceedsOnceEveryRouterEndedIfAnySucceeded) {
  LktPeer& router = add_peer(lkt_id(0xf0, 0x01));
  serve();
  const std::string good = lkt_router(router);
  const std::string answered = "finished, successes = 1, errors = 0, initial_addrs = 1";
  struct Case {
    const char* name;
    std::vector<std::string> routers;
    bool succeeds;
    std::size_t retrying;  // routers waiting for their next attempt after the first round
  };
  // Names without a port fail at each attempt and go on retrying; the name with a port reaches the
  // scripted peer.
  const Case cases[] = {
      {"one fails for good, one answers", {"127.0.0.1", good}, true, 1},
      {"both fail", {"127.0.0.1", "localhost"}, false, 2},
      {"no router", {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Instant started = clock.now();
    // The sink and the clock carry over from case to case, so both the count and the start time
    // are taken afresh in each round.
    const std::size_t earlier_answers = logged(core::Level::Debug, answered);
    auto task = start(dht_bootstrap(node, c.routers));
    if (c.retrying == 0) {
      ASSERT_EQ(task.wait_for(20s), std::future_status::ready);
    } else {
      // The answering router's lookup is over before time moves, so none of its queries times out.
      const std::size_t answers = earlier_answers + (c.succeeds ? 1 : 0);
      ASSERT_TRUE(poll_until(
          [&] { return logged(core::Level::Debug, answered) == answers && clock.parked() == c.retrying; }));
      // Even with one router already successful, the bootstrap is still waiting for the other.
      EXPECT_FALSE(ready(task));
      ASSERT_TRUE(run_to_end(task));
      EXPECT_GT(clock.now() - started, 24h - 90s) << "ended before every router stopped retrying";
    }
    const auto result = task.get();
    EXPECT_EQ(result.has_value(), c.succeeds);
    if (!result) {
      EXPECT_EQ(result.error().chain_text(), "bootstrapping failed");
    }
  }
  // The total over all three cases: the first case's single visit, with nothing added during its
  // day of retries.
  EXPECT_EQ(router.queries, 2) << "a router that succeeded is not asked again";
}

}  // namespace
}  // namespace vezadivo::dht
