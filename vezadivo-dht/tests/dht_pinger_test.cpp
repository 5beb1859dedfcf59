// The pinger and the bucket refresher on the manual clock: when their passes come, which nodes are
// pinged and which buckets refreshed, what a ping's outcome does to the table, and that stopping the
// pinger stops its pings.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "poll.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::poll_until;

// A real-time limit for work on the runtime's threads. It is separate from the manual clock, which
// moves only when a test advances it.
constexpr auto kPgtPatience = 20s;

// The first byte alone places the id in the table: with an all-zero own id, 0x80 and above falls
// in the upper half of the id space and anything less in the lower half.
core::HashId20 pgt_id(std::uint8_t first, std::uint8_t fill = 0) {
  core::HashId20 id;
  id.bytes.fill(fill);
  id.bytes[0] = first;
  return id;
}

SocketAddr pgt_addr(std::uint8_t host, std::uint16_t port = 6881) {
  return SocketAddr(asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{10, 0, 0, host}), port);
}

// Only the id is set, which is all that the answer to a ping needs here; the other fields keep
// their defaults.
Response pgt_response(const core::HashId20& id) {
  Response response;
  response.id = id;
  return response;
}

// All zero, so the XOR distance from us to any id is that id itself, and the tests can pick a
// bucket by choosing the first byte.
const core::HashId20 kPgtOwnId = pgt_id(0x00);

