// Inbound handling: answers and KRPC errors matched to their waiting query by transaction id and
// exact sender address, replies to the four queries, and the refresh of known senders.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_dht/dht.hpp"

namespace vezadivo::dht {
namespace {

using namespace std::chrono_literals;

// The fill has to come first, as it covers byte 0 as well. ibt_id(0x80, 0x11) gives 80 followed by
// nineteen times 11, so the first byte sets the leading bits of the id and the fill tells apart
// ids that share it.
core::HashId20 ibt_id(std::uint8_t first, std::uint8_t fill = 0) {
  core::HashId20 id;
  id.bytes.fill(fill);
  id.bytes[0] = first;
  return id;
}

// Accepts IPv4 and IPv6 text alike, which the tests on mixed tables rely on.
SocketAddr ibt_addr(const char* ip, std::uint16_t port = 6881) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// A string_view keeps zero bytes, but only if the caller's string has them. A plain literal would
// be cut at its first zero, hence the explicit lengths in std::string("\x00\x07", 2) and the like.
Message ibt_message(MessageKind kind, std::string_view transaction_id) {
  return Message{std::move(kind), ByteString(transaction_id), std::nullopt, std::nullopt};
}

// Returns copies, not pointers, so a list taken before a query can be compared with one taken
// after it.
std::vector<RoutingTableNode> ibt_all_nodes(const RoutingTable& table) {
  std::vector<RoutingTableNode> out;
  routing_table_for_each_node(table, [&out](const RoutingTableNode& n) { out.push_back(n); });
  return out;
}

// Own id all zero; the info hash shares its first 20 bits, so the peer store accepts it.
const core::HashId20 kIbtOwnId = ibt_id(0x00);
// The shared 20 bits are the two zero bytes and the upper half of 0x01. A third byte of 0x10 or
// more would end the common prefix too early and the announce test would find nothing stored.
const core::HashId20 kIbtInfoHash{{0x00, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23}};
// Its top bit is set while the own id is all zero, so the two differ from the first bit on.
const core::HashId20 kIbtSenderId = ibt_id(0x80, 0x11);
const SocketAddr kIbtSender = ibt_addr("10.0.0.1", 6881);

// Builds a node without sockets: a test passes a message straight to dht_handle_inbound and reads
// what it queued from the outgoing receiver. The order of the members matters, since they are
// constructed as declared: the clock first, then state_, then the two members that are taken from
// it.
class DhtInboundTest : public ::testing::Test {
 protected:
  // The same id goes to the state, the routing table and the peer store, so the three agree on
  // which node this is.
  DhtInboundTest()
      : state_(dht_state_new(kIbtOwnId, ibt_addr("0.0.0.0", 6881), routing_table_new(kIbtOwnId),
                             peer_store_new(kIbtOwnId), nullptr, core::CancellationToken())),
        node(state_.first),
        outgoing(state_.second) {}

  // The log sink is global, so one left behind would go on collecting events from later tests.
  // Resetting it is harmless for tests that set none.
  void TearDown() override { core::set_log_sink(nullptr); }

  // Call it before the handler runs, as earlier events are lost. Level::Trace is needed because
  // several of the expected messages are logged at that level.
  std::shared_ptr<core::CapturingSink> capture_logs() {
    auto sink = std::make_shared<core::CapturingSink>();
    core::set_log_sink(sink, core::Level::Trace);
    return sink;
  }

  // Asks whether a matching event has occurred at some point since the capture began. The sink is
  // not emptied between loop rounds, so a loop has to look for text that differs from round to
  // round.
  static bool logged(const core::CapturingSink& sink, core::Level level, const std::string& message) {
    const auto events = sink.events();
    return std::any_of(events.begin(), events.end(), [&](const core::CapturedEvent& e) {
      return e.level == level && e.target == kDhtTarget && e.message == message;
    });
  }

  // Insists on Added, because a node the table turned away would leave a test running on fewer
  // nodes than it counts on. The ASSERT leaves this helper only; the calling test carries on with
  // the failure recorded.
  void add_node(const core::HashId20& id, const SocketAddr& addr) {
    ASSERT_EQ(routing_table_insert(node->routing_table, id, addr).kind, NodeInsertOutcome::Kind::Added);
  }

