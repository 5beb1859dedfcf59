/*
 * Checks how the peer store gives out tokens, accepts or refuses the announces that carry them,
 * lets peers expire and comes back from a snapshot. Most tests follow one path: make a token for
 * an id and address, put it into an announce, add that, then compare the result with the peers
 * returned, the peer count and the logged reason. Time is a fixture member that the tests move by
 * hand, and every store here reads it through a callback. Stores with many or old peers are built
 * by editing a snapshot and loading it, which needs no tokens.
 */
#include "vezadivo_dht/peer_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "vezadivo_core/capturing_sink.hpp"

namespace vezadivo::dht {
namespace {

using namespace std::chrono_literals;

// Takes IPv4 and IPv6 text; malformed text throws and so fails the test.
SocketAddr ps_test_addr(std::string_view ip, std::uint16_t port) {
  return SocketAddr(boost::asio::ip::make_address(ip), port);
}

core::HashId20 ps_test_id(std::string_view hex) { return core::hash_id20_from_str(hex).value(); }

// The announce carries the token as a byte string, while the store returns its own Token type.
std::string ps_test_token_bytes(const Token& t) { return std::string(t.begin(), t.end()); }

// The order of the members matters: near_ is computed from self_, and store_ comes last because it
// is built from self_ and the clock.
class PeerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  void TearDown() override { core::set_log_sink(nullptr); }

  // Captures the fixture, not the time, so a store sees each later change of now_. A store must
  // not outlive the fixture.
  WallClock clock() {
    return [this] { return now_; };
  }

  // The info hash at this XOR distance from the own id.
  core::HashId20 at_distance(std::string_view hex) const { return core::xor_distance(self_, ps_test_id(hex)); }

  // An announce that is accepted as long as it is sent from from_ with a token made for asker_ at
  // that address; tests change single fields of the result to go beyond that.
  AnnouncePeer announce(const Token& token, std::uint16_t port = 6881) const {
    return AnnouncePeer{asker_, 0, near_, port, ByteString(ps_test_token_bytes(token))};
  }

  // Only the peer store's own messages, so logs from other parts cannot upset the exact
  // comparisons.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.target == "vezadivo_dht::peer_store") out.push_back(e.message);
    }
    return out;
  }

  // Some tests replace it for each case, so that messages() starts empty.
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  // A fixed start keeps the ages exact and independent of the day the tests run.
  WallTime now_ = WallTime(std::chrono::sys_days(std::chrono::year(2024) / 3 / 1));
  core::HashId20 self_ = ps_test_id("a1b2c3d4e5f60718293a4b5c6d7e8f9012345678");
  core::HashId20 near_ = at_distance("00000fffffffffffffffffffffffffffffffffff");  // the farthest accepted
  core::HashId20 asker_ = ps_test_id("1111111111111111111111111111111111111111");
  // The source port differs from the announced 6881, so a stored address shows which of the two
  // ports was used.
  SocketAddr from_ = ps_test_addr("10.0.0.1", 40000);
  std::unique_ptr<PeerStore> store_ = peer_store_new(self_, clock());
};