// The test plays the network: the node's queries are read from a channel and answered by
// completing their outstanding entries. The coroutines run on the runtime's threads, so the
// helpers lock the routing table, and the tests wait for a log line, a datagram or a parked timer
// before they move the clock or check a result.
class DhtPingerTest : public ::testing::Test {
 protected:
  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 2};
  core::CancellationToken node_token_;
  // Stops the activity under test alone, not the node.
  core::CancellationToken run_token_;
  DhtHandle node_;
  std::optional<core::Receiver<OutgoingDatagram>> outgoing_;
  // Not valid until start() is called, which stop() takes to mean that nothing is running.
  std::future<Result<void>> running_;

  void SetUp() override {
    // The tests use log messages as signals that a pass has come, so every level has to be
    // captured.
    core::set_log_sink(sink_, core::Level::Trace);
    auto limiter = core::TokenBucket::create(1000, 1000, 100, 100ms);
    ASSERT_TRUE(limiter);
    // The receiving end of the outgoing queue stays with the test, so no socket is needed and an
    // unread query simply waits in the channel.
    auto [node, rx] = dht_state_new(kPgtOwnId, pgt_addr(254), routing_table_new(kPgtOwnId), peer_store_new(kPgtOwnId),
                                    *limiter, node_token_);
    node_ = std::move(node);
    outgoing_.emplace(std::move(rx));
  }

  void TearDown() override {
    // The activity is ended before the node's token is cancelled and the sink removed. EXPECT
    // rather than ASSERT lets the other two steps run even if the activity fails to end in time.
    EXPECT_TRUE(stop());
    node_token_.cancel();
    core::set_log_sink(nullptr);
  }

  void start(asio::awaitable<Result<void>> activity) {
    // The future of an earlier activity is overwritten here, so a test that starts a second one
    // must call stop() first and renew run_token_, as a cancelled token would end the new activity
    // too.
    running_ = asio::co_spawn(asio::make_strand(runtime_.executor()),
                              core::cancellable_task(run_token_, std::move(activity)), asio::use_future);
  }

  // True once the activity has ended.
  bool stop() {
    // Can be called repeatedly: wait_for does not consume the future, so after a test has stopped
    // the activity itself, the call in TearDown finds it ready at once.
    run_token_.cancel();
    return !running_.valid() || running_.wait_for(kPgtPatience) == std::future_status::ready;
  }

  // Runs a single ping without the pinger. It is not bound to run_token_, so stop() neither ends
  // it nor waits for it; the caller waits on the returned future.
  std::future<void> ping(const core::HashId20& id, const SocketAddr& addr) {
    return asio::co_spawn(asio::make_strand(runtime_.executor()), dht_ping_request(node_, id, addr),
                          asio::use_future);
  }

  void add_node(const core::HashId20& id, const SocketAddr& addr) {
    // A failed ASSERT in a helper leaves only the helper, not the test that called it.
    std::unique_lock lock(node_->routing_table_lock);
    // A node an earlier case left Bad gives way.
    const auto kind = routing_table_insert(node_->routing_table, id, addr).kind;
    ASSERT_TRUE(kind == NodeInsertOutcome::Kind::Added || kind == NodeInsertOutcome::Kind::ReplacedBad);
  }

  // The edit runs under the exclusive lock, so it must not call node_copy(), root_refreshed() or
  // another helper that locks the table, or it would deadlock.
  template <class F>
  void edit_node(const core::HashId20& id, F&& edit) {
    std::unique_lock lock(node_->routing_table_lock);
    RoutingTableNode* node = routing_table_find_node(node_->routing_table, id, false);
    ASSERT_NE(node, nullptr);
    edit(*node);
  }

  // Returns a copy so that the checks can read it after the lock is gone. An id the table lacks
  // gives a default node instead of a failure, so ask only for ids that were added.
  RoutingTableNode node_copy(const core::HashId20& id) const {
    std::shared_lock lock(node_->routing_table_lock);
    const RoutingTableNode* node = routing_table_find_node(std::as_const(node_->routing_table), id);
    return node != nullptr ? *node : RoutingTableNode{};
  }

  // The bucket of every node in these tests: the table never splits unless a test makes it.
  core::Instant root_refreshed() const {
    // Entry 0 is the root, a Leaf as long as the table is unsplit; after a split std::get would
    // throw.
    std::shared_lock lock(node_->routing_table_lock);
    return std::get<Leaf>(node_->routing_table.buckets.data.at(0).data).last_refreshed;
  }

  // Each datagram is taken out of the channel once, in sending order. An empty result means that
  // none came within the patience.
  std::optional<OutgoingDatagram> next_datagram() {
    std::optional<OutgoingDatagram> got;
    (void)poll_until(
        [&] {
          auto item = outgoing_->try_receive();
          if (item) got.emplace(std::move(*item));
          return got.has_value();
        },
        kPgtPatience);
    return got;
  }

  // Does the work of the receiving side: the outstanding entry is found by transaction id and
  // address together, then completed with the outcome. The query must have been read from the
  // channel first, since its transaction id is known only from there.
  void answer(const OutgoingDatagram& query, QueryOutcome outcome) {
    ASSERT_TRUE(query.transaction_id);
    auto slot = take_outstanding_request(*node_, OutstandingKey{*query.transaction_id, query.addr});
    ASSERT_TRUE(slot);
    ASSERT_TRUE(std::move(*slot).send(std::move(outcome)));
  }

  // Counts over the whole test, as the sink is not cleared between cases. A message that two cases
  // share would therefore be counted for both.
  std::size_t logged(const std::string& message) const {
    const auto events = sink_->events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const core::CapturedEvent& e) {
      return e.target == kDhtTarget && e.message == message;
    }));
  }
  bool logged_soon(const std::string& message) const {
    return poll_until([&] { return logged(message) > 0; }, kPgtPatience);
  }
};

TEST_F(DhtPingerTest, the_first_pass_comes_at_once_and_then_every_225_s) {
  start(pinger(node_));
  ASSERT_TRUE(logged_soon("iteration 0, pinging 0 nodes"));
  // The timer must be set before the clock moves. Otherwise the pinger would start its wait from
  // the later time and the next pass would come late.
  ASSERT_TRUE(clock_.wait_parked(1));
  clock_.advance(224s);
  ASSERT_TRUE(clock_.wait_parked(1));
  EXPECT_EQ(logged("iteration 1, pinging 0 nodes"), 0U);
  // 224 s + 1 s reaches the interval exactly.
  clock_.advance(1s);
  EXPECT_TRUE(logged_soon("iteration 1, pinging 0 nodes"));
}