  // The one datagram the handler queued, as a response.
  Response take_reply(const Message& query, const SocketAddr& to) {
    // Does not wait, so the reply has to be in the queue by the time dht_handle_inbound returns.
    auto sent = outgoing.try_receive();
    EXPECT_TRUE(sent.has_value()) << "no reply queued";
    // An empty Response is returned because ASSERT cannot be used in a function with a return
    // value; the failure is already recorded by the EXPECT above.
    if (!sent) return {};
    EXPECT_EQ(sent->addr, to);
    // The datagram's own transaction id field stays empty for a reply, while the one inside the
    // message repeats the query's.
    EXPECT_FALSE(sent->transaction_id.has_value());
    EXPECT_EQ(sent->message.transaction_id, query.transaction_id);
    EXPECT_FALSE(sent->message.version.has_value());
    EXPECT_FALSE(sent->message.ip.has_value());
    // Draining the queue a second time proves there was one datagram and leaves it empty for the
    // next round of a loop.
    EXPECT_FALSE(outgoing.try_receive().has_value()) << "more than one datagram queued";
    const auto* response = std::get_if<Response>(&sent->message.kind);
    EXPECT_NE(response, nullptr);
    if (response == nullptr) return {};
    EXPECT_EQ(response->id, kIbtOwnId);
    return *response;
  }

  core::ManualClock clock;  // installed before anything reads time

 private:
  // Owns the receiver that outgoing refers to, so it has to be declared before it and outlive it.
  std::pair<DhtHandle, core::Receiver<OutgoingDatagram>> state_;