TEST_F(PeerStoreTest, refusals_name_their_reason_and_store_nothing) {
  const Token token = peer_store_make_token(*store_, asker_, from_);
  const std::string good = ps_test_token_bytes(token);
  struct Case {
    const char* name;
    SocketAddr sender;
    core::HashId20 id;
    core::HashId20 info_hash;
    std::string token;
    const char* reason;
  };
  // One more than the distance of near_: 00000fff...f + 1 = 00001000...0, the nearest info hash
  // that is refused.
  const auto far = at_distance("0000100000000000000000000000000000000000");
  // The first cases spoil one thing each. The later ones spoil several to pin down the order of
  // the checks: IPv6 is reported before the distance, and the distance before the token.
  const Case cases[] = {
      {"other port", ps_test_addr("10.0.0.1", 40001), asker_, near_, good,
       "peer store: can't find this token / addr combination"},
      {"other id", from_, self_, near_, good, "peer store: can't find this token / addr combination"},
      {"3-byte prefix", from_, asker_, near_, good.substr(0, 3),
       "peer store: can't find this token / addr combination"},
      {"5 bytes", from_, asker_, near_, good + "x", "peer store: can't find this token / addr combination"},
      {"never given", from_, asker_, near_, "zzzz", "peer store: can't find this token / addr combination"},
      {"too far, valid token", from_, asker_, far, good, "peer store: info_hash too far to store"},
      {"too far before the token", from_, asker_, far, "zzzz", "peer store: info_hash too far to store"},
      {"IPv6 first", ps_test_addr("2001:db8::1", 40000), asker_, far, "zzzz", "peer store: IPv6 not supported"},
      {"IPv4-mapped IPv6", ps_test_addr("::ffff:10.0.0.1", 40000), asker_, near_, good,
       "peer store: IPv6 not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so the comparison below sees exactly one message, the reason of
    // this refusal.
    core::set_log_sink(sink_ = std::make_shared<core::CapturingSink>(), core::Level::Trace);
    const AnnouncePeer a{c.id, 0, c.info_hash, 6881, ByteString(c.token)};
    EXPECT_FALSE(peer_store_add_announced(*store_, a, c.sender));
    EXPECT_EQ(messages(), std::vector<std::string>{c.reason});
    EXPECT_TRUE(peer_store_peers_for(*store_, c.info_hash).empty());
  }
  // No refusal may have raised the count, which is what the capacity check relies on.
  EXPECT_EQ(store_->peers_len.load(), 0u);
}

TEST_F(PeerStoreTest, stored_port_comes_from_implied_port_or_announce) {
  struct Case {
    std::uint8_t implied_port;
    std::uint16_t stored_port;
  };
  // 0 takes the port from the announce. Any other value takes the sender's source port, and 7
  // shows that the test is for nonzero, not for 1.
  for (const auto& c : {Case{0, 6881}, Case{1, 40000}, Case{7, 40000}}) {
    SCOPED_TRACE(int{c.implied_port});
    // A new store per case, so that the reply holds only the peer of this case.
    auto store = peer_store_new(self_, clock());
    AnnouncePeer a = announce(peer_store_make_token(*store, asker_, from_));
    a.implied_port = c.implied_port;
    EXPECT_TRUE(peer_store_add_announced(*store, a, from_));
    EXPECT_EQ(peer_store_peers_for(*store, near_), std::vector{ps_test_addr("10.0.0.1", c.stored_port)});
  }
}

TEST_F(PeerStoreTest, oldest_token_is_pushed_out) {
  const Token first = peer_store_make_token(*store_, asker_, from_);
  const SocketAddr other = ps_test_addr("10.9.9.9", 1);
  // With the first token this makes 1000, the full capacity. The others belong to another id and
  // address, so none of them could be accepted in place of the first.
  for (int i = 0; i < 999; ++i) (void)peer_store_make_token(*store_, self_, other);
  EXPECT_TRUE(peer_store_add_announced(*store_, announce(first), from_));  // 1000th still there

  (void)peer_store_make_token(*store_, self_, other);
  // The 1001st token takes the place of the oldest, so the list does not grow.
  EXPECT_EQ(store_->tokens.size(), 1000u);
  EXPECT_FALSE(peer_store_add_announced(*store_, announce(first, 7000), from_));
  EXPECT_EQ(messages().back(), "peer store: can't find this token / addr combination");
}

// Making a second token does not cancel the first, and using a token does not spend it: a is
// accepted both before and after b. The three ports differ, so each announce leaves its own peer,
// listed in the order of arrival.
TEST_F(PeerStoreTest, every_token_of_a_node_stays_valid_and_can_be_reused) {
  const Token a = peer_store_make_token(*store_, asker_, from_);
  const Token b = peer_store_make_token(*store_, asker_, from_);
  EXPECT_NE(a, b);
  EXPECT_TRUE(peer_store_add_announced(*store_, announce(a, 1), from_));
  EXPECT_TRUE(peer_store_add_announced(*store_, announce(b, 2), from_));
  EXPECT_TRUE(peer_store_add_announced(*store_, announce(a, 3), from_));
  EXPECT_EQ(peer_store_peers_for(*store_, near_),
            (std::vector{ps_test_addr("10.0.0.1", 1), ps_test_addr("10.0.0.1", 2), ps_test_addr("10.0.0.1", 3)}));
  EXPECT_TRUE(messages().empty());
}

TEST_F(PeerStoreTest, same_address_refreshes_without_counting) {
  const Token token = peer_store_make_token(*store_, asker_, from_);
  EXPECT_TRUE(peer_store_add_announced(*store_, announce(token), from_));
  now_ += 10min;
  // Another source port, same announced address: the same peer.
  const SocketAddr again = ps_test_addr("10.0.0.1", 40001);
  EXPECT_TRUE(peer_store_add_announced(*store_, announce(peer_store_make_token(*store_, asker_, again)), again));
  EXPECT_EQ(store_->peers_len.load(), 1u);
  const auto snap = peer_store_snapshot(*store_);
  ASSERT_EQ(snap.peers.size(), 1u);
  // The stored time has moved to the second announce, so the peer's life is counted from there.
  EXPECT_EQ(snap.peers[0].second, (std::vector{StoredPeer{ps_test_addr("10.0.0.1", 6881), now_}}));
}

TEST_F(PeerStoreTest, full_store_refuses_new_addresses_but_refreshes_stored_ones) {
  // 1000 peers on two info hashes, as a loaded state file would bring them.
  const auto other_hash = at_distance("0000000000000000000000000000000000000001");
  // A snapshot of the empty store supplies the own id and the limits, so only the peers have to be
  // filled in.
  PeerStoreSnapshot snap = peer_store_snapshot(*store_);
  for (const auto& hash : {near_, other_hash}) {
    std::vector<StoredPeer> list;
    for (std::uint16_t port = 1; port <= 500; ++port) list.push_back({ps_test_addr("10.0.0.1", port), now_});
    snap.peers.emplace_back(hash, std::move(list));
  }
  store_ = peer_store_from_snapshot(snap, clock());
  // The snapshot's own count was still that of the empty store, so the 1000 comes from counting
  // the loaded peers: 2 info hashes with 500 ports each.
  ASSERT_EQ(store_->peers_len.load(), 1000u);

  const auto fresh = at_distance("0000000000000000000000000000000000000002");
  struct Case {
    const char* name;
    core::HashId20 info_hash;
    std::uint16_t port;
    bool stored;
  };
  // The limit covers the whole store, so a new address is refused for a known and for a new info
  // hash alike. Port 500 is already stored under near_, and refreshing it needs no room.
  for (const auto& c : {Case{"new address, known hash", near_, 6881, false},
                        Case{"new address, new hash", fresh, 6881, false},
                        Case{"stored address", near_, 500, true}}) {
    SCOPED_TRACE(c.name);
    core::set_log_sink(sink_ = std::make_shared<core::CapturingSink>(), core::Level::Trace);
    AnnouncePeer a = announce(peer_store_make_token(*store_, asker_, from_), c.port);
    a.info_hash = c.info_hash;
    EXPECT_EQ(peer_store_add_announced(*store_, a, from_), c.stored);
    EXPECT_EQ(messages(), c.stored ? std::vector<std::string>{}
                                   : std::vector<std::string>{"peer store: out of capacity"});
    EXPECT_EQ(store_->peers_len.load(), 1000u);
  }
}

TEST_F(PeerStoreTest, expired_peers_are_hidden_and_free_capacity) {
  // A small limit lets two peers fill the store.
  store_->max_remembered_peers = 2;
  const auto other_hash = at_distance("0000000000000000000000000000000000000001");
  // Each call gets its own token, so the result depends only on capacity and age, not on an old
  // token.
  auto add = [&](const core::HashId20& hash, std::uint16_t port) {
    AnnouncePeer a = announce(peer_store_make_token(*store_, asker_, from_), port);
    a.info_hash = hash;
    return peer_store_add_announced(*store_, a, from_);
  };
  ASSERT_TRUE(add(near_, 1));
  now_ += 20min;
  ASSERT_TRUE(add(other_hash, 2));
  // Both stored peers are still alive, 20 and 0 minutes old, so there is no room for a third.
  EXPECT_FALSE(add(other_hash, 3));

  now_ += 10min;  // the first is 30 minutes old: it makes room, though its info hash is not asked for
  EXPECT_TRUE(add(other_hash, 3));
  // Port 1 is gone and port 3 has come in, so the count is back at the limit.
  EXPECT_EQ(store_->peers_len.load(), 2u);
  EXPECT_TRUE(peer_store_peers_for(*store_, near_).empty());
  EXPECT_EQ(peer_store_peers_for(*store_, other_hash),
            (std::vector{ps_test_addr("10.0.0.1", 2), ps_test_addr("10.0.0.1", 3)}));

  now_ += 25min;  // port 2 expired; refreshing port 3 beside it drops it from the count too
  EXPECT_TRUE(add(other_hash, 3));
  // At 55 minutes port 2, added at 20, is 35 minutes old and expired. Port 3, added at 30, was 25
  // minutes old and has just been renewed.
  EXPECT_EQ(store_->peers_len.load(), 1u);
  EXPECT_EQ(peer_store_peers_for(*store_, other_hash), std::vector{ps_test_addr("10.0.0.1", 3)});
}

TEST_F(PeerStoreTest, loading_drops_expired_peers_and_recounts) {
  PeerStoreSnapshot snap = peer_store_snapshot(*store_);
  // Wrong on purpose: the loader has to count the peers it keeps and not take this number over.
  snap.peers_len = 7;
  // One minute on either side of the 30 minute life: the first peer is dropped, the second kept.
  snap.peers.emplace_back(near_, std::vector<StoredPeer>{{ps_test_addr("10.0.0.1", 1), now_ - 31min},
                                                         {ps_test_addr("10.0.0.1", 2), now_ - 29min}});
  snap.peers.emplace_back(at_distance("0000000000000000000000000000000000000001"),
                          std::vector<StoredPeer>{{ps_test_addr("10.0.0.1", 3), now_ - 1h}});
  store_ = peer_store_from_snapshot(snap, clock());
  EXPECT_EQ(store_->peers_len.load(), 1u);
  EXPECT_EQ(peer_store_peers_for(*store_, near_), std::vector{ps_test_addr("10.0.0.1", 2)});
  // The other info hash lost its only peer and must not come back as an empty entry.
  EXPECT_EQ(peer_store_snapshot(*store_).peers.size(), 1u);
}

TEST_F(PeerStoreTest, snapshot_round_trips_and_trims_tokens_to_capacity) {
  // An IPv6 node gets a token although its announce would be refused, so such an address has to
  // survive the round trip too.
  const SocketAddr v6 = ps_test_addr("2001:db8::1", 6881);
  const Token t1 = peer_store_make_token(*store_, asker_, v6);
  const Token t2 = peer_store_make_token(*store_, self_, from_);
  ASSERT_TRUE(peer_store_add_announced(*store_, announce(peer_store_make_token(*store_, asker_, from_)), from_));
  // Differs from the default, so the round trip also shows that the limit is saved and restored.
  store_->max_remembered_tokens = 5;
  const PeerStoreSnapshot snap = peer_store_snapshot(*store_);
  ASSERT_EQ(snap.tokens.size(), 3u);
  EXPECT_EQ(snap.tokens[0], (StoredToken{t1, asker_, v6}));
  EXPECT_EQ(snap.tokens[1], (StoredToken{t2, self_, from_}));
  EXPECT_EQ(snap.peers_len, 1u);
  // Comparing the second snapshot with the first covers every saved field, including the order of
  // the tokens.
  EXPECT_EQ(peer_store_snapshot(*peer_store_from_snapshot(snap, clock())), snap);

  PeerStoreSnapshot small = snap;
  // Three tokens with room for two: the oldest, t1, is dropped on loading and the newer two keep
  // their order.
  small.max_remembered_tokens = 2;
  const auto loaded = peer_store_from_snapshot(small, clock());
  EXPECT_EQ(std::vector(loaded->tokens.begin(), loaded->tokens.end()),
            std::vector(snap.tokens.begin() + 1, snap.tokens.end()));
}

TEST_F(PeerStoreTest, reply_is_capped_and_drawn_from_the_whole_store) {
  // An info hash without peers gives an empty reply, not an error.
  EXPECT_TRUE(peer_store_peers_for(*store_, near_).empty());

  PeerStoreSnapshot snap = peer_store_snapshot(*store_);
  std::vector<StoredPeer> list;
  std::set<SocketAddr> stored;
  for (std::uint16_t port = 1; port <= 200; ++port) {
    list.push_back({ps_test_addr("10.0.0.1", port), now_});
    stored.insert(list.back().addr);
  }
  snap.peers.emplace_back(near_, std::move(list));
  store_ = peer_store_from_snapshot(snap, clock());

  std::set<SocketAddr> seen;
  // One draw of 50 from 200 misses a given address with a chance of 3/4. Missing it 100 times has
  // a chance of about 3e-13, or about 6e-11 for all 200 addresses together.
  for (int i = 0; i < 100; ++i) {
    const auto reply = peer_store_peers_for(*store_, near_);
    const std::set<SocketAddr> distinct(reply.begin(), reply.end());
    ASSERT_EQ(reply.size(), kMaxPeersInReply);
    // A set as large as the reply means that no peer was drawn twice.
    ASSERT_EQ(distinct.size(), kMaxPeersInReply);
    // std::includes needs both ranges sorted, which the sets provide.
    ASSERT_TRUE(std::includes(stored.begin(), stored.end(), distinct.begin(), distinct.end()));
    seen.insert(distinct.begin(), distinct.end());
  }
  // A fixed choice would show the same 50 every time; 100 draws miss an address by chance with
  // odds far below one in a billion.
  EXPECT_EQ(seen, stored);
}

}  // namespace
}  // namespace vezadivo::dht
