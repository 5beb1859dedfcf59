// The live torrent: construction and pause, peer admission and connecting, peer death and
// reconnection, the connection callbacks and the upload scheduler.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "live_test_support.hpp"
#include "net_test_support.hpp"
#include "scripted_peer.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using namespace live_test;
using core::Level;
using vezadivo::testing::PeerListener;
using vezadivo::testing::ScriptedPeer;

// Four chunks to a piece fixes the chunk numbering the tests use: piece 3 owns chunk bits 12 to 15
// and piece 7 owns 28 to 31, so changing the factor breaks the literal ranges further down.
constexpr std::uint64_t kPieceLength = 4 * core::kChunkSize;
// Chosen so that the last piece is short. With 16 KiB chunks a piece is 65536 bytes, so 599824
// bytes make nine full pieces, 589824 bytes, and a tenth of 10000 bytes.
constexpr std::uint64_t kTotalLength = 599824;

// Builds the handler directly, without a connection task, so that a test can call its callbacks or
// its death handling itself. The receiving end of the writer channel dies when this returns, so a
// command sent through this handler reaches nobody.
std::shared_ptr<LivePeerHandler> handler_for(const std::shared_ptr<LiveTorrent>& live, const tcp::endpoint& addr,
                                             bool incoming) {
  auto counters = counters_of(*live, addr);
  // The handler normally shares the counters of the table entry. An address with no entry has
  // none, and the death test's "no entry" case still needs a handler, so it gets fresh ones.
  if (!counters) counters = std::make_shared<PeerActivityCounters>();
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  return std::make_shared<LivePeerHandler>(addr, live, std::move(counters), std::move(tx), incoming);
}

// An incoming connection as the listener hands it over, keyed by `addr`, and the remote end.
struct Incoming {
  AcceptedPeerConnection connection;
  ScriptedPeer peer;
};

// Makes a real loopback connection but labels it with the address the test asks for, which need
// not match the socket's own remote address. That lets a test pick which known peer seems to be
// calling. The handshake is filled in by hand, as if already read from the socket. Returns nothing
// if the remote end could not connect.
std::optional<Incoming> incoming_from(LiveRig& rig, const tcp::endpoint& addr) {
  tcp::acceptor acceptor(rig.runtime->executor(), ep("127.0.0.1", 0));
  // Connecting before accepting on the same thread does not deadlock: the acceptor is already
  // listening, so the kernel completes the connection and keeps it in the backlog until the
  // blocking accept below picks it up.
  auto peer = ScriptedPeer::connect_to(acceptor.local_endpoint());
  if (!peer) return std::nullopt;
  auto stream = std::make_shared<tcp::socket>(rig.runtime->executor());
  acceptor.accept(*stream);
  peer_protocol::Handshake handshake;
  handshake.info_hash = rig.common->info_hash.bytes;
  handshake.peer_id = peer_id_of(0x33).bytes;
  return Incoming{AcceptedPeerConnection{addr, std::move(stream), handshake, MessageReadBuffer{}}, std::move(*peer)};
}

// Takes one command off the channel whatever its kind, so a command that is not a read request is
// consumed and lost. An empty result may mean an empty channel, a closed one or another kind of
// command.
std::optional<core::ChunkInfo> next_read_request(const PeerCommandReceiver& rx) {
  auto command = rx.try_receive();
  if (!command) return std::nullopt;
  const auto* read = std::get_if<PeerWriterCommand::ReadChunkRequest>(&command->value);
  if (!read) return std::nullopt;
  return read->chunk;
}

// ---- construction and pause ----

TEST(LiveTorrentNew, fails_when_the_session_is_gone_releasing_the_paused_torrent_and_starting_nothing) {
  LiveRig rig;
  auto paused = rig.paused();
  auto [fatal_tx, fatal_rx] = core::oneshot<Error>();
  // Dropping the session after the paused torrent was made but before the start is what makes the
  // start fail; the paused torrent itself is in order.
  rig.session.reset();

  auto live = live_torrent_new(std::move(paused), std::move(fatal_tx), rig.root.child_token());
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().chain_text(), "session is dead, cannot start torrent");
  auto fatal = fatal_rx.try_receive();
  ASSERT_FALSE(fatal);
  // Closed rather than Empty shows that the failed start destroyed the sender it was given, so
  // whoever waits for a fatal error is not left waiting for ever.
  EXPECT_EQ(fatal.error(), core::ReceiveError::Closed);
  // Nothing holds the torrent's parts, so no task was spawned that could start later.
  EXPECT_EQ(rig.common.use_count(), 1);
  EXPECT_EQ(rig.metadata.use_count(), 1);
  EXPECT_FALSE(rig.logged(Level::Trace, kSpawnTarget, "started"));
}

TEST(LiveTorrentNew, starts_its_three_tasks_with_the_had_bytes_and_the_files_in_path_order) {
  LiveRig rig;
  auto live = rig.start();
  ASSERT_TRUE(live);
  // The rig's torrent starts with exactly one piece had, which the later tests rely on being piece
  // 2. Needed bytes are therefore the total less one full piece.
  EXPECT_EQ(live->had_bytes.load(), kPieceLength);
  auto stats = live_stats_snapshot(*live);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->have_bytes, kPieceLength);
  EXPECT_EQ(stats->needed_bytes, kTotalLength - kPieceLength);
  EXPECT_EQ(stats->selected_bytes, kTotalLength);
  {
    // The running tasks share this state, so even a reading test takes the lock. The indices say
    // that file 3 is "a/a" and file 0 is "b/x". Comparing the paths as plain strings would put
    // "a-b" first, because '-' sorts before '/', and give {1, 3, 2, 0}.
    std::shared_lock lock(live->locked_mutex);
    // "a/a", "a/b", "a-b", "b/x": compared as whole components, "a" sorts before "a-b".
    EXPECT_EQ(live->locked.file_order, (std::vector<std::size_t>{3, 2, 1, 0}));
    EXPECT_TRUE(live->locked.fatal_errors_tx.has_value());
  }
  // The tasks run on other threads, so their start events may come after the start call has
  // returned; hence the wait instead of a direct look at the log.
  for (const char* task : {"speed_estimator_updater", "peer_adder", "upload_scheduler"}) {
    EXPECT_TRUE(rig.wait_logged(Level::Trace, kSpawnTarget, "started", task)) << task;
  }
}

