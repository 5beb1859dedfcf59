// Peer table: status transitions and their checks, the torrent and session counts, the live outgoing
// addresses, steals, the statistics snapshot, bitfield helpers and the reconnect back-off.
#include "vezadivo/torrent_state/live/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vezadivo {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The address text may be IPv4 or IPv6. make_address throws on text it can't parse, so a mistyped
// address ends the test with an exception rather than giving a zero endpoint.
tcp::endpoint ep(const char* ip, std::uint16_t port = 6881) { return {make_address(ip), port}; }

// Fills the whole id with one repeated byte, so two ids differ exactly when their fill values
// differ. Tests use this to tell which connection last set a peer's id.
core::HashId20 peer_id(std::uint8_t fill) {
  core::HashId20 id;
  id.bytes.fill(fill);
  return id;
}

// The receiver half dies with the temporary pair at the end of the statement, so nothing can read
// what is sent here. Use it where a Live peer needs a sender but the test doesn't look at its
// commands.
PeerCommandSender detached_sender() { return core::unbounded_channel<PeerWriterCommand>().first; }

// Lets table-driven tests look up the count for a status held in a variable. NotNeeded leaves the
// switch and is answered by the last return, so the function has a value to return on every path.
std::uint32_t status_count(const PeerStateCounts& c, PeerStatusKind kind) {
  switch (kind) {
    case PeerStatusKind::Queued:
      return c.queued;
    case PeerStatusKind::Connecting:
      return c.connecting;
    case PeerStatusKind::Live:
      return c.live;
    case PeerStatusKind::Dead:
      return c.dead;
    case PeerStatusKind::NotNeeded:
      break;
  }
  return c.not_needed;
}

// {queued, connecting, live, dead, not_needed, seen}
using Counts = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
// The steals count is left out, so tests that care about it compare it on its own. The same
// function reads the table's counts and the session's, which makes the two directly comparable.
Counts counts_of(const PeerStateCounts& c) { return {c.queued, c.connecting, c.live, c.dead, c.not_needed, c.seen}; }

class PeerTableTest : public ::testing::Test {
 protected:
  // The address must be in the table: the result of get is dereferenced without a check.
  PeerStatusKind kind_of(const tcp::endpoint& addr) const {
    return *table.get(addr, [](const PeerEntry& e) { return e.status.kind(); });
  }

  // Discovered, connected out and handshaken: Live, reached by an outgoing connection.
  PeerCommandReceiver make_outgoing_live(const tcp::endpoint& addr) {
    // connects_made is raised by hand before the move to Live, in the same get_mut call, so that
    // the peer counts as reached by our own connection. The caller should keep the returned
    // receiver as long as it wants the peer's writer channel open. The other sender, ends->first,
    // is dropped on return, leaving the one kept in the peer's state.
    table.add_if_new(addr);
    auto ends = table.mark_peer_connecting(addr);
    EXPECT_TRUE(ends.has_value());
    table.get_mut(addr, [&](PeerEntry& e) {
      e.counters->connects_made.fetch_add(1);
      EXPECT_NE(table.mark_peer_live(e, peer_id(1)), nullptr);
    });
    return std::move(ends->second);
  }

  // A peer in the given status, reached through the usual transitions.
  void make_in_status(const tcp::endpoint& addr, PeerStatusKind kind) {
    // Unlike make_outgoing_live, this doesn't raise connects_made, and both returned channel ends
    // are dropped at once, so a Live peer made here has a sender without a reader. Connecting
    // needs no further step and falls to the default case. A failed ASSERT leaves this helper but
    // not the calling test.
    table.add_if_new(addr);
    if (kind == PeerStatusKind::Queued) return;
    ASSERT_TRUE(table.mark_peer_connecting(addr).has_value());
    table.get_mut(addr, [&](PeerEntry& e) {
      switch (kind) {
        case PeerStatusKind::Live:
          table.mark_peer_live(e, peer_id(1));
          break;
        case PeerStatusKind::Dead:
          table.set_peer_state(e, PeerStatus{PeerStatus::Dead{}});
          break;
        case PeerStatusKind::NotNeeded:
          table.set_peer_state(e, PeerStatus{PeerStatus::NotNeeded{}});
          break;
        default:
          break;
      }
    });
    ASSERT_EQ(kind_of(addr), kind);
  }

  // Torrent and session agree (one torrent per session here).
  void expect_counts(Counts expected) {
    // Holds only while the fixture's table is the one table on this session, as a second table
    // would add its own peers to the session's counts but not to this table's.
    EXPECT_EQ(counts_of(table.counters()), expected);
    EXPECT_EQ(counts_of(session->peers), expected);
  }

  // Must stay above table: members are built in declaration order, and the table is constructed
  // from this pointer.
  std::shared_ptr<SessionCounters> session = std::make_shared<SessionCounters>();
  PeerTable table{session};
};

