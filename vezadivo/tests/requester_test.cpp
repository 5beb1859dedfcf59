// The chunk requester: interest, choke and budget, piece reservation, stealing, and how it ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "live_test_support.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using namespace live_test;
using core::Level;
using peer_protocol::PeerMessage;

// Runs the chunk requester and the functions around it against a torrent with hand-built peers,
// then checks what they queue, log and change. A test puts a peer in the table, unchokes it or
// leaves it choked, and either spawns the coroutine with run_requester or calls the reserve, steal
// and choke functions directly. Commands travel through the peer's channel and are collected by
// Sent. Reservations sit in live.locked under locked_mutex, while outstanding requests sit in the
// peer's table entry. The coroutine runs on the rig's runtime, so a test learns how far it has got
// from log lines, parked timers and queued commands.
constexpr std::string_view kRequesterSpan = "chunk_requester";

// A live peer of a bare torrent, and the receiving end of its connection's command channel.
struct RequesterPeer {
  tcp::endpoint addr;
  std::shared_ptr<LivePeerHandler> handler;
  // Its sending half is shared by the table's state and the handler, so commands sent through
  // either arrive here in one order.
  PeerCommandReceiver rx;
};

// `pieces` empty: no piece map has arrived yet.
RequesterPeer requester_peer(const std::shared_ptr<LiveTorrent>& live, const tcp::endpoint& addr,
                   const std::vector<std::uint32_t>& pieces, bool peer_interested = false) {
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  LivePeerState state = live_peer_state_new(peer_id_of(0x21), tx, peer_interested);
  if (!pieces.empty()) {
    state.bitfield = empty_peer_bitfield(live->lengths);
    for (const auto piece : pieces) state.bitfield.set(piece);
  }
  // The entry goes into the table before the handler is built, because the handler is given the
  // counters looked up for this address.
  put_peer(*live, addr, PeerStatus{std::move(state)});
  auto handler = std::make_shared<LivePeerHandler>(addr, live, counters_of(*live, addr), tx, false);
  return RequesterPeer{addr, std::move(handler), std::move(rx)};
}

// What the requester queued so far, in order.
struct Sent {
  std::vector<std::string> kinds;  // "Interested", "NotInterested", "Request", "Disconnect(Ok)", ...
  std::vector<peer_protocol::Request> requests;
  std::vector<peer_protocol::Cancel> cancels;

  // Drains the channel without blocking and appends to what earlier calls found. That lets a test
  // poll it inside wait_for and still compare the whole history at the end, but a check for
  // silence must look at the total and not at the latest call.
  void take(const PeerCommandReceiver& rx) {
    while (auto command = rx.try_receive()) {
      if (const auto* disconnect = std::get_if<PeerWriterCommand::Disconnect>(&command->value)) {
        kinds.push_back(disconnect->result ? "Disconnect(Ok)" : "Disconnect(Err)");
        continue;
      }
      const auto* message = std::get_if<PeerWriterCommand::Message>(&command->value);
      if (message == nullptr) {
        kinds.emplace_back("other");
        continue;
      }
      // The message is a variant, so its type picks the name to record. Requests and cancels are
      // also kept whole, since tests compare their offsets and sizes.
      std::visit(
          [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, peer_protocol::Interested>) {
              kinds.emplace_back("Interested");
            } else if constexpr (std::is_same_v<M, peer_protocol::NotInterested>) {
              kinds.emplace_back("NotInterested");
            } else if constexpr (std::is_same_v<M, peer_protocol::Request>) {
              kinds.emplace_back("Request");
              requests.push_back(m);
            } else if constexpr (std::is_same_v<M, peer_protocol::Cancel>) {
              kinds.emplace_back("Cancel");
              cancels.push_back(m);
            } else {
              kinds.emplace_back("other");
            }
          },
          message->message.value);
    }
  }
  [[nodiscard]] std::size_t count(std::string_view kind) const {
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }
  // The pieces asked for, each once, in the order they were first asked for.
  [[nodiscard]] std::vector<std::uint32_t> pieces() const {
    // A linear search keeps the order of first appearance, which a set would lose: requests for
    // pieces 8, 8, 8, 8, 7, 7 give {8, 7}. Tests rely on this to tell whether a steal came before
    // or after a reservation.
    std::vector<std::uint32_t> out;
    for (const auto& r : requests) {
      if (std::find(out.begin(), out.end(), r.index) == out.end()) out.push_back(r.index);
    }
    return out;
  }
};