TEST_F(DhtPingerTest, a_pass_pings_the_questionable_and_unknown_nodes_only) {
  // The clock stands still throughout this test, so a status worked out from this instant is still
  // the same when the pinger looks at the table.
  const core::Instant now = clock_.now();
  // Recent traffic makes a node Good and 1000 s of silence makes it Questionable, while two errors
  // in a row without any response make it Bad, however recent the request.
  const struct {
    const char* status;
    core::HashId20 id;
    SocketAddr addr;
    std::optional<core::Instant> last_request;
    std::optional<core::Instant> last_response;
    std::size_t errors;
    bool pinged;
  } nodes[] = {
      {"Unknown", pgt_id(0x81), pgt_addr(1), std::nullopt, std::nullopt, 0, true},
      {"Good", pgt_id(0x82), pgt_addr(2), now, now, 0, false},
      {"Questionable", pgt_id(0x83), pgt_addr(3), now - 1000s, now - 1000s, 0, true},
      {"Bad", pgt_id(0x84), pgt_addr(4), now, std::nullopt, 2, false},
  };
  std::set<SocketAddr> expected;
  for (const auto& n : nodes) {
    add_node(n.id, n.addr);
    edit_node(n.id, [&](RoutingTableNode& stored) {
      stored.last_request = n.last_request;
      stored.last_response = n.last_response;
      stored.errors_in_a_row = n.errors;
    });
    // Confirms that the fields written above really give the status the case is named for, before
    // anything is concluded from who gets pinged.
    ASSERT_EQ(routing_node_status_name(routing_node_status(node_copy(n.id), now)), n.status);
    if (n.pinged) expected.insert(n.addr);
  }

  start(pinger(node_));
  ASSERT_TRUE(logged_soon("iteration 0, pinging 2 nodes"));
  // A set, because the order of the pings does not matter. A node pinged twice would still be
  // noticed: the set would hold one address instead of two.
  std::set<SocketAddr> pinged;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto query = next_datagram();
    ASSERT_TRUE(query);
    EXPECT_TRUE(std::holds_alternative<PingRequest>(query->message.kind));
    pinged.insert(query->addr);
  }
  EXPECT_EQ(pinged, expected);
  // The pinger's timer and one time-out per ping: every ping is out, and no other came.
  ASSERT_TRUE(clock_.wait_parked(1 + expected.size()));
  EXPECT_FALSE(outgoing_->try_receive());
}

TEST_F(DhtPingerTest, a_ping_records_its_outcome_on_the_node_it_reached) {
  struct Case {
    const char* name;
    std::uint8_t host;
    bool other_address;  // the table holds the node at another address than the one pinged
    std::optional<QueryOutcome> outcome;  // none: no answer within 60 s
    bool answered;
    const char* error_log;
  };
  const Case cases[] = {
      {"response", 1, false, QueryOutcome(pgt_response(pgt_id(0x81))), true, nullptr},
      {"KRPC error reply", 2, false, QueryOutcome(ErrorDescription{201, ByteString("Generic Error")}), true, nullptr},
      {"send failure, at once", 3, false, QueryOutcome(std::unexpected(Error("connection refused"))), false,
       "error: connection refused"},
      {"no answer", 4, false, std::nullopt, false, "error: timeout (60s)"},
      {"answer from an address the table does not hold", 5, true,
       QueryOutcome(pgt_response(pgt_id(0x85))), false, nullptr},
  };
  // The cases share one table but each has its own node. Host 3 ends with two errors and is then
  // Bad, so adding host 4 may replace it; each case therefore reads back only its own node.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::HashId20 id = pgt_id(static_cast<std::uint8_t>(0x80 + c.host));
    const SocketAddr stored_at = pgt_addr(c.host);
    const SocketAddr pinged_at = c.other_address ? pgt_addr(c.host, 7000) : stored_at;
    add_node(id, stored_at);
    // Starting from 1 tells the three results apart: an answer resets it to 0, a failure makes it
    // 2, and a ping that does not match the stored node leaves it at 1.
    edit_node(id, [](RoutingTableNode& n) { n.errors_in_a_row = 1; });
    // The bucket was stamped by the insert; an answer must stamp it anew.
    clock_.advance(10s);
    const core::Instant sent_at = clock_.now();
    const core::Instant stamp_before = root_refreshed();

    auto done = ping(id, pinged_at);
    auto query = next_datagram();
    ASSERT_TRUE(query);
    EXPECT_EQ(query->addr, pinged_at);
    ASSERT_TRUE(std::holds_alternative<PingRequest>(query->message.kind));
    EXPECT_EQ(std::get<PingRequest>(query->message.kind).id, kPgtOwnId);
    if (c.outcome) {
      answer(*query, *c.outcome);
    } else {
      // The time-out has to be parked before the clock jumps, or the jump would not count towards
      // it.
      ASSERT_TRUE(clock_.wait_parked(1));
      clock_.advance(kQueryTimeout);
    }
    ASSERT_EQ(done.wait_for(kPgtPatience), std::future_status::ready);

    const RoutingTableNode after = node_copy(id);
    if (c.other_address) {
      // The reply carries the right id, 0x85, but came from port 7000 while the table holds port
      // 6881. Neither the node nor the bucket may change, so matching the id is not enough.
      EXPECT_EQ(after.last_request, std::nullopt);
      EXPECT_EQ(after.last_response, std::nullopt);
      EXPECT_EQ(after.errors_in_a_row, 1U);
      EXPECT_EQ(root_refreshed(), stamp_before);
    } else if (c.answered) {
      // A KRPC error reply is checked here as well: it proves the node alive just as a proper
      // response does.
      EXPECT_EQ(after.last_request, sent_at);
      EXPECT_EQ(after.last_response, clock_.now());
      EXPECT_EQ(after.errors_in_a_row, 0U);
      EXPECT_EQ(root_refreshed(), clock_.now());
    } else {
      // In the time-out case the clock is 60 s past sent_at by now, so this also shows that the
      // request is stamped when it is sent, not when it ends.
      EXPECT_EQ(after.last_request, sent_at);
      EXPECT_EQ(after.last_response, std::nullopt);
      EXPECT_EQ(after.errors_in_a_row, 2U);
      EXPECT_EQ(root_refreshed(), stamp_before);
    }
    if (c.error_log) {
      EXPECT_EQ(logged(c.error_log), 1U);
    }
  }
}

