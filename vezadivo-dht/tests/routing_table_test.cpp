// Routing table: node status and order, insertion with its splits, replacements and caps, node
// look-up, random ids inside a bucket, and the consistency check for tables read from outside.
#include "vezadivo_dht/routing_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/random.hpp"

namespace vezadivo::dht {
namespace {

using namespace std::chrono_literals;
using RtKind = NodeInsertOutcome::Kind;
using RtStatus = RoutingNodeStatus;

// An id whose first bytes are given and the rest zero.
core::HashId20 rtt_id(std::initializer_list<std::uint8_t> prefix) {
  // The copy is not bounded, so a prefix may have at most 20 bytes.
  core::HashId20 id;
  std::copy(prefix.begin(), prefix.end(), id.bytes.begin());
  return id;
}

// With 0x00 and 0xff this gives the lowest and the highest id, the two ends of the range that a
// new table covers.
core::HashId20 rtt_filled(std::uint8_t fill) {
  core::HashId20 id;
  id.bytes.fill(fill);
  return id;
}

// Takes IPv4 and IPv6 text alike; make_address throws if the text is not an address.
SocketAddr rtt_addr(const char* ip, std::uint16_t port = 6881) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}

// Gives every test its own manual clock, which moves only when the test advances it. Time stamps
// can therefore be compared for equality with clock.now().
class RoutingTableTest : public ::testing::Test {
 protected:
  // The log sink is global, so it is removed after each test; a later test would otherwise go on
  // logging into a sink it did not ask for.
  void TearDown() override { core::set_log_sink(nullptr); }

  std::shared_ptr<core::CapturingSink> capture_logs() {
    auto sink = std::make_shared<core::CapturingSink>();
    // Trace is needed because the message about a full table is logged at that level. The sink is
    // shared between the logger and the test, which reads the events from it later.
    core::set_log_sink(sink, core::Level::Trace);
    return sink;
  }

  // A node that was asked and failed twice: bad by the first status rule.
  void make_bad(RoutingTable& table, const core::HashId20& id) {
    // Looks the node up without stamping its bucket, so last_refreshed stays as the test left it.
    // A failed assertion below leaves this helper only; the calling test goes on.
    RoutingTableNode* node = routing_table_find_node(table, id, false);
    ASSERT_NE(node, nullptr);
    // The request has to be recorded, since errors alone leave a node Unknown. Two errors are
    // enough for Bad, one is not.
    routing_node_mark_request(*node, clock.now());
    routing_node_mark_error(*node);
    routing_node_mark_error(*node);
  }