TEST_F(PeerTableTest, AddingAnAddressTwiceMakesOneQueuedEntry) {
  const auto addr = ep("10.0.0.1");
  EXPECT_EQ(table.add_if_new(addr), addr);
  // A duplicate is reported as nullopt and changes no count: seen stays at 1 as well as queued.
  EXPECT_EQ(table.add_if_new(addr), std::nullopt);
  expect_counts({1, 0, 0, 0, 0, 1});
  table.get(addr, [&](const PeerEntry& e) {
    EXPECT_EQ(e.status.kind(), PeerStatusKind::Queued);
    EXPECT_EQ(e.outgoing_address, addr);
  });
  // Same address with another port, or an IPv6 one with another scope, is another peer.
  EXPECT_TRUE(table.add_if_new(ep("10.0.0.1", 6882)));
  EXPECT_TRUE(table.add_if_new(ep("fe80::1")));
  auto scoped = ep("fe80::1");
  auto v6 = scoped.address().to_v6();
  v6.scope_id(2);
  scoped.address(v6);
  EXPECT_TRUE(table.add_if_new(scoped));
  // Three entries were added to the first one: another port, fe80::1 without a scope and fe80::1
  // with scope 2. That gives 4 queued and 4 seen.
  expect_counts({4, 0, 0, 0, 0, 4});
}

// An incoming connection may take over a peer that has no connection in progress, Dead ones
// included. Connecting and Live peers refuse it and keep their status. The cases share one table,
// so counts build up from case to case.
TEST_F(PeerTableTest, IncomingConnectionRevivesOnlyInactivePeers) {
  struct Case {
    PeerStatusKind from;
    bool revived;
  };
  const Case cases[] = {{PeerStatusKind::Queued, true},
                        {PeerStatusKind::Dead, true},
                        {PeerStatusKind::NotNeeded, true},
                        {PeerStatusKind::Connecting, false},
                        {PeerStatusKind::Live, false}};
  std::uint8_t host = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(peer_status_text(c.from));
    const auto addr = ep(fmt::format("10.0.1.{}", host++).c_str());
    make_in_status(addr, c.from);
    // Counts are compared with their values just before the call, since earlier cases leave Live
    // peers behind. For the Dead case live goes from 1 to 2, and dead from 1 to 0.
    const std::uint32_t live_before = table.counters().live;
    const std::uint32_t from_before = status_count(table.counters(), c.from);
    auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();

    // Declared outside the lambda to carry the outcome out of get_mut, so that the checks below
    // can read the entry again through get.
    Result<void> result;
    table.get_mut(addr, [&](PeerEntry& e) { result = table.mark_incoming_peer_live(e, peer_id(9), std::move(tx)); });

    if (c.revived) {
      ASSERT_TRUE(result.has_value());
      table.get(addr, [](const PeerEntry& e) {
        ASSERT_NE(e.status.live(), nullptr);
        // A peer that connected to us starts out as interested. One we dialled starts as not
        // interested, as the handshake check in the next test shows.
        EXPECT_TRUE(e.status.live()->peer_interested);
        EXPECT_EQ(e.status.live()->peer_id, peer_id(9));
      });
      EXPECT_EQ(table.counters().live, live_before + 1);
      EXPECT_EQ(status_count(table.counters(), c.from), from_before - 1);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain_text(), "peer already active");
      EXPECT_EQ(kind_of(addr), c.from);
      EXPECT_EQ(table.counters().live, live_before);
      // The refused sender is dropped, so the new connection's writer sees its channel end.
      EXPECT_EQ(rx.try_receive().error(), core::ReceiveError::Closed);
    }
    EXPECT_EQ(counts_of(session->peers), counts_of(table.counters()));
  }
}