// Pausing moves the chunk tracker out of the live torrent into the paused one. The test sets up
// three in-flight entries, two real and one stale, and then checks both sides of that move: what
// the paused torrent got and how the emptied live torrent answers.
TEST(PauseLiveTorrent, hands_reserved_pieces_back_as_needed_keeps_had_ones_and_refuses_a_second_pause) {
  LiveRig rig;
  auto live = rig.start();
  ASSERT_TRUE(live);
  const auto& lengths = rig.metadata->lengths;
  const auto holder = ep("127.0.0.2", 6881);
  {
    std::unique_lock lock(live->locked_mutex);
    auto& chunks = *live->locked.chunks;
    // A download in progress is two facts that belong together: the piece is reserved in the
    // tracker, so it no longer counts as needed, and the in-flight map names the peer that holds
    // it.
    for (const std::uint32_t piece : {3u, 5u}) {
      chunks.reserve_needed_piece(*lengths.validate_piece_index(piece));
      live->locked.pieces_in_flight.emplace(piece, InflightPiece{holder, core::EngineClock::now()});
    }
    // Offset one chunk into piece 3 is its second chunk, bit 3 * 4 + 1 = 13. It gives the check on
    // bits 12 to 15 below something to find if the pause did not clear a half-fetched piece.
    ASSERT_TRUE(chunks.mark_chunk_received(3, core::kChunkSize, core::kChunkSize));
    // Piece 2 is had; a stale reservation must not make it needed again.
    live->locked.pieces_in_flight.emplace(2, InflightPiece{holder, core::EngineClock::now()});
  }

  auto paused = pause_live_torrent(*live);
  ASSERT_TRUE(paused) << paused.error().chain_text();
  EXPECT_TRUE(live->cancellation_token.is_cancelled());
  const ChunkProgress& chunks = paused->chunks;
  EXPECT_TRUE(chunks.needed_pieces().get(3));
  EXPECT_TRUE(chunks.needed_pieces().get(5));
  EXPECT_FALSE(chunks.chunk_bf().any_in_range(12, 16)) << "piece 3's chunks are fetched again";
  EXPECT_TRUE(chunks.is_have(*lengths.validate_piece_index(2)));
  EXPECT_FALSE(chunks.needed_pieces().get(2));
  EXPECT_EQ(chunks.have_bytes(), kPieceLength);
  EXPECT_TRUE(paused->storage);
  EXPECT_EQ(paused->common, rig.common);
  EXPECT_EQ(paused->metadata, rig.metadata);
  EXPECT_EQ(paused->streams, live->streams);
  // A pause is not a failure, so no error is delivered; the sender is merely dropped and the
  // receiver sees the channel closed.
  auto fatal = rig.fatal_errors->try_receive();
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error(), core::ReceiveError::Closed);

  // The first pause left no tracker behind. A second one and a statistics snapshot must report
  // that as an error, while the finished check, which has no error to return, answers false.
  auto again = pause_live_torrent(*live);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain_text(), "bug: pausing already paused torrent");
  auto stats = live_stats_snapshot(*live);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().chain_text(), "chunk tracker empty, torrent was paused");
  EXPECT_FALSE(is_finished(*live));
  for (const char* task : {"speed_estimator_updater", "peer_adder", "upload_scheduler"}) {
    EXPECT_TRUE(rig.wait_logged(Level::Debug, kSpawnTarget, "task cancelled", task)) << task;
  }
}

TEST(LiveTorrentDrop, releasing_the_last_reference_takes_its_peers_off_the_session_counts) {
  LiveRig rig;
  auto& session = rig.session->session_counters().peers;
  // Starting from ten instead of zero tells subtracting this torrent's own peers apart from
  // resetting the shared counts. The path is 10 + 3 = 13 live and 10 + 2 = 12 queued, then back to
  // 10 and 10.
  session.live = 10;  // another torrent's peers
  session.queued = 10;
  auto live = rig.start();
  ASSERT_TRUE(live);
  for (unsigned short i = 0; i < 3; ++i) put_peer(*live, ep("127.0.0.2", 7000 + i), status_value(PeerStatusKind::Live));
  for (unsigned short i = 0; i < 2; ++i) put_peer(*live, ep("127.0.0.3", 7000 + i), status_value(PeerStatusKind::Queued));
  EXPECT_EQ(session.live.load(), 13u);
  EXPECT_EQ(session.queued.load(), 12u);

  // Pausing ends the tasks, which hold references to the torrent. The returned paused torrent is
  // discarded at once: kept in a variable, its share of the common data would stop the use count
  // below from falling to 1.
  ASSERT_TRUE(pause_live_torrent(*live));
  const std::weak_ptr<LiveTorrent> weak = live;
  live.reset();
  ASSERT_TRUE(wait_for([&] { return weak.expired(); })) << "a task still holds the torrent";
  // The last holder may still be inside the destructor; its first member, the common data, goes last.
  ASSERT_TRUE(wait_for([&] { return rig.common.use_count() == 1; })) << "the torrent is not destroyed";
  EXPECT_EQ(session.live.load(), 10u);
  EXPECT_EQ(session.queued.load(), 10u);
}

// ---- admission ----