 protected:
  DhtHandle node;
  core::Receiver<OutgoingDatagram>& outgoing;
};

// ---- responses and errors ----

TEST_F(DhtInboundTest, AnswerReachesOnlyTheQueryOfItsKeyAndExactAddress) {
  const Response answer{std::nullopt, kIbtSenderId, std::vector<CompactNodeInfo>{}, std::nullopt};
  const ErrorDescription refusal{201, ByteString("Generic Error")};
  struct Case {
    const char* name;
    std::string tid;
    SocketAddr from;
    MessageKind kind;
    std::optional<std::string> error;  // absent: delivered
  };
  // The bytes 01 02 stand for the key 0x0102, high byte first. The row with 02 01 would be 0x0201
  // and must not match.
  const std::string good_tid("\x01\x02", 2);
  // The rejected rows fall into two groups: three ids that are not two bytes long, refused before
  // any lookup could be made, and three that differ from the registered key in port, host or id.
  const std::vector<Case> cases = {
      {"response delivered", good_tid, kIbtSender, answer, std::nullopt},
      {"KRPC error delivered as an answer", good_tid, kIbtSender, refusal, std::nullopt},
      {"one-byte tid", std::string("\x01", 1), kIbtSender, answer, "bad transaction id"},
      {"three-byte tid", std::string("\x01\x02\x00", 3), kIbtSender, answer, "bad transaction id"},
      {"empty tid on an error", "", kIbtSender, refusal, "bad transaction id"},
      {"other port", good_tid, ibt_addr("10.0.0.1", 6882), answer, "outstanding request not found"},
      {"other host, same port", good_tid, ibt_addr("10.0.0.2", 6881), answer, "outstanding request not found"},
      {"other tid", std::string("\x02\x01", 2), kIbtSender, answer, "outstanding request not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registered anew in each round. When request goes out of scope it takes its entry along, so a
    // refused row leaves nothing behind for the next one to hit.
    OutstandingRequest request = register_outstanding_request(node, OutstandingKey{0x0102, kIbtSender});
    const Message message = ibt_message(c.kind, c.tid);

    auto handled = dht_handle_inbound(*node, message, c.from);

    if (c.error) {
      ASSERT_FALSE(handled.has_value());
      // A failed lookup names the whole message, whereas an id of the wrong length is reported by
      // the bare text.
      const std::string expected = *c.error == "outstanding request not found"
                                       ? "outstanding request not found. Message: " + debug_text(message)
                                       : *c.error;
      EXPECT_EQ(handled.error().chain_text(), expected);
      // The query keeps waiting for its real answer.
      EXPECT_EQ(request.reply().try_receive().error(), core::ReceiveError::Empty);
      EXPECT_TRUE(node->outstanding_requests.contains(request.key()));
    } else {
      ASSERT_TRUE(handled.has_value()) << handled.error().chain_text();
      // Two layers are unwrapped: the outer one says that something came through the channel, the
      // inner one that the query was answered. A KRPC error from the remote node passes both, as
      // it is an answer too, and arrives as a QueryReply.
      auto got = request.reply().try_receive();
      ASSERT_TRUE(got.has_value());
      ASSERT_TRUE(got->has_value());
      const QueryReply expected =
          std::holds_alternative<ErrorDescription>(c.kind) ? QueryReply(refusal) : QueryReply(answer);
      EXPECT_EQ(got->value(), expected);
      // The entry is used up by the first answer, so a repeated datagram would find no query to
      // match.
      EXPECT_FALSE(node->outstanding_requests.contains(request.key()));
    }
    // Nothing is ever sent back for an answer.
    EXPECT_FALSE(outgoing.try_receive().has_value());
  }
}

TEST_F(DhtInboundTest, AnswerAfterTheRequesterGaveUpFindsNoEntry) {
  // The bytes 00 07 make the key 7. The request below lives for one block, and its destructor
  // removes the entry, so the late answer meets the same error as one that was never asked for.
  const Message message = ibt_message(Response{std::nullopt, kIbtSenderId, std::nullopt, std::nullopt},
                                      std::string("\x00\x07", 2));
  { auto abandoned = register_outstanding_request(node, OutstandingKey{7, kIbtSender}); }

  auto handled = dht_handle_inbound(*node, message, kIbtSender);

  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().chain_text(), "outstanding request not found. Message: " + debug_text(message));
}

TEST_F(DhtInboundTest, AnswerForAWaiterThatIsGoneIsLoggedAndTakesTheEntry) {
  auto sink = capture_logs();
  // 0xff00 arrives as the bytes ff 00. With a top bit set in the first one, the key is only found
  // if the bytes are combined as unsigned values.
  const OutstandingKey key{0xff00, kIbtSender};
  {
    // The sender is put into the map by hand, because a registered request would remove its entry
    // when dropped. Here just the receiver dies at the end of the block, leaving an entry nobody
    // waits on.
    auto [sender, receiver] = core::oneshot<QueryOutcome>();
    node->outstanding_requests.insert(key, std::move(sender));
  }
  const ErrorDescription refusal{203, ByteString("Protocol Error")};

  auto handled = dht_handle_inbound(*node, ibt_message(refusal, std::string("\xff\x00", 2)), kIbtSender);

  // A waiter that has gone is no failure of the handler: the answer was matched, so it succeeds,
  // drops the entry and leaves a debug line.
  ASSERT_TRUE(handled.has_value()) << handled.error().chain_text();
  EXPECT_FALSE(node->outstanding_requests.contains(key));
  EXPECT_TRUE(logged(*sink, core::Level::Debug,
                     "recieved response, but the receiver task is closed: Ok(" + debug_text(refusal) + ")"));
}

// ---- queries ----

TEST_F(DhtInboundTest, ReplyEchoesTheQueryTransactionIdOfAnyLength) {
  auto sink = capture_logs();
  // Lengths 0, 1, 2, 3 and 40. Unlike the id of an answer, which has to be two bytes, the id of a
  // query belongs to the asker and is handed back untouched.
  for (const std::string& tid : {std::string(), std::string("a"), std::string("\x00\x01", 2),
                                std::string("abc"), std::string(40, '\xfe')}) {
    SCOPED_TRACE(tid.size());
    const Message query = ibt_message(PingRequest{kIbtSenderId}, tid);

    auto handled = dht_handle_inbound(*node, query, kIbtSender);

    ASSERT_TRUE(handled.has_value()) << handled.error().chain_text();
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(take_reply(query, kIbtSender), (Response{std::nullopt, kIbtOwnId, std::nullopt, std::nullopt}));
    EXPECT_TRUE(logged(*sink, core::Level::Trace, "received query from 10.0.0.1:6881: " + debug_text(query)));
  }
}

TEST_F(DhtInboundTest, ClosedOutgoingQueueFailsTheReply) {
  // With the receiving side closed the reply cannot be queued, and the handler has to return that
  // error instead of dropping it.
  outgoing.close();
  auto handled = dht_handle_inbound(*node, ibt_message(PingRequest{kIbtSenderId}, "aa"), kIbtSender);
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().chain_text(), "channel closed");
}

TEST_F(DhtInboundTest, ClosestNodesAreTheBestIpv4NodesIpv6TakingNoPlace) {
  const core::HashId20 target = ibt_id(0xf0);
  // IPv6 nodes nearest to the target: they would win every place if they counted.
  for (std::uint8_t i = 0; i < 4; ++i) add_node(ibt_id(0xf0, i), ibt_addr("2001:db8::1", 7000 + i));
  // First bytes run from 0x00 to 0x90, ten nodes for eight places. By Kademlia's XOR distance to
  // 0xf0, 0x90 comes first (0x60) and 0x10 and 0x00 (0xe0 and 0xf0) drop out.
  for (std::uint8_t i = 0; i < 10; ++i) {
    add_node(ibt_id(static_cast<std::uint8_t>(0x10 * i), 0x22), ibt_addr("10.1.0.1", 7100 + i));
  }

  const auto nodes = closest_nodes_compact(*node, target);

  std::vector<CompactNodeInfo> expected;
  // The expected list takes its order from the table's own sorting, so this test covers the IPv4
  // filter and the cut at eight, not the sorting itself.
  for (const RoutingTableNode* n : routing_table_sorted_nodes(node->routing_table, target)) {
    if (n->addr.address().is_v4() && expected.size() < 8) expected.push_back(CompactNodeInfo{n->id, n->addr});
  }
  // Makes sure the limit was really reached; two equally short lists would otherwise compare
  // equal.
  EXPECT_EQ(expected.size(), 8U);
  EXPECT_EQ(nodes, expected);
}

TEST_F(DhtInboundTest, FindNodeOnAnIpv6OnlyTableAnswersNoNodes) {
  for (std::uint8_t i = 0; i < 3; ++i) add_node(ibt_id(0x40, i), ibt_addr("2001:db8::2", 7000 + i));
  const Message query = ibt_message(FindNodeRequest{kIbtSenderId, ibt_id(0x40)}, "fn");

  ASSERT_TRUE(dht_handle_inbound(*node, query, kIbtSender).has_value());

  const Response reply = take_reply(query, kIbtSender);
  // The list has to be present though empty: nodes is part of a find_node reply even when there is
  // no IPv4 node to offer, while values and token stay out of it.
  ASSERT_TRUE(reply.nodes.has_value());
  EXPECT_TRUE(reply.nodes->empty());
  EXPECT_FALSE(reply.values.has_value());
  EXPECT_FALSE(reply.token.has_value());
}

TEST_F(DhtInboundTest, GetPeersAnswersNodesEmptyValuesAndAFreshToken) {
  struct Case {
    const char* name;
    std::size_t table_nodes;
    std::size_t expected_nodes;
  };
  for (const Case& c : {Case{"empty table", 0, 0}, Case{"well-filled table", 12, 8}}) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty table, so the node count is exactly the one in the row.
    node->routing_table = routing_table_new(kIbtOwnId);
    for (std::size_t i = 0; i < c.table_nodes; ++i) {
      // Multiplying by i + 1 gives the first bytes 0x10 to 0xc0 for twelve nodes, which fits a
      // byte and keeps the ids distinct.
      add_node(ibt_id(static_cast<std::uint8_t>(0x10 * (i + 1)), 0x33),
               ibt_addr("10.2.0.1", static_cast<std::uint16_t>(7200 + i)));
    }
    const Message query = ibt_message(GetPeersRequest{kIbtSenderId, kIbtInfoHash}, "gp");

    ASSERT_TRUE(dht_handle_inbound(*node, query, kIbtSender).has_value());

    const Response reply = take_reply(query, kIbtSender);
    ASSERT_TRUE(reply.nodes.has_value());
    EXPECT_EQ(reply.nodes->size(), c.expected_nodes);
    // No peer has been announced, yet values is sent as an empty list and not left out.
    ASSERT_TRUE(reply.values.has_value());
    EXPECT_TRUE(reply.values->empty());
    ASSERT_TRUE(reply.token.has_value());
    EXPECT_EQ(reply.token->size(), 4U);
  }
}