// Covers who may be dialled: Queued and NotNeeded peers may, the others are refused without a
// status change. A Dead peer has to pass through requeue_dead_peer first.
TEST_F(PeerTableTest, ConnectingHandsOutOneWriterChannel) {
  EXPECT_EQ(table.mark_peer_connecting(ep("10.0.0.99")).error().chain_text(), "peer not found in states");

  struct Case {
    PeerStatusKind from;
    bool allowed;
  };
  const Case cases[] = {{PeerStatusKind::Queued, true},
                        {PeerStatusKind::NotNeeded, true},
                        {PeerStatusKind::Connecting, false},
                        {PeerStatusKind::Live, false},
                        {PeerStatusKind::Dead, false}};
  std::uint8_t host = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(peer_status_text(c.from));
    const auto addr = ep(fmt::format("10.0.0.{}", host++).c_str());
    make_in_status(addr, c.from);
    const auto result = table.mark_peer_connecting(addr);
    if (c.allowed) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(kind_of(addr), PeerStatusKind::Connecting);
    } else {
      EXPECT_EQ(result.error().chain_text(), "invalid peer state");
      EXPECT_EQ(kind_of(addr), c.from);
    }
  }
  EXPECT_EQ(counts_of(session->peers), counts_of(table.counters()));

  // The handshake turns the kept sender into the Live state's; every sender reaches the one receiver.
  const auto addr = ep("10.0.0.50");
  table.add_if_new(addr);
  auto ends = table.mark_peer_connecting(addr);
  ASSERT_TRUE(ends.has_value());
  // This pointer is used just for the null check. The state itself is read again through get,
  // because a pointer taken out of the get_mut callback shouldn't be relied on afterwards.
  LivePeerState* live = nullptr;
  table.get_mut(addr, [&](PeerEntry& e) { live = table.mark_peer_live(e, peer_id(5)); });
  ASSERT_NE(live, nullptr);
  table.get(addr, [](const PeerEntry& e) {
    const LivePeerState* s = e.status.live();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->peer_id, peer_id(5));
    EXPECT_FALSE(s->peer_interested);
    EXPECT_EQ(s->bitfield.size(), 0u);
    EXPECT_TRUE(s->inflight_requests.empty());
    // First of two commands, sent through the sender stored in the Live state. The second goes
    // through ends->first, and both have to arrive at ends->second.
    EXPECT_TRUE(s->tx.send(PeerWriterCommand{PeerWriterCommand::ReadChunkRequest{}}).has_value());
  });
  EXPECT_TRUE(ends->first.send(PeerWriterCommand{PeerWriterCommand::Disconnect{}}).has_value());
  EXPECT_TRUE(ends->second.try_receive().has_value());
  EXPECT_TRUE(ends->second.try_receive().has_value());
}

// mark_peer_live completes a handshake for a Connecting peer. On one that is already Live it
// returns null and keeps the old id: peer_id(3) stays although peer_id(4) was offered.
TEST_F(PeerTableTest, HandshakeOnLiveIncomingPeerChangesNothing) {
  const auto addr = ep("10.0.0.7");
  table.entry(
      addr, [&](PeerTable::Map::Entry& slot) { slot.set(table.new_peer_entry(addr, peer_id(3), detached_sender())); });
  // An entry placed directly through its slot counts as live but not as seen, unlike one added
  // with add_if_new. Hence the last value is 0.
  expect_counts({0, 0, 1, 0, 0, 0});
  table.get_mut(addr, [&](PeerEntry& e) { EXPECT_EQ(table.mark_peer_live(e, peer_id(4)), nullptr); });
  table.get(addr, [](const PeerEntry& e) {
    ASSERT_NE(e.status.live(), nullptr);
    EXPECT_EQ(e.status.live()->peer_id, peer_id(3));
    EXPECT_TRUE(e.status.live()->peer_interested);
    EXPECT_EQ(e.outgoing_address, std::nullopt);
  });
  expect_counts({0, 0, 1, 0, 0, 0});
}

TEST_F(PeerTableTest, HaveIsPassedOnOnlyWhenItIsNews) {
  const auto with_bits = ep("10.0.0.1");
  const auto fresh = ep("10.0.0.2");
  const auto queued = ep("10.0.0.3");
  make_in_status(with_bits, PeerStatusKind::Live);
  make_in_status(fresh, PeerStatusKind::Live);
  make_in_status(queued, PeerStatusKind::Queued);
  BitVec bits(8);
  bits.set(1);
  EXPECT_TRUE(table.set_peer_bitfield(with_bits, bits));
  // A peer that isn't Live has no bitfield to store into, so the call reports false.
  EXPECT_FALSE(table.set_peer_bitfield(queued, bits));

  EXPECT_TRUE(table.should_pass_have(with_bits, 0));
  EXPECT_FALSE(table.should_pass_have(with_bits, 1));  // already has it
  // Index 8 is one past the eight bits and is refused, while index 0 on the zero-length bitfield
  // of the next peer is passed on. An empty bitfield is thus a case of its own, not just an index
  // out of range.
  EXPECT_FALSE(table.should_pass_have(with_bits, 8));  // past its bitfield
  EXPECT_TRUE(table.should_pass_have(fresh, 0));       // no Bitfield sent: has nothing
  EXPECT_FALSE(table.should_pass_have(queued, 0));
  EXPECT_FALSE(table.should_pass_have(ep("10.0.0.99"), 0));
}