TEST(AddPeerIfNew, queues_and_counts_an_address_once_whatever_state_it_is_known_in) {
  LiveRig rig;
  // With the bare torrent the test itself owns the receiving end of the peer queue. No adder
  // empties it, so the test can see exactly what was queued.
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const PeerStateCounts& torrent = live.peer_table.counters();
  const PeerStateCounts& session = rig.session->session_counters().peers;

  // The same address from a tracker, the DHT and two peers.
  const auto addr = ep("127.0.0.2", 6881);
  std::vector<bool> answers;
  for (int i = 0; i < 4; ++i) {
    auto added = add_peer_if_new(live, addr);
    ASSERT_TRUE(added);
    answers.push_back(*added);
  }
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false, false}));
  auto queued = bare.peers.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, addr);
  // Torrent and session keep separate counts of the same peer, and both must move by one for the
  // four calls.
  for (const PeerStateCounts* counts : {&torrent, &session}) {
    EXPECT_EQ(counts->queued.load(), 1u);
    EXPECT_EQ(counts->seen.load(), 1u);
  }

  unsigned short port = 7000;
  for (const auto kind : {PeerStatusKind::Connecting, PeerStatusKind::Live, PeerStatusKind::Dead,
                          PeerStatusKind::NotNeeded}) {
    const auto known = ep("127.0.0.3", port++);
    put_peer(live, known, status_value(kind));
    // Taken after the entry was put in, so that the comparison covers the add call alone.
    const auto seen = session.seen.load();
    auto added = add_peer_if_new(live, known);
    ASSERT_TRUE(added);
    EXPECT_FALSE(*added) << peer_status_text(kind);
    EXPECT_EQ(status_of(live, known), kind);
    EXPECT_EQ(session.seen.load(), seen);
  }
  // Empty and not Closed: the channel still works, and none of the four known addresses was sent
  // through it.
  EXPECT_EQ(bare.peers.try_receive().error(), core::ReceiveError::Empty);
}

TEST(AddPeerIfNew, fails_with_channel_closed_once_the_queue_is_gone_and_leaves_the_entry_queued) {
  LiveRig rig;
  auto bare = rig.bare();
  { auto gone = std::move(bare.peers); }
  const auto addr = ep("127.0.0.2", 6881);
  // The receiver was destroyed at the end of the block above, which closes the queue. The caller
  // gets the error, but the table entry is not rolled back.
  auto added = add_peer_if_new(*bare.live, addr);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().chain_text(), "channel closed");
  EXPECT_EQ(status_of(*bare.live, addr), PeerStatusKind::Queued);
}

// Uses 200 listeners that accept no connection until told to. The kernel completes the TCP
// connection for them, but no handshake comes back, so each started peer stays in Connecting and
// keeps its permit. That makes the limit visible as steady counts.
TEST(PeerAdder, runs_at_most_128_peer_tasks_then_one_more_per_ended_task_in_queue_order_until_paused) {
  LiveRig rig;
  constexpr std::size_t kAddresses = 200;
  std::vector<std::unique_ptr<PeerListener>> listeners;
  std::vector<tcp::endpoint> addrs;
  for (std::size_t i = 0; i < kAddresses; ++i) {
    listeners.push_back(std::make_unique<PeerListener>());
    ASSERT_TRUE(listeners.back()->ok());
    addrs.push_back(listeners.back()->endpoint());
  }
  auto live = rig.start();
  ASSERT_TRUE(live);
  for (const auto& addr : addrs) ASSERT_TRUE(add_peer_if_new(*live, addr).value_or(false));

  const PeerStateCounts& counts = live->peer_table.counters();
  // Counts and permits change one after another on other threads, so all four are awaited
  // together. With no dead peer the queue holds 200 - 128 = 72 addresses, and each death takes one
  // more out: 71, 70, 69.
  auto settled = [&](std::uint32_t dead) {
    return wait_for(
        [&] {
          return counts.connecting.load() == kLivePeerLimit && counts.dead.load() == dead &&
                 counts.queued.load() == kAddresses - kLivePeerLimit - dead &&
                 live->live_peer_limit.available_permits() == 0;
        },
        10s);
  };
  auto describe = [&] {
    return fmt::format("queued {} connecting {} dead {} permits {}", counts.queued.load(), counts.connecting.load(),
                       counts.dead.load(), live->live_peer_limit.available_permits());
  };
  ASSERT_TRUE(settled(0)) << describe();
  // Queue order is checked by address and not by number alone: the first 128 added are the ones
  // connecting.
  for (std::size_t i = 0; i < kAddresses; ++i) {
    EXPECT_EQ(status_of(*live, addrs[i]), i < kLivePeerLimit ? PeerStatusKind::Connecting : PeerStatusKind::Queued)
        << i;
  }

  // A connection that fails ends its task; its permit lets exactly the next queued address in.
  for (std::size_t k = 0; k < 3; ++k) {
    // Closing the accepted socket before any handshake makes that peer fail. For k = 0, address 0
    // becomes Dead and address 128 starts. Dead peers stay dead here because their reconnect waits
    // on the rig's clock, which this test does not advance.
    auto peer = listeners[k]->accept();
    ASSERT_TRUE(peer);
    peer->close();
    ASSERT_TRUE(wait_for([&] {
      return status_of(*live, addrs[k]) == PeerStatusKind::Dead &&
             status_of(*live, addrs[kLivePeerLimit + k]) == PeerStatusKind::Connecting;
    })) << k;
    ASSERT_TRUE(settled(static_cast<std::uint32_t>(k + 1))) << describe();
    for (std::size_t i = kLivePeerLimit + k + 1; i < kAddresses; ++i) {
      EXPECT_EQ(status_of(*live, addrs[i]), PeerStatusKind::Queued) << i;
    }
  }

  // Pausing drops every peer task where it stands: no death handling, every permit back.
  ASSERT_TRUE(pause_live_torrent(*live));
  EXPECT_TRUE(wait_for([&] { return live->live_peer_limit.available_permits() == kLivePeerLimit; })) << describe();
  EXPECT_TRUE(wait_for([&] { return rig.tasks_ended("peer_adder") == 1; }));
  // The 128 tasks cut off by the pause and the 3 that ended through a closed connection make 131.
  EXPECT_TRUE(wait_for([&] { return rig.tasks_ended("manage_peer") == kLivePeerLimit + 3; }));
  // With the adder and every peer task gone, nothing is left that could start a peer.
  EXPECT_EQ(counts.connecting.load(), kLivePeerLimit) << describe();
  EXPECT_EQ(counts.dead.load(), 3u) << describe();
  // Of the 72 addresses that first waited, 3 were let in by the deaths, so 69 must remain. The
  // check is sound only after the waits above, since a task still running could change the count.
  EXPECT_EQ(counts.queued.load(), kAddresses - kLivePeerLimit - 3) << "nothing was started after the pause";
}