TEST_F(DhtPingerTest, a_node_that_fails_two_pings_is_bad_and_left_alone) {
  const core::HashId20 id = pgt_id(0x81);
  add_node(id, pgt_addr(1));
  start(pinger(node_));
  // Each turn covers one full interval: the ping goes out at once, times out after 60 s, and the
  // remaining 165 s lead to the next pass at 225 s.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(logged_soon(fmt::format("iteration {}, pinging 1 nodes", pass)));
    ASSERT_TRUE(next_datagram());
    // Two timers: the pinger's wait for its next pass and the time-out of the ping.
    ASSERT_TRUE(clock_.wait_parked(2));
    clock_.advance(kQueryTimeout);
    // Firing the time-out only wakes the ping on a runtime thread. The error must be in the table
    // before the next pass reads it, or that pass could judge the node by an old count.
    ASSERT_TRUE(poll_until([&] { return node_copy(id).errors_in_a_row == static_cast<std::size_t>(pass + 1); }));
    ASSERT_TRUE(clock_.wait_parked(1));
    clock_.advance(kPingInterval - kQueryTimeout);
  }
  EXPECT_TRUE(logged_soon("iteration 2, pinging 0 nodes"));
  EXPECT_EQ(routing_node_status(node_copy(id), clock_.now()), RoutingNodeStatus::Bad);
  // The failures were logged inside each ping's span, which names the address.
  const auto events = sink_->events();
  const auto failure = std::find_if(events.begin(), events.end(),
                                    [](const core::CapturedEvent& e) { return e.message == "error: timeout (60s)"; });
  ASSERT_NE(failure, events.end());
  ASSERT_FALSE(failure->spans.empty());
  EXPECT_EQ(failure->spans.front(), "ping");
}

TEST_F(DhtPingerTest, stopping_the_pinger_stops_its_pings) {
  add_node(pgt_id(0x81), pgt_addr(1));
  start(pinger(node_));
  ASSERT_TRUE(next_datagram());
  // Reading the datagram first makes sure that the query is under way, so the zero after the stop
  // means something.
  ASSERT_EQ(dht_counters(*node_).pending_queries, 1U);
  ASSERT_TRUE(stop());
  // The ping ended with the pinger: its entry went with it, and no answer can reach it.
  EXPECT_EQ(dht_counters(*node_).pending_queries, 0U);
  // A ping cut short by the stop is no failure of the node and must not bring it closer to Bad.
  EXPECT_EQ(node_copy(pgt_id(0x81)).errors_in_a_row, 0U);
}