// The span's name is what requester_idle, requester_finished and tasks_ended filter on, so the
// task has to be spawned under kRequesterSpan. The spawn result is dropped: a test follows the
// task through its log and its commands.
void run_requester(LiveRig& rig, const RequesterPeer& peer) {
  auto span = VEZADIVO_SPAN(Level::Error, kLiveTarget, kRequesterSpan, rig.common->span);
  (void)core::spawn_traced_task(rig.runtime->executor(), span, rig.root.child_token(),
                                chunk_requester(peer.handler, span));
}

// Serves as the barrier after run_requester: once this line is logged the requester has run out of
// work, so the requests of that pass are already in the channel. `times` counts from the start of
// the rig, not from the call.
bool requester_idle(const LiveRig& rig, std::size_t times = 1) {
  return rig.wait_logged(Level::Debug, kLiveTarget, "no pieces to request", kRequesterSpan, times);
}

bool requester_finished(const LiveRig& rig) {
  return rig.wait_logged(Level::Trace, kSpawnTarget, "finished", kRequesterSpan);
}

// Puts a piece in the state a reservation leaves behind: needed bit cleared and holder recorded,
// both under one exclusive lock so no reader sees half of it. The start time is the engine clock's
// now, so advancing the rig's clock afterwards makes the piece look held for that long.
void hold_piece(LiveTorrent& live, std::uint32_t piece, const tcp::endpoint& holder) {
  std::unique_lock lock(live.locked_mutex);
  live.locked.chunks->reserve_needed_piece(*live.lengths.validate_piece_index(piece));
  live.locked.pieces_in_flight.insert_or_assign(piece, InflightPiece{holder, core::EngineClock::now()});
}

// Copies the endpoint out under the shared lock, so the result stays valid after the map changes.
// Empty means nobody has the piece in flight, which is separate from whether it is still needed.
std::optional<tcp::endpoint> holder_of(const LiveTorrent& live, std::uint32_t piece) {
  std::shared_lock lock(live.locked_mutex);
  const auto it = live.locked.pieces_in_flight.find(piece);
  if (it == live.locked.pieces_in_flight.end()) return std::nullopt;
  return it->second.peer;
}

// The chunk tracker must be present, since it is dereferenced unchecked; this cannot be called
// after a test has reset it.
bool needed(const LiveTorrent& live, std::uint32_t piece) {
  std::shared_lock lock(live.locked_mutex);
  return live.locked.chunks->needed_pieces().get(piece);
}

// Runs `f` on the peer's live state inside the table's access, so `f` should be short and copy out
// what it needs. The entry must be live, because the pointer from status.live() is dereferenced
// without a check.
template <class F>
auto with_live_state(LiveTorrent& live, const tcp::endpoint& addr, F&& f) {
  return live.peer_table.get_mut(addr, [&](PeerEntry& entry) { return f(*entry.status.live()); });
}

// A peer that finished one piece in 2 s.
void average_two_seconds(const RequesterPeer& peer) {
  // The average is total time over finished pieces, 2000 ms / 1 = 2 s. The steal limits follow
  // from it: over 20 s at a factor of 10, over 6 s at a factor of 3.
  peer.handler->counters->verified_pieces = 1;
  peer.handler->counters->piece_time_ms = 2000;
}

// ---- requesting ----

TEST(ChunkRequester, waits_for_the_piece_map_says_interested_once_and_requests_nothing_before_the_first_unchoke) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {});
  run_requester(rig, peer);
  Sent sent;

  // The task's heartbeat and the requester's wait for the piece map.
  ASSERT_TRUE(rig.clock.wait_parked(2)) << rig.clock.parked();
  sent.take(peer.rx);
  EXPECT_TRUE(sent.kinds.empty()) << "a peer that has not told its pieces gets nothing";

  BitVec bits = empty_peer_bitfield(live.lengths);
  bits.set(7);
  // The map is stored before the signal is given, so the woken requester finds it. The earlier
  // wait for two parked timers makes sure the requester is already waiting at that point.
  ASSERT_TRUE(live.peer_table.set_peer_bitfield(peer.addr, std::move(bits)));
  peer.handler->availability_signal.notify_waiters();
  ASSERT_TRUE(wait_for([&] {
    sent.take(peer.rx);
    return sent.count("Interested") == 1;
  }));
  ASSERT_TRUE(rig.clock.wait_parked(2)) << "waiting for an Unchoke: " << rig.clock.parked();
  sent.take(peer.rx);
  EXPECT_EQ(sent.kinds, (std::vector<std::string>{"Interested"})) << "choked, with a budget of 0";
  EXPECT_FALSE(holder_of(live, 7)) << "a choked peer gets no reservation";

  on_unchoke(*peer.handler);
  ASSERT_TRUE(requester_idle(rig));
  sent.take(peer.rx);
  EXPECT_EQ(sent.count("Interested"), 1u);
  EXPECT_EQ(sent.pieces(), (std::vector<std::uint32_t>{7}));
  // Piece 7 is a full piece of four 16384-byte chunks, and each chunk becomes one request.
  EXPECT_EQ(sent.requests.size(), 4u);
  EXPECT_EQ(holder_of(live, 7), peer.addr);
  // Each request uses up one permit: 128 - 4 = 124.
  EXPECT_EQ(peer.handler->request_permits.available_permits(), kRequestBudget - 4);
}

