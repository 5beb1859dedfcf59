// Peer lookups on the manual clock, with the test playing every queried node: when passes come, which
// nodes an answer adds, what reaches the peer stream, who is told our port, and how a lookup ends.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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
using asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::poll_until;

constexpr auto kPltPatience = 20s;
constexpr std::string_view kPltSpawnTarget = "vezadivo_core::spawn_utils";

core::HashId20 plt_id(std::uint8_t first, std::uint8_t second = 0) {
  core::HashId20 id;
  id.bytes.fill(0);
  id.bytes[0] = first;
  id.bytes[1] = second;
  return id;
}

SocketAddr plt_addr(std::uint8_t host, std::uint16_t port = 6881) {
  return SocketAddr(asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{10, 0, 0, host}), port);
}

tcp::endpoint plt_peer(std::uint8_t host, std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{192, 168, 0, host}), port);
}

SocketAddr plt_udp(const tcp::endpoint& peer) { return SocketAddr(peer.address(), peer.port()); }

const core::HashId20 kPltOwnId = plt_id(0x00);
const core::HashId20 kPltInfoHash = plt_id(0xa5, 0x5a);

// What a played node answers to get_peers; an address without one fails the query.
struct PltAnswer {
  core::HashId20 id;
  std::vector<CompactNodeInfo> nodes;
  std::vector<tcp::endpoint> values;
  std::optional<std::string> token;
};

class DhtPeerLookupTest : public ::testing::Test {
 protected:
  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_;
  core::Runtime runtime_{2, 2};
  core::CancellationToken node_token_;
  DhtHandle node_;
  std::optional<core::Receiver<OutgoingDatagram>> outgoing_;
  std::optional<PeerAddrStream> stream_;
  std::map<SocketAddr, PltAnswer> answers_;
  std::map<SocketAddr, int> queries_;
  std::vector<OutgoingDatagram> announces_;

  void SetUp() override { begin_case(); }
  void TearDown() override { end_case(); }

  // A fresh node, log and script; table-driven tests run one case after the other on the same clock.
  void begin_case() {
    sink_ = std::make_shared<core::CapturingSink>();
    core::set_log_sink(sink_, core::Level::Trace);
    node_token_ = core::CancellationToken();
    answers_.clear();
    queries_.clear();
    announces_.clear();
    auto limiter = core::TokenBucket::create(1000, 1000, 100, 100ms);
    ASSERT_TRUE(limiter);
    auto [node, rx] = dht_state_new(kPltOwnId, plt_addr(254), routing_table_new(kPltOwnId),
                                    peer_store_new(kPltOwnId), *limiter, node_token_);
    node_ = std::move(node);
    outgoing_.emplace(std::move(rx));
  }

  // Ends the case's lookup, if it still runs, and waits until it has.
  void end_case() {
    if (stream_) {
      stream_.reset();
      EXPECT_TRUE(lookup_ended());
    }
    node_token_.cancel();
    core::set_log_sink(nullptr);
  }

  void start(std::optional<std::uint16_t> announce_port = std::nullopt) {
    stream_.emplace(dht_get_peers(node_, runtime_.executor(), kPltInfoHash, announce_port));
  }

  void add_node(const core::HashId20& id, const SocketAddr& addr) {
    std::unique_lock lock(node_->routing_table_lock);
    ASSERT_EQ(routing_table_insert(node_->routing_table, id, addr).kind, NodeInsertOutcome::Kind::Added);
  }

  // Answers the next `count` get_peers queries from the script, in whatever order the steps send
  // them; announces met on the way are kept aside.
  void serve(int count) {
    while (count > 0) {
      std::optional<OutgoingDatagram> got;
      ASSERT_TRUE(poll_until(
          [&] {
            auto item = outgoing_->try_receive();
            if (item) got.emplace(std::move(*item));
            return got.has_value();
          },
          kPltPatience))
          << count << " queries still expected";
      if (std::holds_alternative<AnnouncePeer>(got->message.kind)) {
        announces_.push_back(std::move(*got));
        continue;
      }
      const auto* query = std::get_if<GetPeersRequest>(&got->message.kind);
      ASSERT_NE(query, nullptr) << debug_text(got->message);
      EXPECT_EQ(query->info_hash, kPltInfoHash);
      ++queries_[got->addr];
      --count;
      ASSERT_TRUE(got->transaction_id);
      auto slot = take_outstanding_request(*node_, OutstandingKey{*got->transaction_id, got->addr});
      ASSERT_TRUE(slot);
      const auto scripted = answers_.find(got->addr);
      QueryOutcome outcome = fail("no answer");
      if (scripted != answers_.end()) {
        const PltAnswer& a = scripted->second;
        Response response;
        response.id = a.id;
        if (!a.nodes.empty()) response.nodes = a.nodes;
        if (!a.values.empty()) {
          response.values.emplace();
          for (const auto& peer : a.values) response.values->push_back(plt_udp(peer));
        }
        if (a.token) response.token = ByteString(*a.token);
        outcome = QueryReply(std::move(response));
      }
      ASSERT_TRUE(std::move(*slot).send(std::move(outcome)));
    }
  }