TEST_F(PeerTableTest, LiveOutgoingAddressesFollowOutgoingLivePeers) {
  const auto addr = ep("10.0.0.1");
  // Takes the peer from Live to Queued and then to Dead. The address has to leave the outgoing
  // list as a result of these status changes alone, since nothing here removes it directly.
  auto die = [&] {
    table.get_mut(addr, [&](PeerEntry& e) {
      table.set_peer_state(e, PeerStatus{PeerStatus::Queued{}});
      table.set_peer_state(e, PeerStatus{PeerStatus::Dead{}});
    });
  };
  using Addrs = std::vector<tcp::endpoint>;

  auto rx = make_outgoing_live(addr);
  EXPECT_EQ(table.live_outgoing_addrs(), Addrs{addr});
  die();
  EXPECT_EQ(table.live_outgoing_addrs(), Addrs{});

  // Reconnected: Live a second time, listed once.
  ASSERT_TRUE(table.requeue_dead_peer(addr)->has_value());
  auto ends = table.mark_peer_connecting(addr);
  table.get_mut(addr, [&](PeerEntry& e) {
    e.counters->connects_made.fetch_add(1);
    table.mark_peer_live(e, peer_id(1));
  });
  EXPECT_EQ(table.live_outgoing_addrs(), Addrs{addr});
  // A new address to dial replaces the advertised one; nothing stale stays after the peer dies.
  const auto moved = ep("10.0.0.9");
  // The table key stays addr while the address to dial becomes moved. Listing has to use the
  // latter, and the later die() has to take out moved, not the key.
  table.get_mut(addr, [&](PeerEntry& e) { table.set_outgoing_address(e, moved); });
  EXPECT_EQ(table.live_outgoing_addrs(), Addrs{moved});
  die();
  EXPECT_EQ(table.live_outgoing_addrs(), Addrs{});

  // Incoming-only: no address to dial. A discovered peer never dialled: not reached by us.
  const auto incoming = ep("10.0.0.2");
  table.entry(incoming, [&](PeerTable::Map::Entry& slot) {
    slot.set(table.new_peer_entry(incoming, peer_id(2), detached_sender()));
  });
  const auto undialled = ep("10.0.0.3");
  table.add_if_new(undialled);
  // This peer has an outgoing address from its discovery, but connects_made was not raised, so
  // being Live with a known address isn't enough to be listed.
  table.get_mut(undialled,
                [&](PeerEntry& e) { ASSERT_TRUE(table.mark_incoming_peer_live(e, peer_id(3), detached_sender())); });
  EXPECT_EQ(table.live_outgoing_addrs(), Addrs{});
  EXPECT_TRUE(table.remove_peer(incoming));
  EXPECT_EQ(table.live_outgoing_addrs(), Addrs{});
}

// Two tables share one session, which shows that a destroyed table subtracts its own peers and
// leaves the other table's alone. The inner block sets the moment of destruction.
TEST(PeerTableDrop, ReleasingATableTakesItsPeersOffTheSessionCounts) {
  auto session = std::make_shared<SessionCounters>();
  PeerTable other(session);
  other.add_if_new(ep("10.1.0.1"));

  {
    PeerTable table(session);
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      const auto addr = ep(ip);
      table.add_if_new(addr);
      ASSERT_TRUE(table.mark_peer_connecting(addr).has_value());
      table.get_mut(addr, [&](PeerEntry& e) {
        e.counters->connects_made.fetch_add(1);
        table.mark_peer_live(e, peer_id(1));
      });
    }
    table.add_if_new(ep("10.0.0.4"));
    table.add_if_new(ep("10.0.0.5"));
    EXPECT_EQ(session->peers.live, 3u);
    // Two queued peers from this table and one from the other. Once the block ends, 3 - 2 = 1
    // remains.
    EXPECT_EQ(session->peers.queued, 3u);
  }
  EXPECT_EQ(session->peers.live, 0u);
  EXPECT_EQ(session->peers.queued, 1u);
  EXPECT_EQ(session->peers.connecting, 0u);
  EXPECT_EQ(session->peers.seen, 6u);  // seen only grows
  EXPECT_EQ(other.counters().queued, 1u);
}

TEST_F(PeerTableTest, RemovePeerTakesItsStatusOffTheCounts) {
  make_in_status(ep("10.0.0.1"), PeerStatusKind::Dead);
  make_in_status(ep("10.0.0.2"), PeerStatusKind::Queued);
  EXPECT_TRUE(table.remove_peer(ep("10.0.0.1")));
  // The second removal finds nothing and must not subtract again, as an unsigned count at 0 would
  // wrap round to a huge value.
  EXPECT_FALSE(table.remove_peer(ep("10.0.0.1")));
  expect_counts({1, 0, 0, 0, 0, 2});
}