TEST(ChunkRequester, asks_for_a_40000_byte_piece_as_three_chunks) {
  // Nine full pieces of 4 * 16384 = 65536 bytes, then 40000 bytes more, which makes the tenth
  // piece, index 9, a short one.
  constexpr std::uint64_t kLength = 9 * 4 * core::kChunkSize + 40000;
  TorrentShape shape;
  shape.files = {{{"f"}, kLength}};
  shape.have = {};
  LiveRig rig(shape);
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  ASSERT_EQ(live.lengths.last_piece_length(), 40000u);
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {9});
  // Unchoking before the task starts gives it a budget from the beginning, so it goes straight to
  // requesting.
  on_unchoke(*peer.handler);
  run_requester(rig, peer);
  ASSERT_TRUE(requester_idle(rig));

  Sent sent;
  sent.take(peer.rx);
  // Two full chunks cover 32768 bytes, and the last request asks for the remaining 40000 - 32768 =
  // 7232, not for a whole chunk.
  EXPECT_EQ(sent.requests, (std::vector<peer_protocol::Request>{{9, 0, 16384}, {9, 16384, 16384}, {9, 32768, 7232}}));
  const auto outstanding = with_live_state(live, peer.addr, [](LivePeerState& s) { return s.inflight_requests; });
  ASSERT_TRUE(outstanding);
  // The third number is the chunk's index in the whole torrent: nine earlier pieces of four chunks
  // put the first chunk of piece 9 at 36. The last two are size and offset, in that order.
  EXPECT_EQ(*outstanding, (std::unordered_set<core::ChunkInfo, ChunkInfoHash>{
                              {9, 0, 36, 16384, 0}, {9, 1, 37, 16384, 16384}, {9, 2, 38, 7232, 32768}}));
}

TEST(ChunkRequester, skips_a_chunk_already_outstanding_with_a_warning) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {7});
  const core::ChunkInfo duplicate = chunk_of(live.lengths, 7, 1);
  // Marks chunk 1 as outstanding without reserving piece 7, so the requester still picks the piece
  // and meets the duplicate while walking its chunks.
  ASSERT_TRUE(with_live_state(live, peer.addr, [&](LivePeerState& s) { s.inflight_requests.insert(duplicate); }));
  on_unchoke(*peer.handler);
  run_requester(rig, peer);
  ASSERT_TRUE(requester_idle(rig));

  Sent sent;
  sent.take(peer.rx);
  std::vector<std::uint32_t> offsets;
  for (const auto& r : sent.requests) offsets.push_back(r.begin);
  // Chunk 1, at offset 16384, is left out, and the skip does not stop the chunks after it.
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 2 * core::kChunkSize, 3 * core::kChunkSize}));
  EXPECT_EQ(rig.count_logged(Level::Warn, kLiveTarget,
                             fmt::format("we already requested {} previously", duplicate.debug_text()), kRequesterSpan),
            1u);
}

// ---- how it ends ----