  // The lookup waits for its next pass and nothing else: no query is in flight.
  void settle() {
    // The spawner's heartbeat and the pause between passes.
    ASSERT_TRUE(clock_.wait_parked(2));
    EXPECT_EQ(outgoing_->len(), 0U);
  }

  // The next `count` peers of the stream; a step hands them over after its last query is answered.
  std::vector<tcp::endpoint> take_peers(std::size_t count) {
    std::vector<tcp::endpoint> out;
    (void)poll_until(
        [&] {
          while (auto peer = stream_->try_receive()) out.push_back(*peer);
          return out.size() >= count;
        },
        kPltPatience);
    return out;
  }

  std::size_t logged(std::string_view target, const std::string& message) const {
    const auto events = sink_->events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const core::CapturedEvent& e) {
      return e.target == target && e.message == message;
    }));
  }
  bool logged_soon(std::string_view target, const std::string& message) const {
    return poll_until([&] { return logged(target, message) > 0; }, kPltPatience);
  }

  bool lookup_ended() const {
    return poll_until(
        [&] { return logged(kPltSpawnTarget, "finished") + logged(kPltSpawnTarget, "task cancelled") > 0; },
        kPltPatience);
  }
};

std::string plt_should_request(bool decision, const CompactNodeInfo& node, std::size_t depth) {
  return fmt::format("should_request={}, id={}, addr={}, depth={}/4", decision, core::hash_id_hex(node.id),
                     core::endpoint_text(node.addr), depth);
}

TEST_F(DhtPeerLookupTest, the_pause_after_a_pass_follows_the_number_of_table_nodes_it_asked) {
  const struct {
    std::uint8_t nodes;
    int queried;
    core::Duration pause;
  } cases[] = {{0, 0, 1s}, {3, 3, 22500ms}, {9, 8, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} nodes", c.nodes));
    begin_case();
    // Spread over the id space so that the table splits rather than refusing the ninth.
    for (std::uint8_t i = 1; i <= c.nodes; ++i) add_node(plt_id(static_cast<std::uint8_t>(0x10 * i + 1)), plt_addr(i));
    start();
    ASSERT_TRUE(logged_soon(kDhtTarget, "iteration 0"));
    serve(2 * c.queried);
    settle();
    EXPECT_EQ(queries_.size(), static_cast<std::size_t>(c.queried));
    clock_.advance(c.pause - 1ns);
    settle();
    EXPECT_EQ(logged(kDhtTarget, "iteration 1"), 0U);
    clock_.advance(1ns);
    EXPECT_TRUE(logged_soon(kDhtTarget, "iteration 1"));
    serve(2 * c.queried);
    end_case();
  }
}

TEST_F(DhtPeerLookupTest, a_node_returned_again_within_60_s_gets_no_new_step_and_every_value_comes_out) {
  const CompactNodeInfo root{plt_id(0xa5, 0x01), plt_addr(1)};
  const CompactNodeInfo found{plt_id(0xa5, 0x02), plt_addr(2)};
  add_node(root.id, root.addr);
  answers_[root.addr] = {root.id, {found}, {plt_peer(1, 1000), plt_peer(2, 2000)}, std::nullopt};
  answers_[found.addr] = {found.id, {}, {plt_peer(1, 1000)}, std::nullopt};
  start();

  serve(4);
  // The stream carries each answer's values, repeats included.
  EXPECT_EQ(take_peers(3), (std::vector{plt_peer(1, 1000), plt_peer(2, 2000), plt_peer(1, 1000)}));
  settle();
  EXPECT_EQ(queries_[found.addr], 2);
  EXPECT_EQ(logged(kDhtTarget, plt_should_request(true, found, 0)), 1U);

  clock_.advance(7500ms);  // one table node: the next pass 7.5 s later
  serve(2);
  EXPECT_EQ(take_peers(2), (std::vector{plt_peer(1, 1000), plt_peer(2, 2000)}));
  ASSERT_TRUE(logged_soon(kDhtTarget, plt_should_request(false, found, 0)));
  settle();
  EXPECT_EQ(queries_[found.addr], 2);
  EXPECT_EQ(queries_[root.addr], 4) << "table nodes are asked in every pass";

  // The second pass waits until 60.5 s after the node was selected; then it is selected again.
  clock_.advance(53s);
  serve(4);
  EXPECT_EQ(take_peers(3).size(), 3U);
  settle();
  EXPECT_EQ(queries_[found.addr], 4);
  EXPECT_EQ(logged(kDhtTarget, plt_should_request(true, found, 0)), 2U);
}