// Three outcomes are told apart: nullopt for an unknown address, an inner error for a peer that
// isn't Dead, and an inner success that puts the peer back to Queued. The entry is reused, so seen
// remains 1.
TEST_F(PeerTableTest, RequeueDeadPeer) {
  EXPECT_EQ(table.requeue_dead_peer(ep("10.0.0.99")), std::nullopt);

  const auto dead = ep("10.0.0.1");
  make_in_status(dead, PeerStatusKind::Dead);
  ASSERT_TRUE(table.requeue_dead_peer(dead)->has_value());
  EXPECT_EQ(kind_of(dead), PeerStatusKind::Queued);
  expect_counts({1, 0, 0, 0, 0, 1});

  struct Case {
    PeerStatusKind kind;
    const char* text;
  };
  const Case cases[] = {{PeerStatusKind::Queued, "peer is in unexpected state: queued. Expected dead"},
                        {PeerStatusKind::Connecting, "peer is in unexpected state: connecting. Expected dead"},
                        {PeerStatusKind::Live, "peer is in unexpected state: live. Expected dead"},
                        {PeerStatusKind::NotNeeded, "peer is in unexpected state: not needed. Expected dead"}};
  std::uint8_t host = 10;
  for (const auto& c : cases) {
    const auto addr = ep(fmt::format("10.0.0.{}", host++).c_str());
    make_in_status(addr, c.kind);
    auto result = table.requeue_dead_peer(addr);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().chain_text(), c.text);
    EXPECT_EQ(kind_of(addr), c.kind);
  }
}

// A received chunk is accepted once and only if it was requested. Unknown and not Live peers give
// an empty outer optional, while a Live peer that sends something unrequested gives an inner
// error.
TEST_F(PeerTableTest, TakeInflightRequest) {
  const core::ChunkInfo asked{.piece_index = 1, .chunk_index = 0, .absolute_index = 2, .size = 7232, .offset = 0};
  const auto addr = ep("10.0.0.1");
  make_in_status(addr, PeerStatusKind::Live);
  table.get_mut(addr, [&](PeerEntry& e) { e.status.live()->inflight_requests.insert(asked); });

  EXPECT_FALSE(table.take_inflight_request(ep("10.0.0.99"), asked).has_value());
  make_in_status(ep("10.0.0.2"), PeerStatusKind::Queued);
  EXPECT_FALSE(table.take_inflight_request(ep("10.0.0.2"), asked).has_value());

  core::ChunkInfo other = asked;
  other.chunk_index = 1;
  other.absolute_index = 3;
  other.offset = 16384;
  // The refused chunk must leave the set of requests as it was. The message still lists the
  // requested chunk, and taking that one below succeeds.
  auto unasked = table.take_inflight_request(addr, other);
  ASSERT_TRUE(unasked && !unasked->has_value());
  EXPECT_EQ(unasked->error().chain_text(),
            "peer sent us a piece we did not ask. Requested pieces: {ChunkInfo { piece_index: 1, chunk_index: 0, "
            "absolute_index: 2, size: 7232, offset: 0 }}. Got: ChunkInfo { piece_index: 1, chunk_index: 1, "
            "absolute_index: 3, size: 7232, offset: 16384 }");

  auto taken = table.take_inflight_request(addr, asked);
  ASSERT_TRUE(taken && taken->has_value());
  // The successful take erased the request, so the same chunk is now unrequested and the message
  // shows an empty set.
  auto again = table.take_inflight_request(addr, asked);
  ASSERT_TRUE(again && !again->has_value());
  EXPECT_EQ(again->error().chain_text(),
            "peer sent us a piece we did not ask. Requested pieces: {}. Got: ChunkInfo { piece_index: 1, "
            "chunk_index: 0, absolute_index: 2, size: 7232, offset: 0 }");
}