  core::ManualClock clock;  // installed before anything reads time
};

TEST(RoutingNodeStatusTest, follows_the_rules_in_order_with_strict_900_second_bounds) {
  // Far enough from zero that the oldest age used, 1000 seconds, can be subtracted.
  const core::Instant now = core::Instant{} + 100000s;
  using Ago = std::optional<core::Duration>;
  const Ago none;
  // The three times are given as ages before now. An absent value means that the event has not
  // happened, and a negative age lies in the future.
  struct Case {
    const char* name;
    Ago request, response, query;
    std::size_t errors;
    RtStatus expected;
  };
  // Two errors after a request make a node Bad even if it has just answered. Good needs a recorded
  // request and an answer, with the answer or a query younger than 900 s. Questionable needs an
  // old answer or query and no request within that time. Whatever fits none of these is Unknown.
  // Both bounds are strict, so an age of exactly 900 s is neither new nor old: 900s - 1ns gives
  // Good, 900s Unknown and 900s + 1ns Questionable.
  const Case cases[] = {
      {"new node", none, none, none, 0, RtStatus::Unknown},
      {"asked, two errors", 10s, 5s, 5s, 2, RtStatus::Bad},
      {"asked, one error", 10s, none, none, 1, RtStatus::Unknown},
      {"errors without a request", none, 5s, 5s, 5, RtStatus::Unknown},
      {"asked and answered", 10s, 10s, none, 0, RtStatus::Good},
      {"answered but never asked", none, 10s, none, 0, RtStatus::Unknown},
      {"answer just under 900 s", 900s, 900s - 1ns, none, 0, RtStatus::Good},
      {"answer exactly 900 s", 900s, 900s, none, 0, RtStatus::Unknown},
      {"answer just over 900 s", 900s + 1ns, 900s + 1ns, none, 0, RtStatus::Questionable},
      {"old exchange, recent query", 1000s, 1000s, 100s, 0, RtStatus::Good},
      {"recent query but never answered", 100s, none, 100s, 0, RtStatus::Unknown},
      {"old query only", none, none, 1000s, 0, RtStatus::Questionable},
      {"query exactly 900 s", none, none, 900s, 0, RtStatus::Unknown},
      {"old query, recent request", 100s, none, 1000s, 0, RtStatus::Unknown},
      {"old answer, recent request", 100s, 1000s, none, 0, RtStatus::Unknown},
      {"old answer, never asked", none, 1000s, none, 0, RtStatus::Questionable},
      {"old answer, request exactly 900 s", 900s, 1000s, none, 0, RtStatus::Unknown},
      {"answer in the future counts as new", 10s, -5s, none, 0, RtStatus::Good},
  };
  // Turns an age into an instant and keeps an absent one absent. An age of -5s becomes five
  // seconds after now.
  const auto at = [&](const Ago& ago) -> std::optional<core::Instant> {
    return ago ? std::optional(now - *ago) : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoutingTableNode node{rtt_filled(1), rtt_addr("10.0.0.1"), at(c.request), at(c.response), at(c.query),
                                c.errors};
    // Compares the names of the statuses, so a failure prints readable words.
    EXPECT_EQ(routing_node_status_name(routing_node_status(node, now)), routing_node_status_name(c.expected));
  }
}

TEST(RoutingNodeBookkeepingTest, an_answer_clears_errors_and_stands_in_for_a_missing_request) {
  const core::Instant t0 = core::Instant{} + 5000s;
  RoutingTableNode node{rtt_filled(1), rtt_addr("10.0.0.1"), std::nullopt, std::nullopt, std::nullopt, 0};
  // Errors are counted although no request was recorded; the status rules are what ignores them in
  // that case.
  routing_node_mark_error(node);
  routing_node_mark_error(node);
  routing_node_mark_error(node);
  EXPECT_EQ(node.errors_in_a_row, 3U);
  // With no request on record the answer's time is used for both. Without that the node would stay
  // Unknown, as in the row "answered but never asked" above.
  routing_node_mark_response(node, t0);
  EXPECT_EQ(node.last_request, t0);
  EXPECT_EQ(node.last_response, t0);
  EXPECT_EQ(node.errors_in_a_row, 0U);

  routing_node_mark_response(node, t0 + 10s);  // an earlier request stays
  EXPECT_EQ(node.last_request, t0);
  EXPECT_EQ(node.last_response, t0 + 10s);
  routing_node_mark_query(node, t0 + 20s);
  EXPECT_EQ(node.last_query, t0 + 20s);
}

TEST_F(RoutingTableTest, a_new_table_is_one_empty_leaf_over_all_ids_and_takes_its_first_node) {
  RoutingTable table = routing_table_new(rtt_filled(0x42), 512);
  ASSERT_EQ(table.buckets.data.size(), 1U);
  const BucketTreeNode& root = table.buckets.data[0];
  EXPECT_EQ(root.bits, 160);
  EXPECT_EQ(root.start, rtt_filled(0x00));
  EXPECT_EQ(root.end_inclusive, rtt_filled(0xff));
  // A new leaf counts as refreshed when it is created.
  EXPECT_EQ(std::get<Leaf>(root.data).last_refreshed, clock.now());
  EXPECT_EQ(table.buckets.max_size, 512U);

  // Moves the clock on so that the stamp from the insertion differs from the one set at creation.
  clock.advance(5s);
  EXPECT_EQ(routing_table_insert(table, rtt_filled(7), rtt_addr("10.0.0.7")).kind, RtKind::Added);
  // The node count is kept twice, in the table and in its tree, and an insertion must raise both.
  EXPECT_EQ(table.size, 1U);
  EXPECT_EQ(table.buckets.size, 1U);
  EXPECT_EQ(std::get<Leaf>(table.buckets.data[0].data).last_refreshed, clock.now());
  // std::as_const selects the look-up for a constant table, which takes no stamp argument and
  // leaves the bucket's refresh time alone.
  const RoutingTableNode* node = routing_table_find_node(std::as_const(table), rtt_filled(7));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(*node, (RoutingTableNode{rtt_filled(7), rtt_addr("10.0.0.7"), std::nullopt, std::nullopt, std::nullopt, 0}));
}

TEST_F(RoutingTableTest, a_known_id_is_existing_and_keeps_its_first_address) {
  RoutingTable table = routing_table_new(rtt_filled(0));
  ASSERT_EQ(routing_table_insert(table, rtt_filled(9), rtt_addr("10.0.0.9")).kind, RtKind::Added);
  // The second address, even with another family and port, is dropped. The outcome carries no node
  // because nothing was replaced.
  EXPECT_EQ(routing_table_insert(table, rtt_filled(9), rtt_addr("::1", 7000)), (NodeInsertOutcome{RtKind::Existing, {}}));
  EXPECT_EQ(routing_table_find_node(std::as_const(table), rtt_filled(9))->addr, rtt_addr("10.0.0.9"));
  EXPECT_EQ(table.size, 1U);
}

TEST_F(RoutingTableTest, the_ninth_far_node_splits_the_root_and_is_ignored_when_the_far_half_is_full) {
  auto logs = capture_logs();
  RoutingTable table = routing_table_new(rtt_filled(0));
  // These eight ids fill the root leaf, and all of them have the first bit set, away from the own
  // id of zeros.
  for (std::uint8_t i = 0; i < 8; ++i) {
    ASSERT_EQ(routing_table_insert(table, rtt_id({0x80, i}), rtt_addr("10.0.0.1")).kind, RtKind::Added);
  }
  clock.advance(1s);
  // The full root holds the own id and so may split, but all eight nodes land in the upper half.
  // That half is still full and does not hold the own id, so the new node is refused. The split
  // itself stays.
  EXPECT_EQ(routing_table_insert(table, rtt_id({0x80, 8}), rtt_addr("10.0.0.1")).kind, RtKind::Ignored);

  const auto& data = table.buckets.data;
  ASSERT_EQ(data.size(), 3U);
  // The halves are appended to the vector, the lower one first, and the parent refers to them by
  // index.
  EXPECT_EQ(std::get<LeftRight>(data[0].data), (LeftRight{1, 2}));
  EXPECT_EQ(data[1].bits, 159);
  EXPECT_EQ(data[1].start, rtt_filled(0));
  // The lower half ends at 0x7f followed by nineteen bytes of 0xff, one below the start of the
  // upper half at 0x80.
  core::HashId20 lower_end = rtt_filled(0xff);
  lower_end.bytes[0] = 0x7f;
  EXPECT_EQ(data[1].end_inclusive, lower_end);
  EXPECT_TRUE(std::get<Leaf>(data[1].data).nodes.empty());
  EXPECT_EQ(data[2].bits, 159);
  EXPECT_EQ(data[2].start, rtt_id({0x80}));
  EXPECT_EQ(data[2].end_inclusive, rtt_filled(0xff));
  const Leaf& far = std::get<Leaf>(data[2].data);
  ASSERT_EQ(far.nodes.size(), 8U);
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(far.nodes[i].id, rtt_id({0x80, i}));
  EXPECT_EQ(far.last_refreshed, clock.now());  // the new halves count as refreshed
  EXPECT_EQ(table.size, 8U);
  EXPECT_EQ(table.buckets.size, 8U);
  // Nothing is logged when a node is refused for a full bucket, even at Trace level. Only reaching
  // the size limit of the table leaves a message, as a later test shows.
  EXPECT_TRUE(logs->events().empty());
  EXPECT_TRUE(routing_table_check(table).has_value());
}

TEST_F(RoutingTableTest, splits_repeat_down_to_the_first_bit_that_separates_the_nodes) {
  RoutingTable table = routing_table_new(rtt_filled(0));
  for (std::uint8_t b = 1; b <= 8; ++b) ASSERT_EQ(routing_table_insert(table, rtt_id({b}), rtt_addr("10.0.0.1")).kind, RtKind::Added);
  // 0x01..0x08 share their top four bits with the own id; bit 4 sets 0x08 and 0x09 apart.
  EXPECT_EQ(routing_table_insert(table, rtt_id({9}), rtt_addr("10.0.0.1")).kind, RtKind::Added);

  const auto& data = table.buckets.data;
  // One root and five splits with two new entries apiece make 11.
  ASSERT_EQ(data.size(), 11U);
  // Every split takes the half that holds the own id, which is the left one, and appends its two
  // parts. Entry 1 therefore gets 3 and 4, entry 3 gets 5 and 6, and so on, so the left child is
  // parent + 2 except at the root.
  for (std::size_t parent : {0, 1, 3, 5, 7}) {
    SCOPED_TRACE(parent);
    const std::size_t left = parent == 0 ? 1 : parent + 2;
    EXPECT_EQ(std::get<LeftRight>(data[parent].data), (LeftRight{left, left + 1}));
  }
  // These are the right halves of the first four splits. None of the nine ids has one of its top
  // four bits set, so they stay empty.
  for (std::size_t leaf : {2, 4, 6, 8}) EXPECT_TRUE(std::get<Leaf>(data[leaf].data).nodes.empty());
  // Five splits leave 160 - 5 = 155 free bits. This leaf covers 0x00..0x07 and holds the nodes 1
  // to 7, while its neighbour takes 8 and 9.
  EXPECT_EQ(data[9].bits, 155);
  EXPECT_EQ(std::get<Leaf>(data[9].data).nodes.size(), 7U);
  EXPECT_EQ(data[10].start, rtt_id({0x08}));
  const auto& upper = std::get<Leaf>(data[10].data).nodes;
  ASSERT_EQ(upper.size(), 2U);
  EXPECT_EQ(upper[0].id, rtt_id({0x08}));
  EXPECT_EQ(upper[1].id, rtt_id({0x09}));
  EXPECT_EQ(table.size, 9U);
  EXPECT_TRUE(routing_table_check(table).has_value());
}

TEST_F(RoutingTableTest, a_bad_node_is_replaced_before_room_or_the_cap_is_considered) {
  auto logs = capture_logs();
  // A limit of three keeps the one bucket well below its eight places, so a refusal here comes
  // from the limit and not from a full bucket.
  RoutingTable table = routing_table_new(rtt_filled(0), 3);
  for (std::uint8_t b : {0x10, 0x30, 0x50}) ASSERT_EQ(routing_table_insert(table, rtt_id({b}), rtt_addr("10.0.0.1")).kind, RtKind::Added);
  EXPECT_EQ(routing_table_insert(table, rtt_id({0x60}), rtt_addr("10.0.0.1")).kind, RtKind::Ignored);  // at the cap

  // Errors without a request do not make a node bad.
  RoutingTableNode* unasked = routing_table_find_node(table, rtt_id({0x10}), false);
  for (int i = 0; i < 5; ++i) routing_node_mark_error(*unasked);
  // The five errors change nothing, because a node that was not asked is not Bad and so offers no
  // place.
  EXPECT_EQ(routing_table_insert(table, rtt_id({0x60}), rtt_addr("10.0.0.1")).kind, RtKind::Ignored);

  make_bad(table, rtt_id({0x30}));
  // A copy, taken before the insertion overwrites the stored node. It is what the outcome has to
  // hand back.
  const RoutingTableNode bad = *routing_table_find_node(std::as_const(table), rtt_id({0x30}));
  clock.advance(3s);
  const NodeInsertOutcome outcome = routing_table_insert(table, rtt_id({0x05}), rtt_addr("10.0.0.5"));
  EXPECT_EQ(outcome, (NodeInsertOutcome{RtKind::ReplacedBad, bad}));

  const Leaf& leaf = std::get<Leaf>(table.buckets.data[0].data);
  std::vector<core::HashId20> ids;
  for (const auto& n : leaf.nodes) ids.push_back(n.id);
  // The new node does not simply take over the place of 0x30 in the middle; the leaf is put back
  // into id order, which brings 0x05 to the front.
  EXPECT_EQ(ids, (std::vector{rtt_id({0x05}), rtt_id({0x10}), rtt_id({0x50})}));
  EXPECT_EQ(leaf.last_refreshed, clock.now());
  // A replacement takes one node out and puts one in, so both counters stay at the limit.
  EXPECT_EQ(table.size, 3U);
  EXPECT_EQ(table.buckets.size, 3U);

  // The events are copied into a local list, so the iterators found below and events.end() belong
  // to the same container.
  const auto events = logs->events();
  const auto find = [&](std::string_view prefix) {
    return std::find_if(events.begin(), events.end(), [&](const core::CapturedEvent& e) {
      return e.message.starts_with(prefix) && e.target == "vezadivo_dht::routing_table";
    });
  };
  // Left by the refused insertions of 0x60 above. It is logged at Trace, while a replacement is
  // logged at Debug.
  const auto cap = find("can't add node to routing table, max size of 3 reached");
  ASSERT_NE(cap, events.end());
  EXPECT_EQ(cap->level, core::Level::Trace);
  const auto replaced = find("replaced bad node RoutingTableNode { id: 30000000");
  ASSERT_NE(replaced, events.end());
  EXPECT_EQ(replaced->level, core::Level::Debug);
  EXPECT_NE(replaced->message.find("addr: 10.0.0.1:6881, last_request: Some("), std::string::npos);
  EXPECT_NE(replaced->message.find("last_response: None, last_query: None, errors_in_a_row: 2 }"), std::string::npos);
}

TEST_F(RoutingTableTest, a_bad_node_in_a_bucket_with_room_is_replaced_rather_than_added_to) {
  RoutingTable table = routing_table_new(rtt_filled(0));
  ASSERT_EQ(routing_table_insert(table, rtt_id({0x10}), rtt_addr("10.0.0.1")).kind, RtKind::Added);
  make_bad(table, rtt_id({0x10}));
  // The bucket holds one node of eight and the table is far below its limit, yet the bad node is
  // still the one that makes way.
  EXPECT_EQ(routing_table_insert(table, rtt_id({0x20}), rtt_addr("10.0.0.2")).kind, RtKind::ReplacedBad);
  EXPECT_EQ(routing_table_find_node(std::as_const(table), rtt_id({0x10})), nullptr);
  EXPECT_EQ(table.size, 1U);
}

TEST_F(RoutingTableTest, find_node_stamps_the_bucket_only_when_asked_and_never_inserts) {
  RoutingTable table = routing_table_new(rtt_filled(0));
  ASSERT_EQ(routing_table_insert(table, rtt_filled(3), rtt_addr("10.0.0.3")).kind, RtKind::Added);
  const core::Instant added_at = clock.now();
  // Reads the stamp afresh on each call, so it shows the effect of the look-up just made.
  const auto refreshed = [&] { return std::get<Leaf>(table.buckets.data[0].data).last_refreshed; };

  clock.advance(60s);
  ASSERT_NE(routing_table_find_node(table, rtt_filled(3), false), nullptr);
  EXPECT_EQ(refreshed(), added_at);
  // Asking for the stamp is not enough: a look-up that finds nothing leaves the bucket's refresh
  // time as it was.
  EXPECT_EQ(routing_table_find_node(table, rtt_filled(4), true), nullptr);
  EXPECT_EQ(refreshed(), added_at);
  EXPECT_EQ(table.size, 1U);

  RoutingTableNode* node = routing_table_find_node(table, rtt_filled(3), true);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(refreshed(), clock.now());
  routing_node_mark_query(*node, clock.now());  // the reference reaches the stored node
  EXPECT_EQ(routing_table_find_node(std::as_const(table), rtt_filled(3))->last_query, clock.now());
}

TEST_F(RoutingTableTest, sorted_nodes_put_status_before_distance_and_bad_nodes_last) {
  RoutingTable table = routing_table_new(rtt_filled(0));
  const core::HashId20 near_unknown = rtt_id({0x01});
  const core::HashId20 far_good = rtt_id({0xf0});
  const core::HashId20 mid_good = rtt_id({0x70});
  const core::HashId20 near_bad = rtt_id({0x00, 0x01});
  const core::HashId20 questionable = rtt_id({0x90});
  for (const auto& id : {near_unknown, far_good, mid_good, near_bad, questionable}) {
    ASSERT_EQ(routing_table_insert(table, id, rtt_addr("10.0.0.1")).kind, RtKind::Added);
  }
  // Answered now, this node's exchange will be 1000 s old after the advance below, past the bound
  // of 900 s, which makes it Questionable.
  routing_node_mark_response(*routing_table_find_node(table, questionable, true), clock.now());
  make_bad(table, near_bad);
  // The bad node keeps its status despite its request now being old, because the rule for errors
  // does not look at the request's age.
  clock.advance(1000s);
  for (const auto& id : {far_good, mid_good}) {
    routing_node_mark_response(*routing_table_find_node(table, id, true), clock.now());
  }

  std::vector<core::HashId20> order;
  for (const RoutingTableNode* node : routing_table_sorted_nodes(table, rtt_filled(0))) order.push_back(node->id);
  // Against a target of zero the distance is the id itself, so 0x70 comes before 0xf0 among the
  // good nodes. The bad node has the smallest distance of all five and still comes last, and the
  // near unknown node follows the far questionable one.
  EXPECT_EQ(order, (std::vector{mid_good, far_good, questionable, near_unknown, near_bad}));
}

TEST_F(RoutingTableTest, random_inserts_keep_the_tree_consistent_and_every_added_node_findable) {
  core::HashId20 own;
  core::fill_random_bytes(own.bytes);
  RoutingTable table = routing_table_new(own, 60);
  std::set<core::HashId20> added;
  // For even i the shared prefix takes 0, 2, 4 and so on up to 38 bits and then starts again,
  // while an odd i gives a fully random id.
  for (int i = 0; i < 2000; ++i) {
    // Half the ids share a growing prefix with the own id, so the near buckets keep splitting.
    core::HashId20 id = i % 2 == 0 ? bucket_random_id(own, static_cast<std::uint8_t>(160 - (i % 40))) : bucket_random_id({}, 160);
    const NodeInsertOutcome outcome = routing_table_insert(table, id, rtt_addr("10.0.0.1"));
    // No node is ever marked with an error here, so none can be Bad. Nodes therefore do not leave
    // the table, and the set stays an exact record of its content.
    ASSERT_NE(outcome.kind, RtKind::ReplacedBad);
    if (outcome.kind == RtKind::Added) {
      // The set refuses an id it already has, so this fails if the table reports the same id as
      // added twice.
      EXPECT_TRUE(added.insert(id).second);
    } else if (outcome.kind == RtKind::Existing) {
      EXPECT_TRUE(added.contains(id));
    }
  }
  const auto check = routing_table_check(table);
  ASSERT_TRUE(check.has_value()) << check.error().chain_text();
  EXPECT_EQ(table.size, added.size());
  // The number of tries far exceeds the limit of 60, so the table must have filled up to it and
  // not beyond.
  EXPECT_EQ(table.size, 60U);
  for (const auto& id : added) EXPECT_NE(routing_table_find_node(std::as_const(table), id), nullptr);
  EXPECT_EQ(routing_table_sorted_nodes(table, own).size(), added.size());
}

TEST(BucketRandomIdTest, keeps_the_bucket_prefix_and_randomises_the_rest) {
  struct Case {
    core::HashId20 start;
    std::uint8_t bits;
  };
  // The prefix is 8 + 8 + 3 bits, which leaves 160 - 19 = 141 free bits and puts the border inside
  // a byte.
  core::HashId20 odd_start = rtt_id({0xab, 0xcd, 0xe0});  // 19 fixed bits
  const Case cases[] = {{rtt_filled(0), 160}, {rtt_id({0x5a}), 152}, {odd_start, 141}, {rtt_filled(0x33), 0},
                        {rtt_id({0x80}), 159}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.bits));
    core::HashId20 end = c.start;
    // Sets every free bit to get the highest id of the bucket. With 141 free bits it begins at bit
    // 19, which is byte 2 and mask 0x80 >> 3 = 0x10, so the byte 0xe0 becomes 0xff.
    for (std::size_t bit = 160 - c.bits; bit < 160; ++bit) end.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80U >> (bit % 8));
    std::set<core::HashId20> seen;
    for (int i = 0; i < 64; ++i) {
      const core::HashId20 id = bucket_random_id(c.start, c.bits);
      EXPECT_LE(c.start, id);
      EXPECT_LE(id, end);
      seen.insert(id);
    }
    // With no free bits all 64 draws give the start itself. The other cases leave at least 141
    // bits free, so 64 equal draws are out of the question in practice.
    EXPECT_EQ(seen.size() == 1, c.bits == 0);
  }
}