TEST(PeerAdder, never_connects_a_blocklisted_address_though_it_counts_as_queued_and_seen) {
  LiveRig rig;
  // The blocklist works on addresses without ports, so the two listeners need different loopback
  // addresses; on a shared one both would be blocked.
  PeerListener blocked("127.0.0.3");
  PeerListener open("127.0.0.1");
  ASSERT_TRUE(blocked.ok() && open.ok());
  rig.session->block(blocked.endpoint().address());
  auto live = rig.start();
  ASSERT_TRUE(live);
  ASSERT_TRUE(add_peer_if_new(*live, blocked.endpoint()).value_or(false));
  ASSERT_TRUE(add_peer_if_new(*live, open.endpoint()).value_or(false));

  // The blocked address was queued first and the adder works in queue order. A connection at the
  // open listener therefore shows that the blocked one has already been passed over, which makes
  // the short 200 ms wait below meaningful.
  EXPECT_TRUE(open.accept());
  EXPECT_TRUE(rig.wait_logged(Level::Info, kLiveTarget, "Outgoing ip 127.0.0.3 for peer is in blocklist skipping"));
  EXPECT_FALSE(blocked.accept(200ms));
  // Skipping does not touch the entry: it stays Queued and keeps counting, while the open peer has
  // left that state. That gives two seen and one queued.
  EXPECT_EQ(status_of(*live, blocked.endpoint()), PeerStatusKind::Queued);
  EXPECT_EQ(live->peer_table.counters().seen.load(), 2u);
  EXPECT_EQ(live->peer_table.counters().queued.load(), 1u);
}

TEST(AcceptIncomingPeer, revives_a_known_idle_peer_adds_a_new_one_refuses_an_active_one_and_drops_at_the_limit) {
  struct Case {
    const char* name;
    std::optional<PeerStatusKind> known;  // none: a new address
    bool at_limit;
    const char* error;  // none: success
    std::optional<PeerStatusKind> after;
    std::uint32_t accepted;
    std::uint32_t torrent_seen;  // added
    bool runs;                   // a peer task took a permit and talks to the peer
  };
  // The two cases at the limit differ in what they leave behind. A known peer's accepted count
  // still rises although the connection is dropped, and a new address leaves no entry at all. They
  // stand last because the log check at the end of the loop looks at events of earlier cases too.
  const std::vector<Case> cases = {
      {"dead peer", PeerStatusKind::Dead, false, nullptr, PeerStatusKind::Live, 1, 0, true},
      {"not needed peer", PeerStatusKind::NotNeeded, false, nullptr, PeerStatusKind::Live, 1, 0, true},
      {"new address", std::nullopt, false, nullptr, PeerStatusKind::Live, 1, 1, true},
      {"connecting peer", PeerStatusKind::Connecting, false, "peer already existed: peer already active",
       PeerStatusKind::Connecting, 0, 0, false},
      {"live peer", PeerStatusKind::Live, false, "peer already existed: peer already active", PeerStatusKind::Live, 0,
       0, false},
      {"known peer at the limit", PeerStatusKind::Queued, true, nullptr, PeerStatusKind::Queued, 1, 0, false},
      {"new address at the limit", std::nullopt, true, nullptr, std::nullopt, 0, 0, false},
  };
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const PeerStateCounts& torrent = live.peer_table.counters();
  const PeerStateCounts& session = rig.session->session_counters().peers;
  unsigned short port = 7000;
  std::vector<Incoming> peers;  // kept open: a closed one would end its peer task mid-test
  peers.reserve(cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto addr = ep("127.0.0.2", port++);
    if (c.known) put_peer(live, addr, status_value(*c.known));
    auto made = incoming_from(rig, addr);
    ASSERT_TRUE(made);
    auto& incoming = peers.emplace_back(std::move(*made));
    // Declared outside the block that fills it, so the permits stay taken until the end of this
    // iteration and then return for the next case.
    std::optional<core::Permit> held;
    if (c.at_limit) {
      // Takes whatever is free rather than the full limit, because the peer tasks of the earlier
      // cases still hold their own permits.
      auto all = live.live_peer_limit.try_acquire(live.live_peer_limit.available_permits());
      ASSERT_TRUE(all);
      held.emplace(std::move(*all));
    }
    // Every snapshot is taken after the known peer was put in and the permits were seized, so the
    // differences below come from the accept call alone.
    const auto permits = live.live_peer_limit.available_permits();
    const auto torrent_seen = torrent.seen.load();
    const auto session_seen = session.seen.load();
    const auto torrent_live = torrent.live.load();
    const auto session_live = session.live.load();

    auto accepted = accept_incoming_peer(bare.live, std::move(incoming.connection));
    if (c.error) {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().chain_text(), c.error);
    } else {
      EXPECT_TRUE(accepted) << accepted.error().chain_text();
    }
    EXPECT_EQ(status_of(live, addr), c.after);
    if (!c.error && c.after == PeerStatusKind::Live) {
      EXPECT_TRUE(live.peer_table.get(addr, [](const PeerEntry& e) { return e.status.live()->peer_interested; })
                      .value_or(false));
    }
    // A new address turned away at the limit has no entry and so no counters to check.
    if (auto counters = counters_of(live, addr)) {
      EXPECT_EQ(counters->accepted_connections.load(), c.accepted);
    }
    // A new incoming address raises the torrent's seen count by one, while the session's seen
    // count is expected to stay put in every case.
    EXPECT_EQ(torrent.seen.load() - torrent_seen, c.torrent_seen);
    EXPECT_EQ(session.seen.load(), session_seen);
    // Counts the change and not the state: a dead peer that comes alive gives 1 - 0 = 1, a peer
    // that was live already gives 1 - 1 = 0.
    const int live_added = (c.after == PeerStatusKind::Live ? 1 : 0) - (c.known == PeerStatusKind::Live ? 1 : 0);
    EXPECT_EQ(static_cast<int>(torrent.live.load() - torrent_live), live_added);
    EXPECT_EQ(static_cast<int>(session.live.load() - session_live), live_added);
    EXPECT_EQ(live.live_peer_limit.available_permits(), c.runs ? permits - 1 : permits);
    if (c.runs) {
      // A BitTorrent handshake is 68 bytes: a length byte, the 19-byte protocol name, 8 reserved
      // bytes, the 20-byte info hash and the 20-byte peer id. Receiving it shows that a peer task
      // really runs on the connection.
      EXPECT_EQ(incoming.peer.read_exactly(68).size(), 68u) << "our handshake";
    } else {
      EXPECT_TRUE(incoming.peer.read_until_closed(2s)) << "the connection is closed";
    }
    EXPECT_EQ(rig.logged(Level::Debug, kLiveTarget, "limit of live peers reached, dropping incoming peer"),
              c.at_limit);
  }
}

