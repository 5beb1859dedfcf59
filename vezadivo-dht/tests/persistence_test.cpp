// "dht.json": the exact text the writer gives, the reader's tolerance (key order, unknown keys,
// whitespace) and strictness (duplicates, malformed values, inconsistent trees), and round trips.
#include "vezadivo_dht/persistence.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vezadivo::dht {
// Named apart: a unity build puts the other test files in the same translation unit.
namespace dht_json_test {
namespace {

using namespace std::chrono_literals;

// A fixed instant, far enough from the clock's epoch that the ages subtracted from it below stay
// on the positive side. Passing it in as the moment of writing makes each age in the text
// predictable.
const core::Instant kNow{std::chrono::hours(1000)};

// The result is dereferenced without a check, so the text has to be a valid id: 40 hexadecimal
// digits.
core::HashId20 id_of(std::string_view hex) { return *core::hash_id20_from_str(hex); }

// Bytes after the prefix stay zero: {0x12, 0x34} gives the id 1234 followed by 36 zeros. std::copy
// checks no bounds, so the prefix may hold at most 20 bytes.
core::HashId20 id_prefix(std::initializer_list<std::uint8_t> prefix) {
  core::HashId20 id;
  std::copy(prefix.begin(), prefix.end(), id.bytes.begin());
  return id;
}

// Dereferences the parse result unchecked, so it is meant for well-formed literals; malformed
// addresses go through the reader in the tests below.
SocketAddr addr_of(std::string_view text) { return *dht_parse_socket_addr(text); }

// The sum is formed in nanoseconds and then cast to the clock's own tick. A negative time of day
// is allowed and reaches into the day before: -1ns on 1 March 2024 is the last nanosecond of 29
// February.
WallTime wall(std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(day.time_since_epoch() + time_of_day));
}

// Written as 2024-03-01T08:15:30.250Z. The bad-date case searches the document for this day as
// text, so the two must change together.
const WallTime kPeerTime = wall(std::chrono::sys_days{std::chrono::year(2024) / 3 / 1}, 8h + 15min + 30s + 250ms);

// Writes a loaded document back. An absent peer store becomes a null pointer, which the writer
// turns into "peer_store":null.
std::string rewrite(const DhtSerialize& doc, core::Instant now) {
  return dht_serialize(doc.addr, doc.table, doc.peer_store ? &*doc.peer_store : nullptr, now);
}

// Replaces the first match and no later one, so the order of keys in the written text decides what
// is hit: "size":1 changes the table's count, which precedes the one inside buckets. A pattern
// that is not found fails the test, since a malformed-input case would otherwise run on an
// unchanged document.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Own id 00…00 and max size 512, 18 nodes: a ninth high id splits the root (and is ignored), then
// low ids split the lower half once more. Nodes carry instants and errors that must not survive a reload.
RoutingTable split_table() {
  RoutingTable table = routing_table_new(core::HashId20{});
  // The first bytes run from 0x80 to 0xc0 in steps of 8. The first eight fill the root leaf; the
  // ninth forces the split, after which the upper half is full and does not contain the own id.
  for (std::uint8_t i = 0; i < 9; ++i) {
    (void)routing_table_insert(table, id_prefix({static_cast<std::uint8_t>(0x80 + 8 * i), i}), addr_of("10.0.1.1:6881"));
  }
  // The first bytes are 0x08, 0x14, 0x20 and so on up to 0x74. The ninth, 0x68, splits the lower
  // half into 0x00..0x3f and 0x40..0x7f, which end up with five nodes apiece. With the eight high
  // ids that makes 18 nodes and five tree entries.
  for (std::uint8_t i = 0; i < 10; ++i) {
    (void)routing_table_insert(table, id_prefix({static_cast<std::uint8_t>(0x08 + 12 * i), 1}), addr_of("[2001:db8::1]:7000"));
  }
  // Entry 2 is the upper half, which stays a leaf because later splits follow the own id
  // downwards. Its first node is the one with the lowest id, 0x80.
  auto& first = std::get<Leaf>(table.buckets.data[2].data).nodes.front();
  first.last_request = kNow - 20s;
  first.last_response = kNow - 10s;
  first.errors_in_a_row = 1;
  return table;
}

// The tokens cover both ends of the byte range and an IPv6 address with a scope id, so a round
// trip exercises these forms too.
PeerStoreSnapshot sample_store() {
  PeerStoreSnapshot store;
  store.self_id = id_prefix({0x12});
  store.tokens = {{{1, 2, 3, 4}, id_prefix({0x11}), addr_of("10.0.0.3:6881")},
                  {{250, 0, 9, 255}, id_prefix({0x22}), addr_of("[fe80::1%3]:6882")}};
  // The second peer is 1500us later, which needs six fraction digits in the text. The third is a
  // full day older and is the one that has expired when the store is loaded.
  store.peers = {{id_prefix({0x12, 0x34}), {{addr_of("10.0.0.4:51413"), kPeerTime},
                                            {addr_of("10.0.0.5:1"), kPeerTime + 1500us}}},
                 {id_prefix({0x12, 0x35}), {{addr_of("10.0.0.6:2"), kPeerTime - 24h}}}};
  // Kept equal to the number of peers listed above, two plus one, because the round trip compares
  // the whole snapshot and the reader counts the peers itself.
  store.peers_len = 3;
  return store;
}

// A leaf of one node and a store of one token and one peer: the base of the malformed inputs.
std::string small_document() {
  // The own id is all zeros and the one node's id starts with 0x80, so a pattern of "id": followed
  // by forty zeros can only mean the table's own id. The cases that damage an id rely on this.
  RoutingTable table = routing_table_new(core::HashId20{});
  (void)routing_table_insert(table, id_prefix({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                             addr_of("10.0.0.2:6881"));
  PeerStoreSnapshot store;
  store.self_id = core::HashId20{};
  store.tokens = {{{1, 2, 3, 4}, id_prefix({0x11}), addr_of("10.0.0.3:6881")}};
  // The info hash contains the letters ab so that the upper-case and lower-case spellings of the
  // same key can be told apart in the text.
  store.peers = {{id_prefix({0x00, 0x00, 0xab}), {{addr_of("10.0.0.4:51413"), kPeerTime}}}};
  store.peers_len = 1;
  return dht_serialize(addr_of("192.0.2.1:6881"), table, &store, kNow);
}

// Compares the whole text, so key order, the absence of whitespace, the default capacities and the
// form of empty lists and maps are all fixed. A change to any of them in the writer shows up here
// first.
TEST(DhtStateFileTest, fresh_node_writes_the_exact_text) {
  const auto own = id_of("0123456789abcdef0123456789abcdef01234567");
  RoutingTable table = routing_table_new(own);
  // A new leaf is stamped with the clock's current reading, which would make the text differ from
  // run to run. Setting it 1500us before the moment of writing gives the fixed text "1.5ms".
  std::get<Leaf>(table.buckets.data[0].data).last_refreshed = kNow - 1500us;
  const auto store = peer_store_new(own);
  EXPECT_EQ(dht_serialize(addr_of("192.0.2.1:6881"), table, *store, kNow),
            R"({"addr":"192.0.2.1:6881","table":{"id":"0123456789abcdef0123456789abcdef01234567","size":0,)"
            R"("buckets":{"data":[{"bits":160,"start":"0000000000000000000000000000000000000000",)"
            R"("end_inclusive":"ffffffffffffffffffffffffffffffffffffffff","data":{"Leaf":{"nodes":[],)"
            R"("last_refreshed":"1.5ms"}}}],"size":0,"max_size":512}},"peer_store":{)"
            R"("self_id":"0123456789abcdef0123456789abcdef01234567","max_remembered_tokens":1000,)"
            R"("max_remembered_peers":1000,"max_distance":"00000fffffffffffffffffffffffffffffffffff",)"
            R"("tokens":[],"peers":{},"peers_len":0}})");
}

TEST(DhtStateFileTest, last_refreshed_is_a_duration_text) {
  // The unit is the largest one that leaves at least one whole: 12500ms is written in seconds,
  // 1500us in milliseconds, 2500ns in microseconds. The fraction drops trailing zeros and can
  // reach nine digits, as in 1.000000001s. Microseconds use the sign U+00B5, unescaped in the JSON
  // string.
  const struct {
    core::Duration elapsed;
    std::string_view text;
  } cases[] = {
      {3s, "3s"},        {12500ms, "12.5s"}, {1s + 1ns, "1.000000001s"}, {1500us, "1.5ms"},
      {0ns, "0ns"},      {2500ns, "2.5\u00b5s"}, {7ns, "7ns"},
      {-5s, "0ns"},  // refreshed after the moment of writing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RoutingTable table = routing_table_new(core::HashId20{});
    std::get<Leaf>(table.buckets.data[0].data).last_refreshed = kNow - c.elapsed;
    const auto text = dht_serialize(addr_of("1.2.3.4:5"), table, nullptr, kNow);
    // The doubled brace in the format string yields one closing brace. With the quotes on both
    // sides it pins the complete value, so "12.5s" could not pass for "2.5s".
    EXPECT_NE(text.find(fmt::format(R"("last_refreshed":"{}"}})", c.text)), std::string::npos) << text;
  }
}

TEST(DhtStateFileTest, nodes_carry_status_and_only_the_present_ages) {
  RoutingTable table = routing_table_new(core::HashId20{});
  const auto id = id_prefix({0x42});
  (void)routing_table_insert(table, id, addr_of("[2001:db8::7]:6881"));
  (void)routing_table_insert(table, id_prefix({0x43}), addr_of("10.0.0.9:1"));
  // Nodes in a leaf are in ascending id order, so the front is 0x42 and the node 0x43 stays
  // untouched for the second check.
  auto& node = std::get<Leaf>(table.buckets.data[0].data).nodes.front();
  // The age is split into whole seconds and the remaining nanoseconds: 2s + 5ns becomes secs 2 and
  // nanos 5.
  node.last_request = kNow - 2s - 5ns;
  node.last_query = kNow + 1s;  // after the moment of writing: zero
  // Two errors together with a recorded request give the status Bad. No response was recorded, so
  // the expected text goes from last_request_ago straight to last_query_ago without a null in
  // between.
  node.errors_in_a_row = 2;
  const auto text = dht_serialize(addr_of("1.2.3.4:5"), table, nullptr, kNow);
  EXPECT_NE(text.find(R"({"id":"4200000000000000000000000000000000000000","addr":"[2001:db8::7]:6881",)"
                      R"("status":"Bad","last_request_ago":{"secs":2,"nanos":5},)"
                      R"("last_query_ago":{"secs":0,"nanos":0},"errors_in_a_row":2})"),
            std::string::npos)
      << text;
  // A node with no contact so far has none of the three ages, yet its error count is still written
  // as 0.
  EXPECT_NE(text.find(R"({"id":"4300000000000000000000000000000000000000","addr":"10.0.0.9:1",)"
                      R"("status":"Unknown","errors_in_a_row":0})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("peer_store":null})"), std::string::npos);
}

TEST(DhtStateFileTest, date_time_text_has_zero_three_six_or_nine_fraction_digits) {
  const auto day = std::chrono::sys_days{std::chrono::year(2024) / 3 / 1};
  // The fraction is written in groups of three digits, as many as the value needs: 250ms gives
  // .250, 250001us gives .250001, and a whole second gives no fraction at all. The last row steps
  // back over midnight into a leap day.
  const struct {
    std::chrono::nanoseconds time_of_day;
    std::string_view text;
  } cases[] = {
      {8h + 15min + 30s, "2024-03-01T08:15:30Z"},
      {8h + 15min + 30s + 250ms, "2024-03-01T08:15:30.250Z"},
      {8h + 15min + 30s + 250001us, "2024-03-01T08:15:30.250001Z"},
      {23h + 59min + 59s + 999999999ns, "2024-03-01T23:59:59.999999999Z"},
      {-1ns, "2024-02-29T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const WallTime time = wall(day, c.time_of_day);
    EXPECT_EQ(dht_date_time_text(time), c.text);
    const auto back = dht_parse_date_time(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().chain_text();
    // Reading must give back the identical time point, down to the last nanosecond.
    EXPECT_EQ(*back, time);
  }
  EXPECT_EQ(dht_date_time_text(WallTime{}), "1970-01-01T00:00:00Z");
}

TEST(DhtStateFileTest, date_time_reads_any_offset_and_refuses_nonsense) {
  // Offsets are taken off to reach UTC: 10:15:30.25 at +02:00 is 08:15:30.250, and 03:45:30 at
  // -04:30 is 08:15:30. Lower-case t and z are accepted, and a tenth fraction digit is cut off,
  // not rounded. Among the refused texts are hour 24, second 60, a missing offset, an offset
  // without its colon and a trailing space.
  const struct {
    std::string_view text;
    std::string_view utc;  // empty: refused
  } cases[] = {
      {"2024-03-01T10:15:30.25+02:00", "2024-03-01T08:15:30.250Z"},
      {"2024-03-01t03:45:30-04:30", "2024-03-01T08:15:30Z"},
      {"2024-03-01T08:15:30.1234567891z", "2024-03-01T08:15:30.123456789Z"},
      {"2024-02-30T08:15:30Z", ""},
      {"2024-03-01T24:00:00Z", ""},
      {"2024-03-01T08:15:60Z", ""},
      {"2024-03-01T08:15:30", ""},
      {"2024-03-01T08:15:30.Z", ""},
      {"2024-03-01T08:15:30Z ", ""},
      {"2024-03-01T08:15:30+0200", ""},
      {"9999-12-31T23:59:59Z", ""},  // past the clock's range
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto time = dht_parse_date_time(c.text);
    if (c.utc.empty()) {
      EXPECT_FALSE(time.has_value());
    } else {
      ASSERT_TRUE(time.has_value()) << time.error().chain_text();
      EXPECT_EQ(dht_date_time_text(*time), c.utc);
    }
  }
}

TEST(DhtStateFileTest, round_trip_keeps_tree_nodes_and_store_but_no_times) {
  const RoutingTable table = split_table();
  // Five entries mean that the root and the lower half have both split, so the loop below meets
  // inner entries as well as leaves.
  ASSERT_GE(table.buckets.data.size(), 5U);
  ASSERT_EQ(table.size, 18U);
  const auto store = sample_store();
  const auto text = dht_serialize(addr_of("[2001:db8::2]:6881"), table, &store, kNow);

  // An hour after the writing, so a leaf stamped with this instant can have got it only from the
  // argument of the reader, not from the file.
  const core::Instant later = kNow + 1h;
  const auto doc = dht_deserialize(text, later);
  ASSERT_TRUE(doc.has_value()) << doc.error().chain_text();
  EXPECT_EQ(doc->addr, addr_of("[2001:db8::2]:6881"));
  EXPECT_EQ(doc->table.id, table.id);
  EXPECT_EQ(doc->table.size, 18U);
  EXPECT_EQ(doc->table.buckets.size, 18U);
  EXPECT_EQ(doc->table.buckets.max_size, 512U);
  // The loop indexes both vectors with the same i, so a different length has to stop the test
  // here.
  ASSERT_EQ(doc->table.buckets.data.size(), table.buckets.data.size());
  for (std::size_t i = 0; i < table.buckets.data.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& want = table.buckets.data[i];
    const auto& got = doc->table.buckets.data[i];
    EXPECT_EQ(got.bits, want.bits);
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.end_inclusive, want.end_inclusive);
    // The two entries must be of the same kind before std::get is used on the loaded one; it would
    // throw on the wrong alternative.
    ASSERT_EQ(got.data.index(), want.data.index());
    // An inner entry has just its two child indexes to compare. They come back unchanged, so the
    // order of entries in the file is kept as well.
    if (const auto* children = std::get_if<LeftRight>(&want.data)) {
      EXPECT_EQ(std::get<LeftRight>(got.data), *children);
      continue;
    }
    const auto& leaf = std::get<Leaf>(got.data);
    EXPECT_EQ(leaf.last_refreshed, later);
    const auto& want_nodes = std::get<Leaf>(want.data).nodes;
    ASSERT_EQ(leaf.nodes.size(), want_nodes.size());
    for (std::size_t k = 0; k < leaf.nodes.size(); ++k) {
      // Only id and address come back: the node is unknown until it is heard from again.
      EXPECT_EQ(leaf.nodes[k], (RoutingTableNode{want_nodes[k].id, want_nodes[k].addr, {}, {}, {}, 0}));
    }
  }
  ASSERT_TRUE(doc->peer_store.has_value());
  // The times of the stored peers are part of this comparison. They are wall-clock times and do
  // survive, unlike the instants of the routing table.
  EXPECT_EQ(*doc->peer_store, store);

  // Written again, it reads the same, and writing that gives the same text.
  const auto again = rewrite(*doc, later);
  // The very first text is no use for this comparison: it holds the ages and the error count of
  // one node, which the reader drops. From the second writing on there is nothing left to lose.
  const auto doc2 = dht_deserialize(again, later);
  ASSERT_TRUE(doc2.has_value()) << doc2.error().chain_text();
  EXPECT_EQ(rewrite(*doc2, later), again);
}

TEST(DhtStateFileTest, load_builds_the_peer_store) {
  const auto store = sample_store();
  const auto text = dht_serialize(addr_of("10.0.0.1:6881"), split_table(), &store, kNow);
  // The older peer has been gone for its lifetime already; the two recent ones are kept.
  const auto state = dht_load_state(text, kNow, [] { return kPeerTime + 1min; });
  ASSERT_TRUE(state.has_value()) << state.error().chain_text();
  ASSERT_NE(state->peer_store, nullptr);
  const auto snapshot = peer_store_snapshot(*state->peer_store);
  EXPECT_EQ(snapshot.self_id, store.self_id);
  EXPECT_EQ(snapshot.tokens, store.tokens);
  // At kPeerTime + 1min the older peer is 24 hours and one minute old. It was the only peer of its
  // info hash, so the whole entry goes and not just the peer.
  ASSERT_EQ(snapshot.peers.size(), 1U);
  EXPECT_EQ(snapshot.peers[0], store.peers[0]);
  // The count follows the peers that were kept, not the three that were saved.
  EXPECT_EQ(snapshot.peers_len, 2U);

  // Cuts everything from the comma before the peer store to the end of the text. The closing brace
  // of the document goes with it and is put back by the replacement. A missing key then reads like
  // a null store.
  const auto without = dht_load_state(replaced(text, text.substr(text.find(R"(,"peer_store":)")), "}"), kNow);
  ASSERT_TRUE(without.has_value()) << without.error().chain_text();
  EXPECT_EQ(without->peer_store, nullptr);
}

TEST(DhtStateFileTest, reads_keys_in_any_order_with_whitespace_and_unknown_keys) {
  const auto compact = small_document();
  const auto base = dht_deserialize(compact, kNow);
  ASSERT_TRUE(base.has_value()) << base.error().chain_text();
  // Reordered, pretty-printed, upper-case ids, wrong counters, values that are never read back.
  const std::string pretty = R"({
  "comment": {"nested": [1, 2.5e3, null, true, "x"]},
  "peer_store": {
    "peers": {"0000AB0000000000000000000000000000000000": [{"time": "2024-03-01T09:15:30.250+01:00", "addr": "10.0.0.4:51413"}]},
    "tokens": [{"addr": "10.0.0.3:6881", "node_id": "1100000000000000000000000000000000000000", "token": [1, 2, 3, 4]}],
    "peers_len": 7,
    "max_distance": "00000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "max_remembered_peers": 1000, "max_remembered_tokens": 1000,
    "self_id": "0000000000000000000000000000000000000000"
  },
  "table": {
    "buckets": {
      "max_size": 512, "size": 99,
      "data": [{
        "data": {"Leaf": {"last_refreshed": {"any": ["thing"]}, "nodes": [
          {"errors_in_a_row": 3, "status": "Good", "last_response_ago": {"secs": 1, "nanos": 0},
           "addr": "10.0.0.2:6881", "id": "8000000000000000000000000000000000000001"}]}},
        "end_inclusive": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
        "start": "0000000000000000000000000000000000000000",
        "bits": 160
      }]
    },
    "size": 7,
    "id": "0000000000000000000000000000000000000000"
  },
  "addr": "192.0.2.1:6881"
}
)";
  const auto doc = dht_deserialize(pretty, kNow);
  ASSERT_TRUE(doc.has_value()) << doc.error().chain_text();
  // Both documents are compared through their written form, which covers every field at once. The
  // peer's time 09:15:30.250+01:00 has to come out as 08:15:30.250Z, the ids in lower case, and
  // the node's saved status and errors must have no effect.
  EXPECT_EQ(rewrite(*doc, kNow), rewrite(*base, kNow));
  // The saved counters said 7 and 99 for the nodes and 7 for the peers. The reader counts what it
  // actually finds.
  EXPECT_EQ(doc->table.size, 1U);
  EXPECT_EQ(doc->peer_store->peers_len, 1U);
}

TEST(DhtStateFileTest, accepted_variations) {
  const auto compact = small_document();
  // A row makes one edit to the small document and checks the part it touched. An IPv6 address may
  // use upper case and spelled-out zero groups, since it is compared after parsing, scope id
  // included. The store's self id may differ from the table's own id without being refused or
  // adjusted.
  const struct {
    std::string_view name;
    std::string from;
    std::string to;
    std::function<void(const DhtSerialize&)> check;
  } cases[] = {
      {"null peer store", compact.substr(compact.find(R"("peer_store":)")), R"("peer_store":null})",
       [](const DhtSerialize& d) { EXPECT_FALSE(d.peer_store.has_value()); }},
      {"IPv6 token address", R"("addr":"10.0.0.3:6881")", R"("addr":"[2001:DB8:0:0::3%7]:6881")",
       [](const DhtSerialize& d) { EXPECT_EQ(d.peer_store->tokens[0].addr, addr_of("[2001:db8::3%7]:6881")); }},
      {"IPv6 node address", R"("addr":"10.0.0.2:6881")", R"("addr":"[::1]:6881")",
       [](const DhtSerialize& d) {
         // The small document has a single node, so entry 0 is both the root and the leaf that
         // holds it.
         EXPECT_EQ(std::get<Leaf>(d.table.buckets.data[0].data).nodes[0].addr, addr_of("[::1]:6881"));
       }},
      {"store keeps its own self id", R"("self_id":"0000000000000000000000000000000000000000")",
       R"("self_id":"abababababababababababababababababababab")",
       [](const DhtSerialize& d) { EXPECT_EQ(d.peer_store->self_id, id_of("abababababababababababababababababababab")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = dht_deserialize(replaced(compact, c.from, c.to), kNow);
    ASSERT_TRUE(doc.has_value()) << doc.error().chain_text();
    c.check(*doc);
  }
}

TEST(DhtStateFileTest, duplicate_key_is_refused_with_line_and_column) {
  // In the last line two spaces, the first "size":0 and the comma take 11 columns and the second
  // "size": another 7, so column 19 is the repeated value. The error is raised there, before the
  // reader could notice that buckets is missing.
  const std::string text =
      "{\"addr\":\"1.2.3.4:5\",\n"
      "\"table\":{\"id\":\"0000000000000000000000000000000000000000\",\n"
      "  \"size\":0,\"size\":0}}";
  const auto doc = dht_deserialize(text, kNow);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().chain_text(), "duplicate field `size` at line 3 column 19");
}

TEST(DhtStateFileTest, malformed_documents_are_refused) {
  const auto base = small_document();
  const std::string zero_id(40, '0');
  // The reader stops at the first error it meets, so text after the damaged spot need not be well
  // formed: the two bad LeftRight pairs leave a surplus brace that is not reached. Duplicate info
  // hashes are recognised across letter case, 0000AB against 0000ab. Unknown values are skipped
  // but still limited in depth, here with 100 nested arrays. Nodes and tokens may use IPv6, stored
  // peers may not.
  const struct {
    std::string_view name;
    std::string text;
    std::string_view error;  // a part of the message
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"cut short", base.substr(0, base.size() - 1), "EOF while parsing a value"},
      {"text after the value", base + " x", "trailing characters at line 1 column"},
      {"not an object", "[]", "invalid type: expected struct DhtSerialize"},
      {"missing address", replaced(base, R"("addr":"192.0.2.1:6881",)", ""), "missing field `addr`"},
      {"missing leaf nodes", replaced(base, R"("nodes":)", R"("nodez":)"), "missing field `nodes`"},
      {"id of 39 digits", replaced(base, "\"id\":\"" + zero_id, "\"id\":\"" + zero_id.substr(1)),
       "invalid length 39, expected 40 hexadecimal digits"},
      {"id of 41 digits", replaced(base, "\"id\":\"" + zero_id, "\"id\":\"0" + zero_id), "invalid length 41"},
      {"id not hex", replaced(base, "\"id\":\"" + zero_id, "\"id\":\"g" + zero_id.substr(1)), "invalid id"},
      {"info hash key not hex", replaced(base, R"("0000ab)", R"("0000ax)"), "invalid id"},
      {"bits of 256", replaced(base, R"("bits":160)", R"("bits":256)"),
       "invalid value: integer `256`, expected u8"},
      {"size as text", replaced(base, R"("size":1)", R"("size":"1")"), "invalid type: expected an unsigned integer"},
      {"negative max size", replaced(base, R"("max_size":512)", R"("max_size":-1)"),
       "invalid value: expected an unsigned integer"},
      {"fractional size", replaced(base, R"("size":1)", R"("size":1.0)"), "invalid value: expected an unsigned integer"},
      {"capacity past u32", replaced(base, R"("max_remembered_peers":1000)", R"("max_remembered_peers":4294967296)"),
       "expected u32"},
      {"unknown variant", replaced(base, R"({"Leaf":)", R"({"Lea":)"),
       "unknown variant `Lea`, expected `Leaf` or `LeftRight`"},
      {"two variants", replaced(base, R"({"Leaf":)", R"({"LeftRight":[1,2],"Leaf":)"), "with one variant"},
      {"left right of three", replaced(base, R"({"Leaf":)", R"({"LeftRight":[1,2,3]}, "x":)"),
       "invalid length 3, expected a sequence of two indexes"},
      {"left right of one", replaced(base, R"({"Leaf":)", R"({"LeftRight":[1]}, "x":)"), "invalid length 1"},
      {"stored peer over IPv6", replaced(base, R"("addr":"10.0.0.4:51413")", R"("addr":"[::1]:51413")"),
       "expected an IPv4 socket address"},
      {"port out of range", replaced(base, R"("10.0.0.2:6881")", R"("10.0.0.2:65536")"), "invalid socket address"},
      {"address without port", replaced(base, R"("10.0.0.2:6881")", R"("10.0.0.2")"), "invalid socket address"},
      {"address by name", replaced(base, R"("10.0.0.2:6881")", R"("localhost:6881")"), "invalid socket address"},
      {"token byte of 256", replaced(base, R"("token":[1,2,3,4])", R"("token":[1,2,3,256])"), "expected u8"},
      {"token of 3 bytes", replaced(base, R"("token":[1,2,3,4])", R"("token":[1,2,3])"),
       "invalid length 3, expected a sequence of 4 bytes"},
      {"token of 5 bytes", replaced(base, R"("token":[1,2,3,4])", R"("token":[1,2,3,4,5])"), "invalid length"},
      {"bad date", replaced(base, "2024-03-01", "2024-02-30"), "invalid date-time"},
      {"peer store as a number", replaced(base, R"("peer_store":{)", R"("peer_store":7,"x":{)"),
       "invalid type: expected struct Tmp"},
      {"duplicate info hash", replaced(base, R"("peers":{)", R"("peers":{"0000AB0000000000000000000000000000000000":[],)"),
       "duplicate field `0000ab"},
      {"raw control character", replaced(base, "10.0.0.2", "10.0.0.2\n"), "control character"},
      {"invalid UTF-8", replaced(base, R"({"Leaf":)", "{\"Le\xff\":"), "invalid UTF-8 in string"},
      {"deep unknown value", replaced(base, R"("addr":)", R"("deep":)" + std::string(100, '[') + "0" +
                                                               std::string(100, ']') + R"(,"addr":)"),
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = dht_deserialize(c.text, kNow);
    ASSERT_FALSE(doc.has_value());
    const auto message = doc.error().chain_text();
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
    // The position belongs in all of these messages, including those about a well-formed string
    // with a wrong meaning, such as a bad id or date.
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
  }
}

TEST(DhtStateFileTest, inconsistent_trees_are_refused) {
  // The rows rely on the layout of split_table: entry 0 has the children 1 and 2, entry 1 is split
  // into 3 and 4, and entry 2 is the full upper leaf. With an own id of 0xff the split of the
  // lower half becomes illegal, because only a range that holds the own id may be split. The cap
  // of 16 is broken by the 18 nodes present.
  const struct {
    std::string_view name;
    std::function<void(RoutingTable&)> spoil;
    std::string_view error;
  } cases[] = {
      {"child index outside the tree", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data).left = 99; },
       "invalid children"},
      {"cycle back to the root", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[1].data).right = 0; },
       "invalid children"},
      {"index used twice", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data) = {1, 1}; },
       "invalid children"},
      {"children swapped", [](RoutingTable& t) { std::get<LeftRight>(t.buckets.data[0].data) = {2, 1}; },
       "not split in halves"},
      {"entry reached from nowhere",
       [](RoutingTable& t) { t.buckets.data.push_back(t.buckets.data.back()); }, "not reached from the root"},
      {"root not the whole space", [](RoutingTable& t) { t.buckets.data[0].bits = 159; },
       "does not cover the whole id space"},
      {"bits not matching the range", [](RoutingTable& t) { t.buckets.data[2].end_inclusive = id_prefix({0xff}); },
       "does not match its bits"},
      {"nine nodes in a leaf",
       [](RoutingTable& t) {
         auto& nodes = std::get<Leaf>(t.buckets.data[2].data).nodes;
         // The new id lies inside the upper half and above its last node 0xc0, so the limit of
         // eight nodes is the one rule broken.
         nodes.push_back({id_prefix({0xff, 0xff}), addr_of("10.0.0.1:1"), {}, {}, {}, 0});
       },
       "holds 9 nodes"},
      {"node outside its leaf",
       [](RoutingTable& t) { std::get<Leaf>(t.buckets.data[2].data).nodes[0].id = id_prefix({0x01}); },
       "lies outside its bucket"},
      {"the same id twice",
       [](RoutingTable& t) {
         auto& nodes = std::get<Leaf>(t.buckets.data[2].data).nodes;
         // Sorting can put a leaf in order but cannot separate equal ids, so a duplicate is
         // refused where a merely shuffled leaf is accepted.
         nodes[1].id = nodes[0].id;
       },
       "ascending id order"},
      {"more nodes than max size", [](RoutingTable& t) { t.buckets.max_size = 16; }, "more than its max_size 16"},
      {"max size zero", [](RoutingTable& t) { t.buckets.max_size = 0; }, "max_size 0 is out of range"},
      {"max size absurd", [](RoutingTable& t) { t.buckets.max_size = std::size_t{1} << 40; }, "out of range"},
      {"split away from the own id", [](RoutingTable& t) { t.id = id_prefix({0xff}); }, "does not hold the own id"},
      {"no root", [](RoutingTable& t) { t.buckets.data.clear(); }, "no root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one kind of damage does not carry over into the next.
    RoutingTable table = split_table();
    ASSERT_TRUE(std::holds_alternative<Leaf>(table.buckets.data[2].data));
    c.spoil(table);
    // The writer puts the damaged tree into the text as it stands; finding the damage is left to
    // the reader.
    const auto doc = dht_deserialize(dht_serialize(addr_of("10.0.0.1:1"), table, nullptr, kNow), kNow);
    ASSERT_FALSE(doc.has_value());
    const auto message = doc.error().chain_text();
    EXPECT_NE(message.find("inconsistent routing table: "), std::string::npos) << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
}