// The token of a get_peers reply admits the sender's announce; one the node never gave does not.
TEST_F(DhtInboundTest, AnnounceIsStoredOnlyWithAGivenTokenAndAlwaysGetsAPlainReply) {
  auto sink = capture_logs();
  const Message get_peers = ibt_message(GetPeersRequest{kIbtSenderId, kIbtInfoHash}, "g1");
  ASSERT_TRUE(dht_handle_inbound(*node, get_peers, kIbtSender).has_value());
  // Taking the reply also empties the queue, which the single-datagram check in the loop below
  // depends on.
  const ByteString given = *take_reply(get_peers, kIbtSender).token;
  // Falls back to "yyyy" in case the token handed out happens to be "zzzz", so the two can never
  // be equal.
  const ByteString forged(given.view() == std::string_view("zzzz") ? "yyyy" : "zzzz");

  struct Case {
    const char* name;
    ByteString token;
    bool stored;
  };
  // The refused announce has to come first. Once the accepted one is stored the peer stays in the
  // store, and the empty list expected for the other would no longer hold.
  for (const Case& c : {Case{"token never given", forged, false}, Case{"token from the reply", given, true}}) {
    SCOPED_TRACE(c.name);
    const AnnouncePeer announce{kIbtSenderId, 0, kIbtInfoHash, 51413, c.token};
    const Message query = ibt_message(announce, "an");

    ASSERT_TRUE(dht_handle_inbound(*node, query, kIbtSender).has_value());

    EXPECT_EQ(take_reply(query, kIbtSender), (Response{std::nullopt, kIbtOwnId, std::nullopt, std::nullopt}));
    const auto peers = peer_store_peers_for(*node->peer_store, kIbtInfoHash);
    EXPECT_EQ(peers, c.stored ? std::vector<SocketAddr>{ibt_addr("10.0.0.1", 51413)} : std::vector<SocketAddr>{});
    EXPECT_TRUE(logged(*sink, core::Level::Trace,
                       "10.0.0.1:6881: added_peer=" + std::string(c.stored ? "true" : "false") +
                           ", announce=" + debug_text(MessageKind(announce))));
  }
}