TEST(ChunkRequester, with_the_download_done_tells_an_uninterested_peer_and_disconnects_it_100ms_later) {
  LiveRig rig;
  // Only piece 9 is missing, and the peer lacks it.
  auto bare = rig.bare(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8});
  LiveTorrent& live = *bare.live;
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {3});
  // Uses up the time a new peer is given to declare interest. Without this the requester would
  // wait for the peer instead of disconnecting it.
  rig.clock.advance(kInterestGrace);  // connected long ago
  on_unchoke(*peer.handler);
  run_requester(rig, peer);
  ASSERT_TRUE(requester_idle(rig));

  {
    // The lock's scope ends before the signal below, so the woken requester can take the mutex and
    // sees the torrent complete.
    std::unique_lock lock(live.locked_mutex);
    live.locked.chunks->mark_piece_verified(*live.lengths.validate_piece_index(9));
  }
  live.new_pieces_signal.notify_waiters();
  ASSERT_TRUE(rig.wait_logged(Level::Debug, kLiveTarget,
                              "nothing left to do, neither of us is interested, disconnecting peer", kRequesterSpan));
  Sent sent;
  ASSERT_TRUE(wait_for([&] {
    sent.take(peer.rx);
    return sent.count("Disconnect(Ok)") == 1;
  }));
  EXPECT_EQ(sent.kinds, (std::vector<std::string>{"Interested", "NotInterested", "Disconnect(Ok)"}));

  // The task's heartbeat and the requester's 100 ms.
  ASSERT_TRUE(rig.clock.wait_parked(2)) << rig.clock.parked();
  // One millisecond short of the delay both timers must still be parked; the next step of 1 ms
  // completes the 100 ms.
  rig.clock.advance(99ms);
  EXPECT_EQ(rig.clock.parked(), 2u) << "it waits 100 ms before it ends";
  EXPECT_EQ(rig.tasks_ended(kRequesterSpan), 0u);
  rig.clock.advance(1ms);
  EXPECT_TRUE(requester_finished(rig));
}

TEST(ChunkRequester, with_the_download_done_keeps_an_interested_peer_and_looks_again_every_5s) {
  LiveRig rig;
  auto bare = rig.bare(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  LiveTorrent& live = *bare.live;
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {3}, true);
  // The grace for new peers has to be over here too, or the peer would be kept for that reason
  // once its interest is cleared below.
  rig.clock.advance(kInterestGrace);  // connected long ago
  run_requester(rig, peer);

  // The task's heartbeat and the requester's 5 s.
  ASSERT_TRUE(rig.clock.wait_parked(2)) << rig.clock.parked();
  Sent sent;
  sent.take(peer.rx);
  EXPECT_TRUE(sent.kinds.empty()) << "never interested, so no NotInterested; the peer stays";

  // Changes the flag directly and gives no signal, so what wakes the requester is its own timer.
  // Going through a handler function might wake it earlier and hide the 5 s interval.
  ASSERT_TRUE(with_live_state(live, peer.addr, [](LivePeerState& s) { s.peer_interested = false; }));
  // The requester looks again only when its 5 s are up.
  rig.clock.advance(5s - 1ms);
  EXPECT_EQ(rig.clock.parked(), 2u) << "nothing is due before 5 s";
  sent.take(peer.rx);
  EXPECT_TRUE(sent.kinds.empty());
  rig.clock.advance(1ms);
  ASSERT_TRUE(wait_for([&] {
    sent.take(peer.rx);
    return sent.count("Disconnect(Ok)") == 1;
  }));
  EXPECT_EQ(sent.kinds, (std::vector<std::string>{"Disconnect(Ok)"}));
  // The heartbeat, due again at 10 s, and the requester's 100 ms before it ends.
  ASSERT_TRUE(rig.clock.wait_parked(2)) << rig.clock.parked();
  rig.clock.advance(100ms);
  EXPECT_TRUE(requester_finished(rig));
}