// ---- peer death ----

TEST(HandlePeerDeath, parks_forgets_or_keeps_a_peer_as_its_state_the_result_and_the_torrent_say) {
  struct Case {
    const char* name;
    std::optional<PeerStatusKind> before;  // none: no entry
    bool error;
    bool finished;   // every piece had
    bool incoming;
    bool exhausted;  // the back-off started a day ago
    std::optional<PeerStatusKind> after;  // none: no entry
    std::uint32_t failures;
    Level level;
    const char* message;  // the event that tells the path taken; none: no event
  };
  using K = PeerStatusKind;
  // Only a peer that was Connecting or Live can die. Queued and Dead entries are removed with a
  // warning, and NotNeeded is left alone. After that a clean end parks the peer, and an error is
  // counted as a failure before the finished, incoming and back-off checks decide between parking,
  // keeping it dead, forgetting it and reconnecting.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, true, false, false, false, std::nullopt, 0, Level::Warn,
       "bug: peer not found in table. Forgetting it forever"},
      {"queued", K::Queued, true, false, false, false, std::nullopt, 0, Level::Warn,
       "bug: peer was in a wrong state Queued, ignoring it forever"},
      {"dead", K::Dead, true, false, false, false, std::nullopt, 0, Level::Warn,
       "bug: peer was in a wrong state Dead, ignoring it forever"},
      {"not needed", K::NotNeeded, true, false, false, false, K::NotNeeded, 0, Level::Trace, nullptr},
      {"connecting, ended cleanly", K::Connecting, false, false, false, false, K::NotNeeded, 0, Level::Trace,
       "peer died without errors, not re-queueing"},
      {"live, ended cleanly", K::Live, false, false, false, false, K::NotNeeded, 0, Level::Trace,
       "peer died without errors, not re-queueing"},
      {"live, failed, torrent finished", K::Live, true, true, false, false, K::NotNeeded, 1, Level::Debug,
       "torrent finished, not re-queueing"},
      {"connecting, failed, incoming", K::Connecting, true, false, true, false, K::Dead, 1, Level::Debug,
       "incoming peer died, not re-queueing"},
      {"live, failed, incoming", K::Live, true, false, true, false, K::Dead, 1, Level::Debug,
       "incoming peer died, not re-queueing"},
      {"connecting, failed, back-off exhausted", K::Connecting, true, false, false, true, std::nullopt, 1,
       Level::Debug, "dropping peer, backoff exhausted"},
      {"live, failed, outgoing", K::Live, true, false, false, false, K::Dead, 1, Level::Trace,
       "waiting to reconnect again"},
  };
  LiveRig rig;
  const auto addr = ep("127.0.0.2", 6881);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session outlives the cases while each case makes its own torrent, so session counts are
    // compared as differences and torrent counts as they are.
    const auto session_before = status_counts(rig.session->session_counters().peers);
    auto bare = c.finished ? rig.bare(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) : rig.bare();
    LiveTorrent& live = *bare.live;
    if (c.before) put_peer(live, addr, status_value(*c.before));
    if (c.exhausted) {
      // Moving the start back makes the back-off's time run out without advancing the clock, which
      // would also set off other timers.
      live.peer_table.get_mut(addr, [](PeerEntry& e) { e.backoff.start_time = core::EngineClock::now() - 24h; });
    }
    // Events pile up across cases and some cases share a message, so one more than before is
    // expected rather than one in total.
    const auto events_before = c.message ? rig.count_logged(c.level, kLiveTarget, c.message) : 0;
    const std::size_t reconnects_before = rig.count_logged(Level::Trace, kLiveTarget, "waiting to reconnect again");
    auto handler = handler_for(bare.live, addr, c.incoming);
    std::optional<Error> error;
    if (c.error) error.emplace("connection reset by peer");

    // Counted after the handler exists, because the handler holds the torrent too.
    const auto holders = bare.live.use_count();
    auto handled = handle_peer_death(handler, std::move(error));
    EXPECT_TRUE(handled) << handled.error().chain_text();
    EXPECT_EQ(status_of(live, addr), c.after);
    EXPECT_EQ(handler->counters->failed_connections.load(), c.failures);
    if (c.message) {
      EXPECT_TRUE(rig.wait_for_count(c.level, kLiveTarget, c.message, events_before + 1));
    }
    // A null message is replaced by an empty one first, since a string view must not be built from
    // a null pointer.
    if (std::string_view(c.message ? c.message : "") != "waiting to reconnect again") {
      // A reconnect task would hold the torrent from its spawning on.
      EXPECT_EQ(bare.live.use_count(), holders) << "no reconnect";
      EXPECT_EQ(rig.count_logged(Level::Trace, kLiveTarget, "waiting to reconnect again"), reconnects_before)
          << "no reconnect";
    }
    // Torrent and session count the peer once, in its final state (or not at all).
    std::array<std::uint32_t, 5> expected{};
    if (c.after) expected[static_cast<std::size_t>(*c.after)] = 1;
    EXPECT_EQ(status_counts(live.peer_table.counters()), expected);
    auto session_now = status_counts(rig.session->session_counters().peers);
    for (std::size_t i = 0; i < 5; ++i) session_now[i] -= session_before[i];
    EXPECT_EQ(session_now, expected);
  }
}