TEST_F(PeerTableTest, RecordStealCountsAndCancelsTheVictimsRequestsOfThePiece) {
  const auto victim = ep("10.0.0.1");
  const auto stealer = ep("10.0.0.2");
  auto victim_rx = make_outgoing_live(victim);
  make_in_status(stealer, PeerStatusKind::Live);
  // Uses four chunks to a piece: chunk(3, 2) has absolute index 3 * 4 + 2 = 14 and offset 2 *
  // 16384 = 32768.
  auto chunk = [](std::uint32_t piece, std::uint32_t index) {
    return core::ChunkInfo{.piece_index = piece,
                           .chunk_index = index,
                           .absolute_index = piece * 4 + index,
                           .size = 16384,
                           .offset = index * 16384};
  };
  table.get_mut(victim, [&](PeerEntry& e) {
    // Two requests belong to piece 3, which is about to be stolen, and one to piece 4, which must
    // not be cancelled.
    e.status.live()->inflight_requests = {chunk(3, 0), chunk(3, 2), chunk(4, 0)};
  });

  table.record_steal(victim, stealer, 3);

  // Takes a pointer to a counter member, so one helper reads any of the activity counters. The
  // address must be in the table.
  auto counter = [&](const tcp::endpoint& addr, auto field) {
    return *table.get(addr, [&](const PeerEntry& e) { return ((*e.counters).*field).load(); });
  };
  EXPECT_EQ(counter(victim, &PeerActivityCounters::pieces_lost), 1u);
  EXPECT_EQ(counter(victim, &PeerActivityCounters::pieces_taken), 0u);
  EXPECT_EQ(counter(stealer, &PeerActivityCounters::pieces_taken), 1u);
  EXPECT_EQ(counter(stealer, &PeerActivityCounters::pieces_lost), 0u);
  EXPECT_EQ(table.counters().steals, 1u);
  EXPECT_EQ(session->peers.steals, 1u);

  // A set makes the check independent of the order in which the cancels are sent. The loop drains
  // the channel until try_receive has nothing more, and a command of another kind fails the test.
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cancels;
  while (auto command = victim_rx.try_receive()) {
    const auto* message = std::get_if<PeerWriterCommand::Message>(&command->value);
    ASSERT_NE(message, nullptr);
    const auto* cancel = std::get_if<peer_protocol::Cancel>(&message->message.value);
    ASSERT_NE(cancel, nullptr);
    cancels.emplace(cancel->request.index, cancel->request.begin, cancel->request.length);
  }
  EXPECT_EQ(cancels,
            (std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>{{3, 0, 16384}, {3, 32768, 16384}}));
  // Cancelling doesn't erase the requests. A chunk that was already on its way can still be
  // matched by take_inflight_request when it arrives.
  EXPECT_EQ(*table.get(victim, [](const PeerEntry& e) { return e.status.live()->inflight_requests.size(); }), 3u);

  // Unknown peers and a closed writer channel: only the counts move.
  victim_rx.close();
  // The table-wide count moves even if one side is unknown. The victim's losses go from 1 to 2
  // here, the stealer's gains from 1 to 2 in the next call, and steals reaches 3.
  table.record_steal(victim, ep("10.0.0.99"), 3);
  table.record_steal(ep("10.0.0.98"), stealer, 4);
  EXPECT_EQ(counter(victim, &PeerActivityCounters::pieces_lost), 2u);
  EXPECT_EQ(counter(stealer, &PeerActivityCounters::pieces_taken), 2u);
  EXPECT_EQ(table.counters().steals, 3u);
  EXPECT_EQ(session->peers.steals, 3u);
}

TEST_F(PeerTableTest, SnapshotOfPeers) {
  EXPECT_TRUE(table.snapshot_peers(true).empty());
  EXPECT_TRUE(table.snapshot_peers(false).empty());
  const auto live = ep("10.0.0.1");
  const auto queued = ep("2001:db8::1");
  make_in_status(live, PeerStatusKind::Live);
  make_in_status(queued, PeerStatusKind::Queued);
  table.get(live, [](const PeerEntry& e) {
    // The entry is const but its counters are reached through a pointer, so they can be changed.
    // Each gets a different value, which makes two swapped fields in the snapshot show up.
    auto& c = *e.counters;
    c.received_bytes = 1;
    c.connect_time_ms = 2;
    c.verified_bytes = 99;
    c.piece_time_ms = 3;
    c.accepted_connections = 4;
    c.connect_attempts = 5;
    c.connects_made = 6;
    c.failed_connections = 7;
    c.received_chunks = 8;
    c.verified_pieces = 9;
    c.pieces_lost = 10;
    c.pieces_taken = 11;
  });

  const auto live_only = table.snapshot_peers(true);
  ASSERT_EQ(live_only.size(), 1u);
  // Keys are the endpoint text with its port. The reference points into live_only, so that map has
  // to outlive it, and at() would throw on a missing key.
  const PeerSnapshot& r = live_only.at("10.0.0.1:6881");
  EXPECT_EQ(r.state_name, "live");
  EXPECT_EQ(std::tie(r.chunk_bytes_received, r.connect_time_ms, r.verified_piece_bytes, r.verified_piece_time_ms),
            std::make_tuple(1ULL, 2ULL, 99ULL, 3ULL));
  // Names differ between the two sides: pieces_lost (10) comes out as pieces_stolen_from, and
  // pieces_taken (11) as pieces_stolen_by.
  EXPECT_EQ(std::tie(r.incoming_connects, r.outgoing_connect_attempts, r.outgoing_connects, r.connection_errors,
                     r.chunks_received, r.pieces_verified, r.pieces_stolen_from, r.pieces_stolen_by),
            std::make_tuple(4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u));

  const auto all = table.snapshot_peers(false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("[2001:db8::1]:6881").state_name, "queued");
  EXPECT_EQ(all.at("[2001:db8::1]:6881").chunk_bytes_received, 0u);

  // A map already returned does not follow the table.
  make_in_status(ep("10.0.0.2"), PeerStatusKind::NotNeeded);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(table.snapshot_peers(false).at("10.0.0.2:6881").state_name, "not needed");
}