// A leecher may say it is interested only on its next periodic pass, seconds after it connected.
TEST(ChunkRequester, with_the_download_done_gives_a_new_peer_30s_to_say_it_is_interested) {
  constexpr std::string_view kGraceWait = "neither of us is interested yet, giving the new peer time";
  struct Case {
    const char* name;
    bool interested_at_10s;
  };
  for (const Case c : {Case{"stays uninterested", false}, Case{"says it is interested after 10 s", true}}) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    auto bare = rig.bare(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {3});
    run_requester(rig, peer);
    Sent sent;
    // Until the requester has looked at the clock's time (its `looks`-th look), or let the peer go,
    // and has parked its next wait beside the task's heartbeat: the clock moved next wakes it.
    const auto looked = [&](std::size_t looks) {
      return wait_for([&] {
               sent.take(peer.rx);
               return sent.count("Disconnect(Ok)") > 0 ||
                      rig.count_logged(Level::Debug, kLiveTarget, kGraceWait, kRequesterSpan) >= looks;
             }) &&
             rig.clock.wait_parked(2);
    };
    ASSERT_TRUE(looked(1));
    EXPECT_EQ(sent.count("Disconnect(Ok)"), 0u) << "let go at once";

    rig.clock.advance(10s);
    ASSERT_TRUE(looked(2));
    if (c.interested_at_10s) on_interested(*peer.handler);
    rig.clock.advance(19s);  // 29 s
    // An interested peer is past the grace branch, so no third grace message can be waited for in
    // that case.
    if (!c.interested_at_10s) {
      ASSERT_TRUE(looked(3));
    }
    sent.take(peer.rx);
    EXPECT_EQ(sent.count("Disconnect(Ok)"), 0u) << "let go within the grace";

    // The look at 29 s must have parked a wait of at most 1 s. A full 5 s wait from there would
    // run to 34 s and miss the end of the grace.
    rig.clock.advance(1s);  // 30 s: the grace is over
    if (!c.interested_at_10s) {
      ASSERT_TRUE(wait_for([&] {
        sent.take(peer.rx);
        return sent.count("Disconnect(Ok)") > 0;
      }));
      EXPECT_EQ(sent.kinds, (std::vector<std::string>{"Disconnect(Ok)"}));
      continue;
    }
    rig.clock.advance(15s);
    // This check expects the wait to fail: for 200 ms of polling, at 45 s on the rig's clock, no
    // command may turn up.
    EXPECT_FALSE(wait_for(
        [&] {
          sent.take(peer.rx);
          return !sent.kinds.empty();
        },
        200ms))
        << "an interested peer stays";
    EXPECT_EQ(rig.tasks_ended(kRequesterSpan), 0u);
  }
}

TEST(ChunkRequester, ends_with_success_once_the_peer_has_left_the_table) {
  struct Case {
    const char* name;
    bool budget_spent;  // waiting for a request permit rather than for work
  };
  for (const Case c : {Case{"waiting for work", false}, Case{"waiting for a request permit", true}}) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    auto bare = rig.bare();
    LiveTorrent& live = *bare.live;
    auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {7});
    on_unchoke(*peer.handler);
    // Takes all 128 permits and forgets them, so they do not return when the guard is destroyed.
    // The unchoke has to come first, because it is what sets the budget.
    if (c.budget_spent) peer.handler->request_permits.try_acquire(kRequestBudget)->forget();
    run_requester(rig, peer);
    if (c.budget_spent) {
      // A chunk is entered as outstanding before its permit is obtained, so a non-empty set shows
      // that the requester has reserved the piece and reached the permit wait.
      ASSERT_TRUE(wait_for([&] {
        return with_live_state(live, peer.addr, [](LivePeerState& s) { return !s.inflight_requests.empty(); })
            .value_or(false);
      }));
    } else {
      ASSERT_TRUE(requester_idle(rig));
    }

    // The peer is removed before the wake-up. In the other order the requester could find it still
    // in the table and go back to waiting.
    ASSERT_TRUE(live.peer_table.remove_peer(peer.addr));
    if (c.budget_spent) {
      // One permit is enough to resume the requester, which must then notice that the peer is gone
      // and not send the chunk it was holding.
      peer.handler->request_permits.add_permits(1);
    } else {
      live.new_pieces_signal.notify_waiters();
    }
    EXPECT_TRUE(requester_finished(rig));
    Sent sent;
    sent.take(peer.rx);
    // When waiting for work, the four chunks of piece 7 went out before the removal; when waiting
    // for a permit, none did.
    EXPECT_EQ(sent.requests.size(), c.budget_spent ? 0u : 4u);
  }
}

// ---- reserving ----

TEST(ReserveNextNeededPiece, follows_file_order_and_never_gives_one_piece_to_two_peers) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  const std::vector<std::uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<RequesterPeer> peers;
  peers.push_back(requester_peer(bare.live, ep("127.0.0.2", 6881), all));
  peers.push_back(requester_peer(bare.live, ep("127.0.0.3", 6881), all));
  for (auto& p : peers) on_unchoke(*p.handler);

  std::vector<std::uint32_t> order;
  std::set<std::uint32_t> seen;
  // The two peers take turns until a whole round reserves nothing. The nine missing pieces go out
  // as 7 and 8, 9 and 4, 5 and 6, 1 and 3, then 0 to the first peer; the sixth round ends the
  // loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (auto& p : peers) {
      auto got = reserve_next_needed_piece(*p.handler);
      ASSERT_TRUE(got) << got.error().chain_text();
      if (got->outcome != ReserveOutcome::Reserved) continue;
      progress = true;
      EXPECT_TRUE(seen.insert(got->piece).second) << "piece " << got->piece << " reserved twice";
      EXPECT_EQ(holder_of(live, got->piece), p.addr);
      EXPECT_FALSE(needed(live, got->piece));
      order.push_back(got->piece);
    }
  }
  // Files by path: "a/a" (pieces 7-9), "a/b" (4-7), "a-b" (1-4), "b/x" (0-1); piece 2 is had.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{7, 8, 9, 4, 5, 6, 1, 3, 0}));
}