// ---- marking the sender ----

// Every query kind refreshes a known sender, and only from the address stored for its id; a
// refreshed node that had answered before counts as good again.
TEST_F(DhtInboundTest, QueryRefreshesAKnownNodeOnlyFromItsOwnAddress) {
  struct Sender {
    const char* name;
    SocketAddr from;
    bool refreshes;
  };
  const std::vector<Sender> senders = {
      {"stored address", kIbtSender, true},
      {"same host, other port", ibt_addr("10.0.0.1", 6999), false},
      {"other host claiming the id", ibt_addr("192.0.2.66", 6881), false},
  };
  // The token "none" is not taken from a reply, so the announce rows show that refreshing the
  // sender does not hang on a valid token.
  const std::vector<std::pair<const char*, MessageKind>> kinds = {
      {"ping", PingRequest{kIbtSenderId}},
      {"find_node", FindNodeRequest{kIbtSenderId, ibt_id(0x01)}},
      {"get_peers", GetPeersRequest{kIbtSenderId, kIbtInfoHash}},
      {"announce_peer", AnnouncePeer{kIbtSenderId, 0, kIbtInfoHash, 1, ByteString("none")}},
  };
  for (const auto& [kind_name, kind] : kinds) {
    for (const Sender& s : senders) {
      SCOPED_TRACE(std::string(kind_name) + ", " + s.name);
      node->routing_table = routing_table_new(kIbtOwnId);
      add_node(kIbtSenderId, kIbtSender);
      // Points into the table itself, so it shows what the handler changes. It is looked up after
      // the insert because the table has just been replaced.
      RoutingTableNode* known = routing_table_find_node(node->routing_table, kIbtSenderId, false);
      ASSERT_NE(known, nullptr);
      routing_node_mark_request(*known, clock.now());
      routing_node_mark_response(*known, clock.now());
      // Both marks are now 1000 s old, past the 15 minutes after which the DHT protocol calls a
      // silent node questionable. The earlier response matters: a node that has answered once
      // becomes good again by a query alone.
      clock.advance(1000s);
      ASSERT_EQ(routing_node_status(*known, clock.now()), RoutingNodeStatus::Questionable);
      // A copy of the node, so that the comparison for a wrong address covers its whole state and
      // not just last_query.
      const RoutingTableNode before = *known;

      // The handler succeeds in every row: a mismatched address costs the sender its refresh, not
      // its answer.
      ASSERT_TRUE(dht_handle_inbound(*node, ibt_message(kind, "q1"), s.from).has_value());
      (void)outgoing.try_receive();

      if (s.refreshes) {
        EXPECT_EQ(known->last_query, clock.now());
        EXPECT_EQ(routing_node_status(*known, clock.now()), RoutingNodeStatus::Good);
      } else {
        EXPECT_EQ(*known, before);
        EXPECT_EQ(routing_node_status(*known, clock.now()), RoutingNodeStatus::Questionable);
      }
    }
  }
}

TEST_F(DhtInboundTest, QueryFromAnUnknownNodeIsAnsweredAndLeavesTheTableAlone) {
  add_node(ibt_id(0x20, 0x44), ibt_addr("10.3.0.1"));
  const auto before = ibt_all_nodes(node->routing_table);
  // The sender asks for its own id, which is not in the table, so the one node it gets back has to
  // be the stored one.
  const Message query = ibt_message(FindNodeRequest{kIbtSenderId, kIbtSenderId}, "fn");

  ASSERT_TRUE(dht_handle_inbound(*node, query, kIbtSender).has_value());

  const Response reply = take_reply(query, kIbtSender);
  ASSERT_TRUE(reply.nodes.has_value());
  EXPECT_EQ(reply.nodes->size(), 1U);
  EXPECT_EQ(ibt_all_nodes(node->routing_table), before);
  // The table keeps its size in a field of its own, so it is checked apart from the nodes the walk
  // finds.
  EXPECT_EQ(node->routing_table.size, 1U);
}

}  // namespace
}  // namespace vezadivo::dht