TEST(HandlePeerDeath, an_outgoing_peer_that_failed_is_queued_again_after_5_to_15_seconds) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const auto addr = ep("127.0.0.2", 6881);
  put_peer(live, addr, status_value(PeerStatusKind::Connecting));
  ASSERT_TRUE(handle_peer_death(handler_for(bare.live, addr, false), Error("connect timeout")));
  EXPECT_EQ(status_of(live, addr), PeerStatusKind::Dead);
  ASSERT_TRUE(rig.wait_logged(Level::Trace, kLiveTarget, "waiting to reconnect again"));
  EXPECT_TRUE(rig.logged(Level::Trace, kLiveTarget, "waiting to reconnect again", "wait_for_peer"))
      << "the reconnect task's events belong in its span, which names the peer and the delay";

  // The reconnect task's heartbeat and its wait.
  ASSERT_TRUE(rig.clock.wait_parked(2)) << rig.clock.parked();
  rig.clock.advance(4900ms);
  EXPECT_EQ(rig.clock.parked(), 2u) << "not due before 5 s";
  EXPECT_EQ(status_of(live, addr), PeerStatusKind::Dead);
  EXPECT_EQ(bare.peers.try_receive().error(), core::ReceiveError::Empty);

  // Together with the first step this makes 4.9 + 10.2 = 15.1 seconds, just past the longest
  // delay, so the reconnect is due whatever delay was drawn.
  rig.clock.advance(10200ms);
  std::optional<tcp::endpoint> queued;
  ASSERT_TRUE(wait_for([&] {
    // Receiving removes the address from the queue, so it is stored at once; a later poll would
    // find the queue empty.
    if (auto got = bare.peers.try_receive()) queued = *got;
    return queued.has_value();
  }));
  EXPECT_EQ(*queued, addr);
  EXPECT_EQ(status_of(live, addr), PeerStatusKind::Queued);
  EXPECT_TRUE(rig.logged(Level::Trace, kLiveTarget, "finished waiting"));
  EXPECT_TRUE(rig.wait_logged(Level::Trace, kSpawnTarget, "finished", "wait_for_peer"));
}

TEST(HandlePeerDeath, gives_a_live_peer_s_outstanding_requests_back_and_wakes_waiting_requesters) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const auto& lengths = rig.metadata->lengths;
  const auto addr = ep("127.0.0.2", 6881);
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  LivePeerState state = live_peer_state_new(peer_id_of(1), tx, false);
  for (std::uint32_t c = 0; c < 3; ++c) state.inflight_requests.insert(chunk_of(lengths, 7, c));
  state.inflight_requests.insert(chunk_of(lengths, 2, 0));  // a piece we have by now
  put_peer(live, addr, PeerStatus{std::move(state)});
  {
    std::unique_lock lock(live.locked_mutex);
    // Reserving takes piece 7 out of the needed set, so finding it there afterwards can only come
    // from the death handling.
    live.locked.chunks->reserve_needed_piece(*lengths.validate_piece_index(7));
    // Another peer's chunk of the same piece had arrived: the piece is fetched whole again.
    ASSERT_TRUE(live.locked.chunks->mark_chunk_received(7, 3 * core::kChunkSize, core::kChunkSize));
  }
  // Taken before the death, so that the wake-up has a waiter to reach.
  auto waiter = live.new_pieces_signal.notified();

  // No error is passed: even a connection that ended cleanly must give its requests back, and the
  // peer ends as NotNeeded.
  ASSERT_TRUE(handle_peer_death(handler_for(bare.live, addr, false), std::nullopt));
  for (std::uint32_t c = 0; c < 3; ++c) {
    EXPECT_EQ(rig.count_logged(Level::Trace, kLiveTarget,
                               fmt::format("peer dead, marking chunk request cancelled, index=7, chunk={}", c)),
              1u);
  }
  EXPECT_EQ(rig.count_logged(Level::Trace, kLiveTarget, "peer dead, marking chunk request cancelled, index=2, chunk=0"),
            1u);
  EXPECT_TRUE(rig.logged(Level::Debug, "vezadivo::chunk_tracker", "marking piece=7 as broken"));
  {
    std::shared_lock lock(live.locked_mutex);
    const auto& chunks = *live.locked.chunks;
    EXPECT_TRUE(chunks.needed_pieces().get(7));
    // The other peer's chunk was the fourth of piece 7, bit 7 * 4 + 3 = 31. It has to be clear as
    // well, since the piece is fetched again from the start.
    EXPECT_FALSE(chunks.chunk_bf().any_in_range(28, 32));
    // A request for a piece had meanwhile is logged as cancelled like the others, but must not
    // make that piece needed again.
    EXPECT_FALSE(chunks.needed_pieces().get(2));
    EXPECT_TRUE(chunks.is_have(*lengths.validate_piece_index(2)));
  }
  asio::io_context io;
  // The run is bounded, so a wake-up that never comes fails the test instead of hanging it.
  EXPECT_TRUE(vezadivo::testing::run_bounded(io, completes(std::move(waiter)))) << "the waiting requester woke";
  EXPECT_EQ(status_of(live, addr), PeerStatusKind::NotNeeded);
}