TEST(ReserveNextNeededPiece, answers_by_the_peer_s_state) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {5});

  // A new peer starts out choked, so piece 5 is refused even though it is needed and the peer has
  // it.
  auto got = reserve_next_needed_piece(*peer.handler);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, ReserveOutcome::NothingToReserve);
  EXPECT_TRUE(rig.logged(Level::Debug, kLiveTarget, "we are choked, can't reserve next piece"));

  on_unchoke(*peer.handler);
  auto lacking = requester_peer(bare.live, ep("127.0.0.3", 6881), {2});  // only a piece we have
  on_unchoke(*lacking.handler);
  got = reserve_next_needed_piece(*lacking.handler);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, ReserveOutcome::NothingToReserve);

  const auto connecting = ep("127.0.0.4", 6881);
  // A connecting peer has a table entry but no live state, which is reported differently from an
  // address that is not in the table at all.
  put_peer(live, connecting, status_value(PeerStatusKind::Connecting));
  LivePeerHandler not_live(connecting, bare.live, counters_of(live, connecting), peer.handler->tx, false);
  got = reserve_next_needed_piece(not_live);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, ReserveOutcome::PeerNotLive);

  // This address was not put in the table, so there are no counters to look up and the handler
  // gets fresh ones.
  LivePeerHandler unknown(ep("127.0.0.5", 6881), bare.live, std::make_shared<PeerActivityCounters>(),
                          peer.handler->tx, false);
  got = reserve_next_needed_piece(unknown);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, ReserveOutcome::PeerUnknown);

  {
    std::unique_lock lock(live.locked_mutex);
    // Resetting the tracker stands for a paused torrent. The peer used next is live and unchoked,
    // so neither of those earlier answers can hide the error.
    live.locked.chunks.reset();
  }
  got = reserve_next_needed_piece(*peer.handler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain_text(), "chunk tracker empty, torrent was paused");
}

// ---- stealing ----