TEST_F(DhtPeerLookupTest, answers_of_depth_4_nodes_add_nothing) {
  // A chain of nodes, each returned by the one before: the table node (depth 0) up to depth 5.
  std::vector<CompactNodeInfo> chain;
  for (std::uint8_t i = 0; i <= 5; ++i) chain.push_back({plt_id(0xa5, static_cast<std::uint8_t>(i + 1)), plt_addr(i + 1)});
  add_node(chain[0].id, chain[0].addr);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    answers_[chain[i].addr] = {chain[i].id, {chain[i + 1]}, {}, std::nullopt};
  }
  start();

  serve(10);  // two queries to each of depths 0 to 4
  ASSERT_TRUE(logged_soon(kDhtTarget, plt_should_request(false, chain[5], 4)));
  settle();
  EXPECT_EQ(logged(kDhtTarget, plt_should_request(true, chain[4], 3)), 1U) << "queued with depth 4";
  EXPECT_EQ(queries_[chain[4].addr], 2);
  EXPECT_EQ(queries_.count(chain[5].addr), 0U);
}

TEST_F(DhtPeerLookupTest, only_nodes_within_the_first_16_bits_that_gave_a_token_are_told_our_port) {
  const core::HashId20 near = plt_id(0xa5, 0x5a);  // shares the first 16 bits, differs later
  const core::HashId20 far = plt_id(0xa5, 0x5b);
  const struct {
    const char* name;
    std::optional<std::uint16_t> port;
    core::HashId20 id;
    std::optional<std::string> token;
    bool announced;
  } cases[] = {
      {"near, with port and token", 51413, near, "tok", true},
      {"differs in bit 16", 51413, far, "tok", false},
      {"no announce port", std::nullopt, near, "tok", false},
      {"no token", 51413, near, std::nullopt, false},
  };
  std::uint8_t host = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case();
    core::HashId20 id = c.id;
    id.bytes[19] = ++host;  // a fresh node id per case, at the same distance class
    const SocketAddr addr = plt_addr(host);
    add_node(id, addr);
    answers_[addr] = {id, {}, {}, c.token};
    start(c.port);
    // The announce, if any, is queued between the step's two queries.
    serve(2);
    settle();
    ASSERT_EQ(announces_.size(), c.announced ? 1U : 0U);
    if (c.announced) {
      EXPECT_EQ(announces_[0].addr, addr);
      const auto* announce = std::get_if<AnnouncePeer>(&announces_[0].message.kind);
      ASSERT_NE(announce, nullptr);
      EXPECT_EQ(announce->info_hash, kPltInfoHash);
      EXPECT_EQ(announce->port, *c.port);
      EXPECT_EQ(announce->implied_port, 0);
      EXPECT_EQ(announce->token, ByteString(*c.token));
      EXPECT_EQ(dht_counters(*node_).pending_queries, 0U) << "nobody waits for an announce's answer";
    }
    const std::string refusal =
        fmt::format("not announcing, {} is too far from {}", core::hash_id_hex(id), core::hash_id_hex(kPltInfoHash));
    EXPECT_EQ(logged(kDhtTarget, refusal), c.id == far ? 1U : 0U);
    end_case();
  }
}

TEST_F(DhtPeerLookupTest, the_lookup_ends_with_its_stream_or_with_the_node) {
  const struct {
    const char* name;
    bool drop_stream;
    const char* end_event;
  } cases[] = {
      {"stream dropped", true, "finished"},
      {"node stopped", false, "task cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case();
    add_node(plt_id(0xa5, 0x01), plt_addr(1));
    start();
    // The step waits for an answer that never comes.
    ASSERT_TRUE(poll_until([&] { return dht_counters(*node_).pending_queries == 1; }, kPltPatience));
    if (c.drop_stream) {
      stream_.reset();
    } else {
      node_token_.cancel();
    }
    ASSERT_TRUE(logged_soon(kPltSpawnTarget, c.end_event));
    // Its step was stopped with it: no waiter is left behind.
    EXPECT_EQ(dht_counters(*node_).pending_queries, 0U);
    if (stream_) {
      const auto after = stream_->try_receive();
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error(), core::ReceiveError::Closed) << "the stream ends once the lookup is gone";
      stream_.reset();
    }
    end_case();
  }
}

}  // namespace
}  // namespace vezadivo::dht