TEST(PeerText, EndpointsAndStatuses) {
  auto scoped = ep("fe80::1", 51413);
  auto v6 = scoped.address().to_v6();
  v6.scope_id(3);
  scoped.address(v6);
  EXPECT_EQ(endpoint_text(ep("10.0.0.1")), "10.0.0.1:6881");
  EXPECT_EQ(endpoint_text(ep("2001:db8::1")), "[2001:db8::1]:6881");
  // The scope goes inside the brackets, after the address. The next case shows that an IPv4-mapped
  // address keeps its IPv6 form instead of being shortened to IPv4.
  EXPECT_EQ(endpoint_text(scoped), "[fe80::1%3]:51413");
  EXPECT_EQ(endpoint_text(ep("::ffff:10.0.0.1", 80)), "[::ffff:10.0.0.1]:80");

  EXPECT_EQ(PeerStatus{PeerStatus::Queued{}}.debug_text(), "Queued");
  EXPECT_EQ(PeerStatus{PeerStatus::Dead{}}.debug_text(), "Dead");
  EXPECT_EQ(PeerStatus{PeerStatus::NotNeeded{}}.text(), "not needed");
  PeerStatus live{live_peer_state_new(peer_id(0xab), detached_sender(), false)};
  // The debug text gives just the length of the bitfield, so clear bits don't matter here.
  live.live()->bitfield = BitVec(16);
  EXPECT_EQ(live.debug_text(),
            "Live(LivePeerState { peer_id: abababababababababababababababababababab, peer_interested: false, "
            "bitfield: 16 bits, inflight_requests: 0, .. })");
}