TEST_F(RoutingTableTest, the_check_rejects_tables_that_would_break_the_walks_or_the_rules) {
  RoutingTable good = routing_table_new(rtt_filled(0));
  // The ids 0x00 to 0x08 make the tree split down to the bit that sets 0x08 apart, as in the test
  // of repeated splits.
  for (std::uint8_t i = 0; i < 9; ++i) (void)routing_table_insert(good, rtt_id({i, 1}), rtt_addr("10.0.0.1"));
  ASSERT_TRUE(routing_table_check(good).has_value());

  // The explicit return type makes this a reference into the table; without it the cases would
  // change a copy of the leaf.
  const auto leaf_nodes = [](RoutingTable& t, std::size_t i) -> std::vector<RoutingTableNode>& {
    return std::get<Leaf>(t.buckets.data[i].data).nodes;
  };
  // The splits leave 0x00..0x07 in the second-to-last entry, a full leaf.
  const std::size_t full = good.buckets.data.size() - 2;
  ASSERT_EQ(leaf_nodes(good, full).size(), 8U);
  struct Case {
    const char* name;
    std::function<void(RoutingTable&)> damage;
  };
  // The check is stricter than reading a file: nodes out of order and a wrong counter are rejected
  // here, whereas dht_deserialize accepts them and returns a corrected table. Code that builds a
  // table by other means has to put both right before calling the check.
  const Case cases[] = {
      {"no root", [](RoutingTable& t) { t.buckets.data.clear(); }},
      {"child index outside the tree", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data).right = 99; }},
      {"child pointing back at the root", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data).left = 0; }},
      {"child used twice", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data).right = 1; }},
      {"entry not reached", [](RoutingTable& t) { t.buckets.data.push_back(t.buckets.data[1]); }},
      {"bits not matching the range", [](RoutingTable& t) { t.buckets.data[0].bits = 159; }},
      {"node outside its leaf", [&](RoutingTable& t) { leaf_nodes(t, full)[0].id = rtt_filled(0xee); }},
      {"nodes out of order", [&](RoutingTable& t) { std::swap(leaf_nodes(t, full)[0], leaf_nodes(t, full)[1]); }},
      {"counter disagreeing", [](RoutingTable& t) { t.size = 3; }},
      {"more than eight nodes", [&](RoutingTable& t) {
         auto& nodes = leaf_nodes(t, full);
         nodes.push_back(nodes.back());
         // The copied id gets a higher last byte, so it sorts after the node it came from and
         // stays within the leaf's range. With both counters raised as well, the number of nodes
         // is the only rule left broken.
         nodes.back().id.bytes[19] = 1;
         t.size = t.buckets.size = t.size + 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so the good table stays intact for the next one.
    RoutingTable damaged = good;
    c.damage(damaged);
    EXPECT_FALSE(routing_table_check(damaged).has_value());
  }
}

}  // namespace
}  // namespace vezadivo::dht