TEST(DhtStateFileTest, saved_counters_and_leaf_order_are_repaired) {
  RoutingTable table = split_table();
  // Wrong counters and a reversed leaf lose no information, so the reader corrects them instead of
  // refusing the file. The true count is 18, whatever was saved.
  table.size = 3;
  table.buckets.size = 500;
  auto& nodes = std::get<Leaf>(table.buckets.data[2].data).nodes;
  std::reverse(nodes.begin(), nodes.end());
  const auto doc = dht_deserialize(dht_serialize(addr_of("10.0.0.1:1"), table, nullptr, kNow), kNow);
  ASSERT_TRUE(doc.has_value()) << doc.error().chain_text();
  EXPECT_EQ(doc->table.size, 18U);
  EXPECT_EQ(doc->table.buckets.size, 18U);
  const auto& loaded = std::get<Leaf>(doc->table.buckets.data[2].data).nodes;
  // The comparison uses the ids alone, since ascending id order is the rule that the table's
  // consistency check demands of a leaf.
  EXPECT_TRUE(std::is_sorted(loaded.begin(), loaded.end(),
                             [](const RoutingTableNode& a, const RoutingTableNode& b) { return a.id < b.id; }));
}

}  // namespace
}  // namespace dht_json_test
}  // namespace vezadivo::dht