TEST(HandlePeerDeath, fails_when_the_torrent_was_paused_before_the_requests_went_back) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const auto addr = ep("127.0.0.2", 6881);
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  LivePeerState state = live_peer_state_new(peer_id_of(1), tx, false);
  state.inflight_requests.insert(chunk_of(rig.metadata->lengths, 7, 0));
  put_peer(live, addr, PeerStatus{std::move(state)});
  // The pause takes the chunk tracker away while the entry still lists a request, so the death
  // handling has nowhere to return it.
  ASSERT_TRUE(pause_live_torrent(live));

  auto handled = handle_peer_death(handler_for(bare.live, addr, false), Error("connection reset by peer"));
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().chain_text(), "chunk tracker empty, torrent was paused");
  // The call stops at the error with the entry at Queued, short of the Dead state that the same
  // failure gives an outgoing peer of a running torrent.
  EXPECT_EQ(status_of(live, addr), PeerStatusKind::Queued);
}

TEST(DeadToQueued, a_peer_removed_or_revived_during_the_wait_ends_the_reconnect_with_an_error_and_queues_nothing) {
  TorrentShape shape;
  shape.read_write_timeout = 1h;  // the revived peer's quiet connection outlives the clock's jump
  LiveRig rig(shape);
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const auto removed = ep("127.0.0.2", 6881);
  const auto revived = ep("127.0.0.2", 6882);
  for (const auto& addr : {removed, revived}) {
    put_peer(live, addr, status_value(PeerStatusKind::Connecting));
    ASSERT_TRUE(handle_peer_death(handler_for(bare.live, addr, false), Error("connect timeout")));
  }
  // Both reconnect tasks must have begun their wait before the table changes under them; the test
  // is about what they find on waking.
  ASSERT_TRUE(rig.wait_for_count(Level::Trace, kLiveTarget, "waiting to reconnect again", 2));
  ASSERT_TRUE(live.peer_table.remove_peer(removed));
  // The peer calls us while we wait to call it.
  auto incoming = incoming_from(rig, revived);
  ASSERT_TRUE(incoming);
  ASSERT_TRUE(accept_incoming_peer(bare.live, std::move(incoming->connection)));
  EXPECT_EQ(status_of(live, revived), PeerStatusKind::Live);

  // Sixteen seconds is beyond the longest delay of fifteen, so both waits are over after a single
  // step.
  rig.clock.advance(16s);
  EXPECT_TRUE(rig.wait_logged(Level::Error, kSpawnTarget, "finished with error: bug: peer disappeared", "wait_for_peer"));
  EXPECT_TRUE(rig.wait_logged(Level::Error, kSpawnTarget,
                              "finished with error: peer is in unexpected state: live. Expected dead",
                              "wait_for_peer"));
  // Neither failed reconnect may queue an address: one peer is unknown by now and the other is
  // already connected.
  EXPECT_EQ(bare.peers.try_receive().error(), core::ReceiveError::Empty);
  EXPECT_EQ(status_of(live, revived), PeerStatusKind::Live);
  EXPECT_EQ(status_of(live, removed), std::nullopt);
}

// ---- the connection's callbacks ----

TEST(LivePeerHandler, counts_connects_handshakes_and_uploads_and_names_the_metadata_size) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const auto addr = ep("127.0.0.2", 6881);
  put_peer(live, addr, status_value(PeerStatusKind::Connecting));
  auto handler = handler_for(bare.live, addr, false);

  // The time is kept in whole milliseconds and cut, not rounded: 1500.999 ms counts as 1500, and
  // with the second connect the sum is 1520. Rounding up would give 1521.
  handler->on_connect(1500ms + 999us);
  handler->on_connect(20ms);
  EXPECT_EQ(handler->counters->connects_made.load(), 2u);
  EXPECT_EQ(handler->counters->connect_time_ms.load(), 1520u);

  peer_protocol::Handshake handshake;
  handshake.peer_id = peer_id_of(0x55).bytes;
  // The second handshake finds the peer already Live and must still succeed without disturbing the
  // entry.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(handler->on_peer_handshake(handshake));
  EXPECT_EQ(status_of(live, addr), PeerStatusKind::Live);
  EXPECT_EQ(live.peer_table.get(addr, [](const PeerEntry& e) { return e.status.live()->peer_id; }),
            peer_id_of(0x55));

  // A session total that is not zero shows that uploads are added to what other torrents sent:
  // 1000 + 16384 + 100 = 17484, while the torrent's own count is 16484.
  rig.session->session_counters().uploaded_bytes = 1000;
  handler->on_bytes_uploaded(16384);
  handler->on_bytes_uploaded(100);
  EXPECT_EQ(live.uploaded_bytes.load(), 16484u);
  EXPECT_EQ(rig.session->session_counters().uploaded_bytes.load(), 17484u);

  peer_protocol::extended::ExtendedHandshake extended;
  handler->fill_extended_handshake(extended);
  EXPECT_EQ(extended.metadata_size, rig.info_bytes->size());
  EXPECT_TRUE(handler->has_bitfield_to_send());
}