TEST(ChunkRequester, takes_over_pieces_held_over_10x_its_average_before_reserving_and_over_3x_when_idle) {
  struct Case {
    const char* name;
    core::Duration held;
    std::vector<std::uint32_t> stealer_has;
    std::vector<std::uint32_t> expected_pieces;  // in the order first requested
  };
  // With an average of 2 s the limits are 20 s before reserving and 6 s when idle. So 21 s passes
  // the first, 19 s passes the second after piece 8 was reserved, 7 s passes the second at once,
  // and 5 s passes neither.
  const std::vector<Case> cases = {
      {"held 21 s: taken before reserving piece 8", 21s, {7, 8}, {7, 8}},
      {"held 19 s: piece 8 first, then taken when idle", 19s, {7, 8}, {8, 7}},
      {"held 7 s, nothing to reserve: taken", 7s, {7}, {7}},
      {"held 5 s, nothing to reserve: left", 5s, {7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    auto bare = rig.bare();
    LiveTorrent& live = *bare.live;
    auto holder = requester_peer(bare.live, ep("127.0.0.2", 6881), {7});
    // The hold is recorded before the clock moves, so its age equals `held` when the stealer
    // starts.
    hold_piece(live, 7, holder.addr);
    rig.clock.advance(c.held);

    auto stealer = requester_peer(bare.live, ep("127.0.0.3", 6881), c.stealer_has);
    average_two_seconds(stealer);
    on_unchoke(*stealer.handler);
    run_requester(rig, stealer);
    ASSERT_TRUE(requester_idle(rig));
    Sent sent;
    sent.take(stealer.rx);
    EXPECT_EQ(sent.pieces(), c.expected_pieces);
    // When nothing was taken the original holder must still be recorded, so a refused steal leaves
    // the reservation alone.
    EXPECT_EQ(holder_of(live, 7), c.expected_pieces.empty() ? holder.addr : stealer.addr);
  }
}

TEST(TrySteal, takes_the_piece_over_counts_it_and_cancels_the_holder_s_requests) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  auto holder = requester_peer(bare.live, ep("127.0.0.2", 6881), {7});
  hold_piece(live, 7, holder.addr);
  // One outstanding chunk at the holder gives the steal something to cancel; the Cancel must
  // repeat that chunk's offset and size.
  const auto asked = chunk_of(live.lengths, 7, 1);
  ASSERT_TRUE(with_live_state(live, holder.addr, [&](LivePeerState& s) { s.inflight_requests.insert(asked); }));
  rig.clock.advance(21s);
  auto stealer = requester_peer(bare.live, ep("127.0.0.3", 6881), {7});
  average_two_seconds(stealer);

  // 21 s is over the limit of 10 * 2 s. The stealer has not been unchoked, so taking over a piece
  // does not depend on the choke state.
  EXPECT_EQ(try_steal_piece(*stealer.handler, 10.0), 7u);
  EXPECT_EQ(holder_of(live, 7), stealer.addr);
  EXPECT_FALSE(needed(live, 7)) << "a steal leaves the needed bit alone";
  EXPECT_EQ(holder.handler->counters->pieces_lost.load(), 1u);
  EXPECT_EQ(stealer.handler->counters->pieces_taken.load(), 1u);
  EXPECT_EQ(live.peer_table.counters().steals.load(), 1u);
  Sent to_holder;
  to_holder.take(holder.rx);
  EXPECT_EQ(to_holder.cancels,
            (std::vector<peer_protocol::Cancel>{{peer_protocol::Request{7, asked.offset, asked.size}}}));
  EXPECT_TRUE(rig.logged(Level::Debug, kLiveTarget,
                         "will steal piece 7 from 127.0.0.2:6881: elapsed time 21s, my avg piece time: 2s"));
  EXPECT_EQ(try_steal_piece(*stealer.handler, 10.0), std::nullopt) << "its own piece now";
}

TEST(TrySteal, refuses_without_own_pieces_while_written_when_lacking_the_piece_or_not_live) {
  enum class Refusal { NoCompletedPiece, PieceBeingWritten, StealerLacksPiece, StealerNotLive };
  for (const Refusal refusal : {Refusal::NoCompletedPiece, Refusal::PieceBeingWritten, Refusal::StealerLacksPiece,
                                Refusal::StealerNotLive}) {
    // The trace shows the enumerator's number: 0 is NoCompletedPiece and 3 is StealerNotLive.
    SCOPED_TRACE(static_cast<int>(refusal));
    LiveRig rig;
    auto bare = rig.bare();
    LiveTorrent& live = *bare.live;
    auto holder = requester_peer(bare.live, ep("127.0.0.2", 6881), {7});
    hold_piece(live, 7, holder.addr);
    // At 100 s the hold is far over 3 * 2 s = 6 s, so the age cannot be the reason for a refusal
    // and each case tests its own condition.
    rig.clock.advance(100s);

    const auto addr = ep("127.0.0.3", 6881);
    std::shared_ptr<LivePeerHandler> stealer;
    if (refusal == Refusal::StealerNotLive) {
      put_peer(live, addr, status_value(PeerStatusKind::Connecting));
      stealer = std::make_shared<LivePeerHandler>(addr, bare.live, counters_of(live, addr), holder.handler->tx, false);
    } else {
      stealer = requester_peer(bare.live, addr, refusal == Refusal::StealerLacksPiece ? std::vector<std::uint32_t>{8}
                                                                                 : std::vector<std::uint32_t>{7})
                    .handler;
    }
    // Without a finished piece there is no average to compare the hold with, so the first case
    // leaves the counters at zero.
    if (refusal != Refusal::NoCompletedPiece) {
      stealer->counters->verified_pieces = 1;
      stealer->counters->piece_time_ms = 2000;
    }
    // A shared hold on the piece's lock stands for a write in progress. It stays held through the
    // call on this same thread, so try_steal_piece has to give up at once instead of waiting for
    // the lock.
    std::shared_lock writing(live.piece_locks[7], std::defer_lock);
    if (refusal == Refusal::PieceBeingWritten) writing.lock();

    EXPECT_EQ(try_steal_piece(*stealer, 3.0), std::nullopt);
    EXPECT_EQ(holder_of(live, 7), holder.addr);
    EXPECT_EQ(live.peer_table.counters().steals.load(), 0u);
    EXPECT_EQ(rig.logged(Level::Debug, kLiveTarget, "attempted to steal but peer was writing"),
              refusal == Refusal::PieceBeingWritten);
  }
}

// ---- choke and unchoke ----

TEST(OnChoke, gives_outstanding_requests_back_and_wakes_waiting_requesters) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {7, 8});
  const auto other = ep("127.0.0.3", 6881);
  hold_piece(live, 7, peer.addr);
  hold_piece(live, 8, other);  // taken over by another peer meanwhile
  const std::unordered_set<core::ChunkInfo, ChunkInfoHash> asked = {
      chunk_of(live.lengths, 7, 0), chunk_of(live.lengths, 7, 1), chunk_of(live.lengths, 8, 0)};
  ASSERT_TRUE(with_live_state(live, peer.addr, [&](LivePeerState& s) { s.inflight_requests = asked; }));
  // Sets the budget with three requests outstanding, 128 - 3 = 125, which is compared again after
  // the choke.
  on_unchoke(*peer.handler);

  asio::io_context io;
  bool woken = false;
  asio::co_spawn(io, completes(live.new_pieces_signal.notified()),
                 [&](std::exception_ptr, bool done) { woken = done; });
  // Runs the waiter up to its suspension, so it is registered before on_choke gives the signal.
  io.poll();
  on_choke(*peer.handler);
  io.run_for(20s);  // returns once the waiter has woken: nothing else is queued

  EXPECT_TRUE(woken);
  {
    std::shared_lock lock(peer.handler->choked_mutex);
    EXPECT_TRUE(peer.handler->choked);
  }
  // Copies both sets in one access to the entry, so they show the same moment: requests must have
  // moved from one to the other, not been dropped.
  const auto sets = with_live_state(live, peer.addr, [](LivePeerState& s) {
    return std::make_pair(s.inflight_requests, s.released_requests);
  });
  ASSERT_TRUE(sets);
  EXPECT_TRUE(sets->first.empty());
  EXPECT_EQ(sets->second, asked);
  // The choked peer still held piece 7, so it becomes needed again and loses its holder. Piece 8
  // belongs to someone else, and marking it needed would let it be reserved a second time.
  EXPECT_TRUE(needed(live, 7));
  EXPECT_FALSE(needed(live, 8)) << "left to the peer that took it over";
  EXPECT_FALSE(holder_of(live, 7));
  EXPECT_EQ(holder_of(live, 8), other) << "another peer's reservation stays";
  EXPECT_EQ(peer.handler->request_permits.available_permits(), kRequestBudget - asked.size())
      << "a choke takes no permits";
}