// Unlike the pinger, the refresher waits a full interval before its first pass. At that pass a
// stamp set at the start is 900 - 0 = 900 s old and due; one set 1 s later is 899 s old and is
// not.
TEST_F(DhtPingerTest, a_bucket_is_refreshed_once_900_s_have_passed_since_its_stamp) {
  const struct {
    const char* name;
    core::Duration stamped_after_start;
    const char* pass_log;
  } cases[] = {
      {"stamped exactly 900 s before the pass", 0s, "iteration 0, refreshing 1 buckets"},
      {"stamped 899 s before the pass", 1s, "iteration 0, refreshing 0 buckets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block releases the lock before the refresher starts, as the refresher needs the table
      // too.
      std::unique_lock lock(node_->routing_table_lock);
      std::get<Leaf>(node_->routing_table.buckets.data.at(0).data).last_refreshed =
          clock_.now() + c.stamped_after_start;
    }
    // The sink still holds the events of the previous case, so silence is checked by comparing
    // counts, not by expecting an empty list.
    const std::size_t before = sink_->events().size();
    start(bucket_refresher(node_));
    ASSERT_TRUE(clock_.wait_parked(1));
    clock_.advance(kRefreshInterval - 1s);
    ASSERT_TRUE(clock_.wait_parked(1));
    EXPECT_EQ(sink_->events().size(), before) << "nothing happens in the first 900 s";
    clock_.advance(1s);
    // An empty table gives the lookup no seeds; it fails at once and the refresher goes on.
    EXPECT_TRUE(logged_soon(c.pass_log));
    // A timer parked again shows that the refresher is waiting for its next pass and did not end
    // with the failed lookup.
    ASSERT_TRUE(clock_.wait_parked(1));
    ASSERT_TRUE(stop());
    // The old token stays cancelled and would end the next case's refresher at once.
    run_token_ = core::CancellationToken();
  }
}

TEST_F(DhtPingerTest, each_due_bucket_gets_a_lookup_seeded_from_the_whole_table) {
  // Eight nodes in the upper half and one beside us split the table into two buckets.
  std::set<SocketAddr> upper;
  for (std::uint8_t i = 1; i <= 8; ++i) {
    add_node(pgt_id(static_cast<std::uint8_t>(0x80 + i)), pgt_addr(i));
    upper.insert(pgt_addr(i));
  }
  const SocketAddr lower = pgt_addr(9);
  add_node(pgt_id(0x01), lower);
  // Three entries for two buckets: the split root stays in the list beside its two halves. No lock
  // is needed yet, as nothing is running.
  ASSERT_EQ(node_->routing_table.buckets.data.size(), 3U);

  start(bucket_refresher(node_));
  ASSERT_TRUE(clock_.wait_parked(1));
  clock_.advance(kRefreshInterval);
  ASSERT_TRUE(logged_soon("iteration 0, refreshing 2 buckets"));

  // Each lookup first asks all of its seeds at once.
  std::map<core::HashId20, std::set<SocketAddr>> asked;
  // Two lookups with eight seeds each make 16 queries. No query is answered and the clock stands
  // still, so no later round mixes with them.
  for (int i = 0; i < 16; ++i) {
    auto query = next_datagram();
    ASSERT_TRUE(query);
    ASSERT_TRUE(std::holds_alternative<FindNodeRequest>(query->message.kind));
    // The queries of the two lookups may be interleaved; the target tells which lookup each
    // belongs to.
    asked[std::get<FindNodeRequest>(query->message.kind).target].insert(query->addr);
  }
  ASSERT_EQ(asked.size(), 2U);
  // The map is ordered by target, so the lookup for the lower bucket comes first.
  const auto& [lower_target, lower_seeds] = *asked.begin();
  const auto& [upper_target, upper_seeds] = *asked.rbegin();
  EXPECT_LT(lower_target.bytes[0], 0x80) << "a random id inside the lower bucket";
  EXPECT_GE(upper_target.bytes[0], 0x80) << "a random id inside the upper bucket";
  EXPECT_EQ(upper_seeds, upper);
  // The lower bucket's one node and the seven best of the other bucket.
  EXPECT_EQ(lower_seeds.size(), 8U);
  EXPECT_TRUE(lower_seeds.contains(lower));
}

}  // namespace
}  // namespace vezadivo::dht