TEST(LivePeerHandler, passes_a_have_on_only_to_a_live_peer_whose_bitfield_lacks_the_piece) {
  struct Case {
    const char* name;
    std::optional<PeerStatusKind> state;  // none: unknown address
    std::optional<std::size_t> bitfield_bits;  // a Bitfield received, with piece 5 set
    std::uint32_t piece;
    bool announce;
  };
  // A missing bitfield and a short one are treated differently. With none, the peer counts as
  // having nothing and gets the message; with 8 bits, piece 12 lies out of range and nothing is
  // announced.
  const std::vector<Case> cases = {
      {"bit clear", PeerStatusKind::Live, 16, 3, true},
      {"bit set", PeerStatusKind::Live, 16, 5, false},
      // A peer may send no Bitfield at all: it counts as having nothing.
      {"no bitfield yet", PeerStatusKind::Live, std::nullopt, 3, true},
      {"bitfield too short", PeerStatusKind::Live, 8, 12, false},
      {"connecting", PeerStatusKind::Connecting, std::nullopt, 3, false},
      {"dead", PeerStatusKind::Dead, std::nullopt, 3, false},
      {"unknown", std::nullopt, std::nullopt, 3, false},
  };
  LiveRig rig;
  auto bare = rig.bare();
  unsigned short port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto addr = ep("127.0.0.2", port++);
    if (c.state) put_peer(*bare.live, addr, status_value(*c.state));
    if (c.bitfield_bits) {
      BitVec bits(*c.bitfield_bits);
      bits.set(5);
      ASSERT_TRUE(bare.live->peer_table.set_peer_bitfield(addr, std::move(bits)));
    }
    EXPECT_EQ(handler_for(bare.live, addr, false)->should_announce_have(c.piece), c.announce);
  }
}

// ---- uploads ----

TEST(UploadScheduler, releases_chunks_in_queue_order_across_peers_and_skips_a_peer_that_is_gone) {
  TorrentShape shape;
  shape.upload_limit = core::kChunkSize;  // one chunk a second
  LiveRig rig(shape);
  auto live = rig.start();
  ASSERT_TRUE(live);
  const auto& lengths = rig.metadata->lengths;
  auto [a_tx, a_rx] = core::unbounded_channel<PeerWriterCommand>();
  auto [b_tx, b_rx] = core::unbounded_channel<PeerWriterCommand>();
  auto [c_tx, c_rx] = core::unbounded_channel<PeerWriterCommand>();
  // Maps a running chunk number to a piece and a chunk within it, four to a piece: 2 is piece 0,
  // chunk 2, and 4 is piece 1, chunk 0.
  auto chunk = [&](std::uint32_t i) { return chunk_of(lengths, i / 4, i % 4); };
  auto arrives = [](const PeerCommandReceiver& rx, const core::ChunkInfo& want) {
    std::optional<core::ChunkInfo> got;
    // The predicate also receives, so it stores the request it finds; a request taken off the
    // channel cannot be read a second time.
    const bool came = wait_for([&] { return (got = next_read_request(rx)).has_value(); });
    return came && *got == want;
  };
  // A's two jobs stand on either side of B's. A scheduler that served peer by peer would send
  // chunk 2 before chunk 1 and fail.
  const std::vector<std::pair<const PeerCommandSender*, std::uint32_t>> jobs = {{&a_tx, 0}, {&b_tx, 1}, {&a_tx, 2}};
  for (const auto& [tx, i] : jobs) ASSERT_TRUE(live->upload_queue_sender.send(UploadJob{*tx, chunk(i)}));

  // Parked with the scheduler waiting for the next chunk's turn: the three tasks' heartbeats, the
  // speed estimator's tick and the scheduler's wait.
  constexpr std::size_t kParked = 5;
  // The first goes at once (the limit's whole burst), each later one a second after the previous.
  EXPECT_TRUE(arrives(a_rx, chunk(0)));
  // Waiting until the scheduler is parked makes the check for B meaningful, as the scheduler has
  // already reached B's job and is held by the limit. It also keeps the clock from jumping before
  // the timer is set.
  ASSERT_TRUE(rig.clock.wait_parked(kParked)) << rig.clock.parked();
  EXPECT_FALSE(next_read_request(b_rx));
  rig.clock.advance(1s);
  EXPECT_TRUE(arrives(b_rx, chunk(1)));
  ASSERT_TRUE(rig.clock.wait_parked(kParked)) << rig.clock.parked();
  EXPECT_FALSE(next_read_request(a_rx)) << "the second chunk of A waits behind B's";
  rig.clock.advance(1s);
  EXPECT_TRUE(arrives(a_rx, chunk(2)));

  // A peer gone meanwhile: its chunk goes nowhere and the next job is served.
  { auto gone = std::move(c_rx); }
  ASSERT_TRUE(live->upload_queue_sender.send(UploadJob{c_tx, chunk(3)}));
  ASSERT_TRUE(live->upload_queue_sender.send(UploadJob{b_tx, chunk(4)}));
  // Chunk 3 has its turn in the first second and chunk 4 in the next. The clock goes in two steps,
  // with a wait between them, so that the scheduler can set its next timer before time moves
  // again.
  rig.clock.advance(1s);
  ASSERT_TRUE(rig.clock.wait_parked(kParked)) << rig.clock.parked();
  rig.clock.advance(1s);
  EXPECT_TRUE(arrives(b_rx, chunk(4)));
  EXPECT_FALSE(next_read_request(a_rx));
  const auto all = rig.events();
  // An ended task logs a message that begins with "finished", with or without an error, so the
  // prefix catches both. Its absence for this span shows that the failed send to the gone peer did
  // not end the scheduler.
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const core::CapturedEvent& e) {
    return e.target == kSpawnTarget && !e.spans.empty() && e.spans.front() == "upload_scheduler" &&
           e.message.starts_with("finished");
  })) << "the scheduler still runs";
}

}  // namespace
}  // namespace vezadivo