TEST(OnUnchoke, sets_the_budget_to_128_minus_what_is_outstanding_however_often_it_comes) {
  LiveRig rig;
  auto bare = rig.bare();
  LiveTorrent& live = *bare.live;
  auto peer = requester_peer(bare.live, ep("127.0.0.2", 6881), {7, 8});
  ASSERT_TRUE(with_live_state(live, peer.addr, [&](LivePeerState& s) {
    // Four chunks of piece 7 and one of piece 8 make five outstanding, so the budget becomes 128 -
    // 5 = 123.
    for (std::uint32_t c = 0; c < 4; ++c) s.inflight_requests.insert(chunk_of(live.lengths, 7, c));
    s.inflight_requests.insert(chunk_of(live.lengths, 8, 0));
  }));
  const core::Semaphore& permits = peer.handler->request_permits;

  on_unchoke(*peer.handler);
  EXPECT_EQ(permits.available_permits(), kRequestBudget - 5);
  {
    std::shared_lock lock(peer.handler->choked_mutex);
    EXPECT_FALSE(peer.handler->choked);
  }
  EXPECT_TRUE(rig.logged(Level::Trace, kLiveTarget, "we are unchoked"));
  on_unchoke(*peer.handler);
  EXPECT_EQ(permits.available_permits(), kRequestBudget - 5) << "a second Unchoke does not add another budget";

  // Leaves 123 - 20 = 103 permits while only three more chunks are recorded below. The two numbers
  // are out of step on purpose of the check: the result must come from the eight outstanding
  // chunks, 128 - 8 = 120, and not from the permits left.
  permits.try_acquire(20)->forget();  // twenty requests sent
  ASSERT_TRUE(with_live_state(live, peer.addr, [&](LivePeerState& s) {
    for (std::uint32_t c = 1; c < 4; ++c) s.inflight_requests.insert(chunk_of(live.lengths, 8, c));
  }));
  on_unchoke(*peer.handler);
  EXPECT_EQ(permits.available_permits(), kRequestBudget - 8);
}

}  // namespace
}  // namespace vezadivo