TEST(PeerBitfield, HasAllAndEmpty) {
  auto bits = [](std::size_t size, std::initializer_list<std::size_t> clear) {
    BitVec v(size);
    v.set_range(0, size, true);
    for (const auto i : clear) v.set(i, false);
    return v;
  };
  struct Case {
    BitVec bitfield;
    bool full;
  };
  // Checked against 7 pieces. Six set bits are too few, and with eight bits only the first seven
  // count: bit 7 may be clear, bit 6 may not.
  const Case cases[] = {
      {BitVec(0), false},    {bits(6, {}), false},
      {bits(7, {}), true},   {bits(8, {7}), true},  // a spare trailing bit does not matter
      {bits(8, {6}), false}, {bits(8, {0}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitfield_has_all(c.bitfield, 7), c.full) << c.bitfield.size() << " bits";
  }

  for (const auto& [pieces, bit_len] : {std::pair{1u, 8u}, {8u, 8u}, {9u, 16u}}) {
    // A piece length of 1000 turns the total into exactly the wanted number of pieces. The size is
    // rounded up to whole bytes: 9 pieces need 16 bits.
    const BitVec empty = empty_peer_bitfield(*core::torrent_lengths_new(pieces * 1000ULL, 1000));
    EXPECT_EQ(empty.size(), bit_len) << pieces;
    EXPECT_EQ(empty.count_ones(), 0u);
  }
}

TEST(PeerBackoff, DelaysGrowThenTheBackoffIsExhausted) {
  core::ManualClock clock;
  ReconnectBackoff backoff = reconnect_backoff_new();

  struct Range {
    std::int64_t low_s, high_s;
  };
  // The interval starts at 10 s and grows sixfold up to 3600 s: 10, 60, 360, 2160, 3600, 3600.
  // Each delay lies within half the interval either way, so 10 gives 5 to 15 and 3600 gives 1800
  // to 5400.
  const Range ranges[] = {{5, 15}, {30, 90}, {180, 540}, {1080, 3240}, {1800, 5400}, {1800, 5400}};
  core::Duration waited{};
  for (const auto& r : ranges) {
    const auto delay = core::backoff_next(backoff);
    ASSERT_TRUE(delay.has_value());
    EXPECT_GE(*delay, seconds(r.low_s));
    EXPECT_LE(*delay, seconds(r.high_s) + nanoseconds(1));
    clock.advance(*delay);
    waited += *delay;
  }

  // Keep failing until the next wait would end past a day after the start.
  std::optional<core::Duration> delay;
  while ((delay = core::backoff_next(backoff))) {
    clock.advance(*delay);
    waited += *delay;
  }
  EXPECT_LE(waited, seconds(86400));
  // The refused delay was at most about 5400 s and would have passed 86400 s, so the time already
  // waited must exceed 86400 - 5400 = 81000 s.
  EXPECT_GT(waited, seconds(86400 - 5400));

  core::backoff_reset(backoff);
  delay = core::backoff_next(backoff);
  ASSERT_TRUE(delay.has_value());
  EXPECT_GE(*delay, seconds(5));
  EXPECT_LE(*delay, seconds(15) + nanoseconds(1));
}

TEST(PeerBackoff, IntervalGrowthAndRefusals) {
  core::ManualClock clock;
  struct Case {
    core::Duration current;
    core::Duration advanced;  // since the start
    bool delay;
    core::Duration next_interval;
  };
  const Case cases[] = {
      {seconds(599), {}, true, seconds(3594)},
      {seconds(600), {}, true, seconds(3600)},  // reaching max / multiplier jumps to the maximum
      {seconds(3600), {}, true, seconds(3600)},
      // The delay would end past the day: refused, but the interval has grown.
      {seconds(10), seconds(86400 - 1), false, seconds(60)},
      // Already past the day: refused, nothing changes.
      {seconds(10), seconds(86400) + nanoseconds(1), false, seconds(10)},
  };
  for (const auto& c : cases) {
    // Created before the clock moves, so its start is the current time. The clock is shared and
    // keeps advancing, yet each case measures its own elapsed time.
    ReconnectBackoff backoff = reconnect_backoff_new();
    backoff.current_interval = c.current;
    clock.advance(c.advanced);
    EXPECT_EQ(core::backoff_next(backoff).has_value(), c.delay) << c.current.count();
    EXPECT_EQ(backoff.current_interval, c.next_interval) << c.current.count();
  }

  ReconnectBackoff backoff = reconnect_backoff_new();
  clock.advance(seconds(86400) + nanoseconds(1));
  EXPECT_EQ(core::backoff_next(backoff), std::nullopt);
  // A reset has to renew the start time too. With the old start the day would still be over and
  // the next delay refused.
  core::backoff_reset(backoff);
  EXPECT_TRUE(core::backoff_next(backoff).has_value());
}

TEST(PeerBackoff, TableResetStartsOver) {
  core::ManualClock clock;
  auto session = std::make_shared<SessionCounters>();
  PeerTable table(session);
  const auto addr = ep("10.0.0.1");
  table.add_if_new(addr);
  table.reset_peer_backoff(ep("10.0.0.99"));  // unknown: nothing
  std::optional<core::Duration> delay;
  table.get_mut(addr, [&](PeerEntry& e) {
    // Three calls take the interval from 10 to 60, 360 and then 2160 s. Together with the clock
    // moved past a day, both the interval and the start time need resetting.
    for (int i = 0; i < 3; ++i) (void)core::backoff_next(e.backoff);
  });
  clock.advance(seconds(86400) + nanoseconds(1));
  table.reset_peer_backoff(addr);
  table.get_mut(addr, [&](PeerEntry& e) {
    EXPECT_EQ(e.backoff.current_interval, seconds(10));
    delay = core::backoff_next(e.backoff);
  });
  ASSERT_TRUE(delay.has_value());
  EXPECT_GE(*delay, seconds(5));
  EXPECT_LE(*delay, seconds(15) + nanoseconds(1));
}

// Workers compete for the same 64 peers while a reader walks the table. Each peer that is won ends
// Queued again, so the final counts are known whatever the interleaving.
TEST(PeerTableThreads, CountsStayConsistentUnderConcurrentTransitions) {
  auto session = std::make_shared<SessionCounters>();
  constexpr int kThreads = 4;
  constexpr int kPeers = 64;
  constexpr int kRounds = 20;
  {
    PeerTable table(session);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop.load()) {
        (void)table.snapshot_peers(true);
        (void)table.live_outgoing_addrs();
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          for (int p = 0; p < kPeers; ++p) {
            const tcp::endpoint addr(boost::asio::ip::address_v4(0x0a000000u + p), 6881);
            table.add_if_new(addr);
            // Whoever wins the Queued peer takes it round the full cycle and back to Queued.
            if (!table.mark_peer_connecting(addr)) continue;
            table.get_mut(addr, [&](PeerEntry& e) {
              e.counters->connects_made.fetch_add(1);
              table.mark_peer_live(e, peer_id(static_cast<std::uint8_t>(t)));
            });
            // Victim and stealer are the same entry, so record_steal has to cope with meeting one
            // peer in both roles.
            table.record_steal(addr, addr, 0);
            // Both changes belong in one get_mut call. If they were split, another worker could
            // claim the peer while it is briefly Queued, and the requeue below would then not find
            // it Dead.
            table.get_mut(addr, [&](PeerEntry& e) {
              table.set_peer_state(e, PeerStatus{PeerStatus::Queued{}});
              table.set_peer_state(e, PeerStatus{PeerStatus::Dead{}});
            });
            EXPECT_TRUE(table.requeue_dead_peer(addr)->has_value());
          }
        }
      });
    }
    // The reader runs until stop is set, so the workers are joined first to keep it busy during
    // all their transitions. It must be joined before the table goes out of scope.
    for (auto& w : workers) w.join();
    stop = true;
    reader.join();

    EXPECT_EQ(counts_of(table.counters()), Counts(kPeers, 0, 0, 0, 0, kPeers));
    EXPECT_EQ(counts_of(session->peers), Counts(kPeers, 0, 0, 0, 0, kPeers));
    EXPECT_TRUE(table.live_outgoing_addrs().empty());
    EXPECT_EQ(table.counters().steals, session->peers.steals.load());
  }
  // The table is gone and has taken its 64 queued peers off the session, while seen keeps its
  // total.
  EXPECT_EQ(counts_of(session->peers), Counts(0, 0, 0, 0, 0, kPeers));
}

}  // namespace
}  // namespace vezadivo
