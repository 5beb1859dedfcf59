// Received blocks: the arrival checks, the write, the hash check (and what becomes of a piece
// whose check is cut short), fatal write errors, the have-bitfield flush, what finishing the
// download does to the peers, and blocks written later by the session's disk writer.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "live_test_support.hpp"
#include "net_test_support.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using namespace live_test;
using core::Level;

// The log target under which a piece's hash verdict appears; hash_checks counts events on it to
// tell how often a piece was checked.
constexpr std::string_view kFileOpsTarget = "vezadivo::file_ops";
// 65536 bytes: four chunks of 16384. Tests on the default shape rely on this as the piece length.
constexpr std::uint32_t kPieceBytes = 4 * core::kChunkSize;

// An in-memory have bitmap that counts its flushes.
class CountingHaveBitmap final : public HaveBitmap {
 public:
  // The counter is shared rather than owned, because the bitmap itself disappears into the chunk
  // progress while the test still has to read the count.
  CountingHaveBitmap(BitVec bits, std::shared_ptr<std::atomic<int>> flushes)
      : bits_(std::move(bits)), flushes_(std::move(flushes)) {}

  std::unique_ptr<HaveBitmap> into_boxed() && override {
    // The bits move to the new object but the counter is only copied as a pointer, so flushes made
    // through either object add to the same number.
    return std::make_unique<CountingHaveBitmap>(std::move(bits_), flushes_);
  }
  std::span<const std::uint8_t> bytes() const override { return bits_.bytes(); }
  std::span<std::uint8_t> bytes_mut() override { return bits_.bytes_mut(); }
  Result<void> flush() override {
    // Only counts; it touches no disk and cannot fail.
    ++*flushes_;
    return {};
  }

 private:
  BitVec bits_;
  std::shared_ptr<std::atomic<int>> flushes_;
};

struct TorrentSetup {
  // Piece 2 is had from the start, so totals of had bytes begin at one piece, not at zero.
  std::vector<std::uint32_t> have = {2};
  std::optional<std::vector<std::uint32_t>> selected;  // every piece when absent
  bool blocking_sections = false;
  std::optional<std::size_t> disk_queue;  // capacity of the session's deferred-write queue, when it has one
};

// The test's view of one connection. Commands the engine sends to the peer pile up in rx, where
// next_command reads them; dropping rx is how a test plays a connection that has ended.
struct Peer {
  tcp::endpoint addr;
  std::shared_ptr<LivePeerHandler> handler;
  PeerCommandReceiver rx;

  [[nodiscard]] PeerActivityCounters& counters() const { return *handler->counters; }
};

// A live torrent over real piece hashes, as the controller hands it over, with no task running.
class Torrent {
 public:
  // Builds the paused state by hand (content, metadata, bitmaps, files) and then goes live through
  // resume, so a first start and a restart after a pause take the same path. It also stores the
  // new metadata, and a changed common when the setup asks for one, in the rig, which must outlive
  // the torrent.
  Torrent(LiveRig& rig, const TorrentShape& shape, const TorrentSetup& setup = {})
      : rig_(rig), content(content_of(shape)) {
    rig.metadata = metadata_for(shape, content);
    if (setup.blocking_sections || setup.disk_queue) {
      // The options are changed on a copy, and the rig is then pointed at it, so whoever already
      // holds the earlier object keeps seeing its old values.
      auto common = std::make_shared<TorrentCommon>(*rig.common);
      if (setup.blocking_sections) {
        common->connection.blocking = BlockingSectionPolicy{true, rig.runtime->blocking_executor()};
      }
      if (setup.disk_queue) {
        // The engine gets the sending end and the test keeps the receiving one. No writer task
        // exists, so a queued job stays put until a test takes it out.
        auto [tx, rx] = core::channel<DiskJob>(*setup.disk_queue);
        common->disk_write_tx.emplace(std::move(tx));
        disk_jobs.emplace(std::move(rx));
      }
      rig.common = std::move(common);
    }
    const auto& lengths = rig.metadata->lengths;
    // Rounds the piece count up to whole bytes, as a bitfield on the wire has it: 10 pieces give
    // (10 + 7) / 8 * 8 = 16 bits.
    const std::size_t bits = (std::size_t{lengths.total_pieces()} + 7) / 8 * 8;
    BitVec have(bits);
    for (const auto piece : setup.have) have.set(piece);
    BitVec selected(bits);
    if (setup.selected) {
      for (const auto piece : *setup.selected) selected.set(piece);
    } else {
      // Only real pieces are selected; the padding bits after the last piece stay clear.
      selected.set_range(0, lengths.total_pieces(), true);
    }
    auto chunks = chunk_progress_new(std::make_unique<CountingHaveBitmap>(std::move(have), flushes),
                                     std::move(selected), lengths, rig.metadata->file_list);
    EXPECT_TRUE(chunks) << chunks.error().chain_text();
    auto files = FilesystemStorageFactory().create_filesystem_backend(rig.common->options.storage,
                                                                      rig.metadata->file_list);
    EXPECT_TRUE(files) << files.error().chain_text();
    // The probe sits between the torrent and the real files, so a test can make reads or writes
    // fail and still compare what reached the disk.
    resume(PausedTorrent{std::move(*chunks), std::make_unique<ProbedStorage>(std::move(*files), storage), rig.common,
                         rig.metadata, std::make_shared<StreamRegistry>()});
  }

  // Live again from what a pause handed back, as the controller resumes it.
  void resume(PausedTorrent paused) {
    auto [peer_tx, peer_rx] = core::unbounded_channel<tcp::endpoint>();
    auto [upload_tx, upload_rx] = core::unbounded_channel<UploadJob>();
    auto [fatal_tx, fatal_rx] = core::oneshot<Error>();
    // Replaces the receiver of an earlier life. Each LiveTorrent gets a fresh one-shot sender, so
    // its fatal error can be reported once again.
    rig_.fatal_errors.emplace(std::move(fatal_rx));
    live = std::make_shared<LiveTorrent>(std::move(paused), std::move(fatal_tx), rig_.root.child_token(),
                                         rig_.session->counters(), std::move(peer_tx), std::move(upload_tx));
  }

  [[nodiscard]] const core::TorrentLengths& lengths() const { return live->lengths; }

  // Enters a live peer in the table and builds its connection handler. The table entry and the
  // handler share one command channel and, through counters_of, one set of counters, so it does
  // not matter which of them the engine uses. The default bitfield is empty, which suits tests
  // that push blocks but never let the engine pick a piece.
  Peer add_peer(const tcp::endpoint& addr, BitVec bitfield = BitVec(0)) {
    auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
    LivePeerState state = live_peer_state_new(peer_id_of(0x21), tx, false);
    state.bitfield = std::move(bitfield);
    put_peer(*live, addr, PeerStatus{std::move(state)});
    auto handler = std::make_shared<LivePeerHandler>(addr, live, counters_of(*live, addr), tx, false);
    return Peer{addr, std::move(handler), std::move(rx)};
  }

  // A connection whose peer has no entry in the table.
  Peer detached_peer(const tcp::endpoint& addr) {
    auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
    auto handler = std::make_shared<LivePeerHandler>(addr, live, std::make_shared<PeerActivityCounters>(), tx, false);
    return Peer{addr, std::move(handler), std::move(rx)};
  }

  // Steps through the piece's chunks to the one wanted. The index must be below the piece's chunk
  // count, since the iterator is not checked against the end.
  [[nodiscard]] core::ChunkInfo chunk(std::uint32_t piece, std::uint32_t index) const {
    const auto chunks = lengths().iter_piece_chunks(*lengths().validate_piece_index(piece));
    auto it = chunks.begin();
    for (std::uint32_t i = 0; i < index; ++i) ++it;
    return *it;
  }

  // The block as the peer sends it: its true bytes.
  [[nodiscard]] peer_protocol::Piece block(const core::ChunkInfo& chunk) const {
    // The block's place in the whole torrent, across file borders: chunk 1 of piece 1 starts at 1
    // * 65536 + 16384 = 81920.
    const std::uint64_t at = std::uint64_t{chunk.piece_index} * lengths().piece_length() + chunk.offset;
    return {chunk.piece_index, chunk.offset,
            peer_protocol::ByteString(std::string_view(content).substr(at, chunk.size))};
  }

  // Records the chunk as asked of this peer, which the arrival check looks for. It needs a live
  // table entry and does not reserve the piece.
  void request(const Peer& peer, const core::ChunkInfo& chunk) {
    ASSERT_TRUE(live->peer_table.get_mut(peer.addr, [&](PeerEntry& entry) {
      entry.status.live()->inflight_requests.insert(chunk);
    }));
  }

  // In flight at `holder` (reserved by nobody when absent).
  void put_in_flight(std::uint32_t piece, std::optional<tcp::endpoint> holder) {
    // The reservation and its holder are set under one lock, so an engine thread cannot see the
    // piece taken but not yet held.
    std::unique_lock lock(live->locked_mutex);
    live->locked.chunks->reserve_needed_piece(*lengths().validate_piece_index(piece));
    // The start time comes from the engine's clock, which tests advance by hand; the piece time
    // credited on completion counts from here. Without a holder the piece is neither needed nor in
    // flight.
    if (holder) live->locked.pieces_in_flight[piece] = InflightPiece{*holder, core::EngineClock::now()};
  }

  // Reserved for the peer with every chunk requested, as its requester would leave it.
  void reserve(const Peer& peer, std::uint32_t piece) {
    put_in_flight(piece, peer.addr);
    for (const auto& chunk : lengths().iter_piece_chunks(*lengths().validate_piece_index(piece))) request(peer, chunk);
  }

  // On the runtime's workers, as the connection's reader would: a blocking section hands its result
  // back to an executor that outlives it. The coroutine refers to `piece` until it ends.
  std::future<Result<void>> arrive_later(const Peer& peer, const peer_protocol::Piece& piece) {
    return asio::co_spawn(rig_.runtime->executor(), on_piece_arrival(*peer.handler, piece), asio::use_future);
  }

  // Delivers one block and waits for the verdict. With writes done in place the answer to a
  // piece's last block includes the hash check; with a disk queue it only says that the block was
  // accepted and queued.
  Result<void> arrive(const Peer& peer, const peer_protocol::Piece& piece) {
    auto done = arrive_later(peer, piece);
    // It must end before we return, whatever the verdict.
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "arrival did not finish in time";
    // If the wait above ran out, this still blocks until the coroutine ends. Returning earlier
    // could destroy the block it refers to.
    return done.get();
  }

  // Several blocks as one read brings them: in one blocking section.
  Result<void> arrive_all(const Peer& peer, const std::vector<peer_protocol::PeerMessage>& run) {
    auto done = asio::co_spawn(rig_.runtime->executor(), on_pieces_arrival(*peer.handler, run), asio::use_future);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << "arrival did not finish in time";
    return done.get();
  }

  // Reserves the piece for the peer and delivers all its blocks; the last block's answer.
  Result<void> deliver_piece(const Peer& peer, std::uint32_t piece) {
    // Reserving first is required: blocks that were not requested, or whose piece is not held by
    // the peer, are refused or dropped.
    reserve(peer, piece);
    Result<void> last;
    for (const auto& chunk : lengths().iter_piece_chunks(*lengths().validate_piece_index(piece))) {
      last = arrive(peer, block(chunk));
      // Stops at the first failure, so a later block's answer cannot hide it.
      if (!last) break;
    }
    return last;
  }

  // Runs the queued writes here, in queue order, as the disk writer would; how many ran.
  std::size_t run_disk_jobs() {
    // Runs on the calling thread until the queue is empty, including jobs that arrive meanwhile.
    // It needs a torrent set up with a disk queue.
    std::size_t ran = 0;
    for (auto job = disk_jobs->try_receive(); job; job = disk_jobs->try_receive()) {
      (*job)();
      ++ran;
    }
    return ran;
  }

  // Runs f on the chunk progress under the shared lock. The progress must be present, so this
  // cannot be called on a torrent that was paused and not resumed. What f returns leaves the lock,
  // so it should be a value and not a view into the progress.
  template <class F>
  auto with_chunks(F&& f) const {
    std::shared_lock lock(live->locked_mutex);
    return f(*live->locked.chunks);
  }

  [[nodiscard]] std::string file_bytes(std::string_view relative) const {
    return test_support::read_file(rig_.dir.path() / relative);
  }

 private:
  // Declared ahead of the public members, and so initialised before them; the constructor's
  // initialiser list follows that order.
  LiveRig& rig_;

 public:
  std::string content;
  // Both this counter and the storage probe have their initial values before the constructor body
  // hands them on. They are shared, so they carry over a pause and resume, unlike the live
  // torrent.
  std::shared_ptr<std::atomic<int>> flushes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<StorageProbe> storage = std::make_shared<StorageProbe>();
  std::shared_ptr<LiveTorrent> live;
  std::optional<core::Receiver<DiskJob>> disk_jobs;  // the disk writer's side, with a deferred-write queue
};

// Runs the wait on an io_context of its own and answers false when it does not complete within the
// bound. Tests create the awaitable before the event they expect, so that the wake-up is not
// missed.
bool notified(asio::awaitable<void> wait) {
  asio::io_context io;
  return vezadivo::testing::run_bounded(io, completes(std::move(wait))).value_or(false);
}

// Takes one command off the queue without waiting; nothing when it is empty. Each call consumes,
// so calling twice checks two successive commands.
std::optional<std::string> next_command(const PeerCommandReceiver& rx) {
  auto command = rx.try_receive();
  if (!command) return std::nullopt;
  return to_debug_string(*command);
}

BitVec peer_bitfield(const core::TorrentLengths& lengths, std::vector<std::uint32_t> pieces) {
  BitVec bits = empty_peer_bitfield(lengths);
  for (const auto piece : pieces) bits.set(piece);
  return bits;
}

// Half open: range(1, 9) gives pieces 1 to 8. It is empty when first is not below end.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t end) {
  std::vector<std::uint32_t> out;
  for (auto i = first; i < end; ++i) out.push_back(i);
  return out;
}

// Passes every event on to the rig's capture, but the thread that logs `message` (the first time)
// waits there until released: a step of the engine stopped at a known point. Installed for its
// lifetime, and releases the thread when it goes, so a failing test cannot leave it waiting.
class Hold {
 public:
  Hold(LiveRig& rig, std::string message) : sink_(std::make_shared<Sink>(rig.sink, std::move(message))) {
    // Trace is needed because the events waited for, such as a matching hash, are logged at that
    // level.
    core::set_log_sink(sink_, Level::Trace);
  }
  ~Hold() {
    // The waiting thread is released before the rig's own sink goes back in, so leaving the scope
    // early through a failed assertion does not leave it stopped.
    release();
    core::set_log_sink(sink_->inner, Level::Trace);
  }
  // A copy would release the thread and restore the sink as soon as it was destroyed, while the
  // other Hold still relied on both.
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // False when no thread logged the message within 10 seconds. The flag is checked before
  // sleeping, so a thread that got there first is noticed too.
  [[nodiscard]] bool wait_held() {
    std::unique_lock lock(sink_->mutex);
    return sink_->changed.wait_for(lock, 10s, [&] { return sink_->held; });
  }
  void release() {
    std::lock_guard lock(sink_->mutex);
    // The flag stays set, so a thread that reaches the message only after the release passes
    // straight through.
    sink_->released = true;
    sink_->changed.notify_all();
  }

 private:
  struct Sink final : core::LogSink {
    Sink(std::shared_ptr<core::CapturingSink> inner, std::string message)
        : inner(std::move(inner)), message(std::move(message)) {}
    void on_event(const core::Event& event) override {
      // The event is recorded before the thread stops, so it can already be found in the rig's log
      // while the thread is held.
      inner->on_event(event);
      // The whole text must match. Other events leave before the lock is taken, so they never wait
      // on the held thread's state.
      if (event.message != message) return;
      std::unique_lock lock(mutex);
      // Only the first thread is stopped; held is never reset, so later events with the same text
      // go through.
      if (held) return;
      held = true;
      changed.notify_all();
      // Bounded, should the test never come back.
      changed.wait_for(lock, 10s, [&] { return released; });
    }
    // The sink and the message are const and are read without the lock; held and released are
    // guarded by the mutex.
    const std::shared_ptr<core::CapturingSink> inner;
    const std::string message;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<Sink> sink_;
};

void unchoke(const Peer& peer) {
  // Sets the flag directly under its mutex. Tests do this before they ask the engine to reserve a
  // piece for the peer.
  std::unique_lock lock(peer.handler->choked_mutex);
  peer.handler->choked = false;
}

// Every hash check of the piece logs whether it matched.
std::size_t hash_checks(const LiveRig& rig, std::uint32_t piece) {
  // Adds up both verdicts, so a piece checked twice shows as 2 whether its hash matched or not.
  return rig.count_logged(Level::Trace, kFileOpsTarget, fmt::format("piece={} hash matches", piece)) +
         rig.count_logged(Level::Warn, kFileOpsTarget, fmt::format("the piece={} hash does not match", piece));
}

// ---- arrival ----

TEST(OnPieceArrival, refuses_blocks_that_are_out_of_range_malformed_unasked_or_from_an_unknown_peer) {
  struct Case {
    const char* name;
    std::uint32_t index;
    std::uint32_t begin;
    bool in_table;
    std::string error;
    // A block outside the torrent or off the chunk grid is refused before it is counted; one with
    // a valid position counts even when nobody asked for it.
    std::uint32_t peer_chunks;  // the peer's received_chunks afterwards
  };
  const std::string asked =
      "ChunkInfo { piece_index: 0, chunk_index: 1, absolute_index: 1, size: 16384, offset: 16384 }";
  const std::vector<Case> cases = {
      {"index past the last piece", 10, 0, true, "peer sent an invalid piece 10", 0},
      {"begin not on a chunk", 0, 1, true,
       "peer sent us an invalid piece Piece { index: 0, begin: 1, block: <16384 bytes> }", 0},
      {"never requested", 0, 0, true,
       "peer sent us a piece we did not ask. Requested pieces: {" + asked +
           "}. Got: Piece { index: 0, begin: 0, block: <16384 bytes> }",
       1},
      {"peer not in the table", 0, 0, false, "peer not found", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    Torrent t(rig, TorrentShape{});
    const auto addr = ep("127.0.0.2", 6881);
    Peer peer = c.in_table ? t.add_peer(addr) : t.detached_peer(addr);
    if (c.in_table) {
      t.reserve(peer, 0);
      ASSERT_TRUE(t.live->peer_table.get_mut(addr, [&](PeerEntry& entry) {
        // Narrows the requests made by reserve to chunk 1 alone. The block at begin 0 is then
        // valid but not asked for, and the error can list exactly one request.
        entry.status.live()->inflight_requests = {t.chunk(0, 1)};
      }));
    }
    const std::string block(core::kChunkSize, 'x');
    auto arrived = t.arrive(peer, peer_protocol::Piece{c.index, c.begin, peer_protocol::ByteString(block)});
    ASSERT_FALSE(arrived);
    EXPECT_EQ(arrived.error().chain_text(), c.error);
    EXPECT_EQ(peer.counters().received_chunks.load(), c.peer_chunks);
    // Permits start at zero here and a refused block gives none back, so a peer cannot earn room
    // for more requests by sending junk.
    EXPECT_EQ(peer.handler->request_permits.available_permits(), 0u);
    EXPECT_EQ(t.live->received_bytes.load(), 0u);
    EXPECT_EQ(rig.session->session_counters().received_bytes.load(), 0u);
    // Bits 0 to 3 are the four chunks of piece 0; a refused block must mark none of them.
    EXPECT_FALSE(t.with_chunks([](const ChunkProgress& p) { return p.chunk_bf().any_in_range(0, 4); }));
  }
}

TEST(OnPieceArrival, takes_a_block_once_and_refuses_it_the_second_time_as_not_asked) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{});
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  t.reserve(peer, 0);
  const auto first = t.block(t.chunk(0, 0));

  ASSERT_TRUE(t.arrive(peer, first));
  // The handler starts with no permits, so this one is the permit the accepted block handed back.
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 1u);
  EXPECT_EQ(t.live->received_bytes.load(), core::kChunkSize);
  EXPECT_EQ(rig.session->session_counters().received_bytes.load(), core::kChunkSize);
  // Piece 0 begins at offset 0, which is the start of the first file, so file and content can be
  // compared from their first byte.
  EXPECT_EQ(t.file_bytes("b/x").substr(0, core::kChunkSize), t.content.substr(0, core::kChunkSize));
  EXPECT_TRUE(t.with_chunks([](const ChunkProgress& c) { return c.chunk_bf().get(0); }));

  auto again = t.arrive(peer, first);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("peer sent us a piece we did not ask. Requested pieces: {"));
  EXPECT_TRUE(again.error().message().ends_with("}. Got: Piece { index: 0, begin: 0, block: <16384 bytes> }"));
  EXPECT_EQ(again.error().message().find("chunk_index: 0,"), std::string::npos) << "no longer outstanding";
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 1u);
  // The repeated block is counted as received although it was refused; the byte totals and the
  // permits count only accepted blocks.
  EXPECT_EQ(peer.counters().received_chunks.load(), 2u);
  EXPECT_EQ(t.live->received_bytes.load(), core::kChunkSize);
}

TEST(OnPieceArrival, drops_a_block_whose_request_a_choke_released_without_writing_or_returning_a_permit) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{});
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  // The piece is held by the peer but has no request entries. Only the released entry added below
  // can explain the block, so acceptance must come from there.
  t.put_in_flight(0, peer.addr);
  const auto chunk = t.chunk(0, 0);
  ASSERT_TRUE(t.live->peer_table.get_mut(peer.addr, [&](PeerEntry& entry) {
    entry.status.live()->released_requests.insert(chunk);
  }));

  // A block that was already under way when the choke came is no offence, so the arrival succeeds.
  // It uses up the released entry, which is why a second copy is refused.
  ASSERT_TRUE(t.arrive(peer, t.block(chunk)));
  EXPECT_TRUE(*t.live->peer_table.get(peer.addr, [](const PeerEntry& entry) {
    return entry.status.live()->released_requests.empty();
  }));
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 0u);
  EXPECT_EQ(peer.counters().received_chunks.load(), 1u);
  EXPECT_EQ(t.live->received_bytes.load(), 0u);
  EXPECT_FALSE(t.with_chunks([](const ChunkProgress& c) { return c.chunk_bf().get(0); }));
  // No byte other than zero in the file means that nothing was written; the check also holds for
  // an empty file.
  EXPECT_EQ(t.file_bytes("b/x").find_first_not_of('\0'), std::string::npos);
  // Once dropped, the same block is no longer expected at all.
  EXPECT_FALSE(t.arrive(peer, t.block(chunk)));
}

// ---- writing ----

TEST(OnReceivedPiece, drops_a_block_of_a_piece_no_longer_held_by_its_sender_without_writing) {
  struct Case {
    const char* name;
    // Absent means the piece is reserved but has no in-flight entry, as when another peer has just
    // completed it.
    std::optional<tcp::endpoint> holder;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"stolen", ep("127.0.0.3", 6881), "in-flight piece 0 was stolen by 127.0.0.3:6881, ignoring"},
      {"done elsewhere", std::nullopt, "in-flight piece 0 not found. it was probably completed by someone else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    Torrent t(rig, TorrentShape{});
    Peer peer = t.add_peer(ep("127.0.0.2", 6881));
    t.put_in_flight(0, c.holder);
    const auto chunk = t.chunk(0, 0);
    // With the request in place the arrival check lets the block through, so the drop is decided
    // later, where the piece's holder is looked up.
    t.request(peer, chunk);

    ASSERT_TRUE(t.arrive(peer, t.block(chunk))) << "the connection stays";
    EXPECT_TRUE(rig.logged(Level::Debug, kLiveTarget, c.debug));
    EXPECT_FALSE(t.with_chunks([](const ChunkProgress& p) { return p.chunk_bf().get(0); }));
    EXPECT_EQ(t.file_bytes("b/x").find_first_not_of('\0'), std::string::npos);
    EXPECT_FALSE(next_command(peer.rx));
    EXPECT_EQ(status_of(*t.live, peer.addr), PeerStatusKind::Live);
  }
}

TEST(OnReceivedPiece, hashes_a_completed_piece_once_then_counts_it_sets_its_have_bit_and_broadcasts_have) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{},
            TorrentSetup{.have = {2}, .selected = std::nullopt, .blocking_sections = true, .disk_queue = std::nullopt});
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  // Subscribed before the piece completes; a broadcast made earlier than the subscription would
  // not be seen.
  auto haves = t.live->have_sender.subscribe();
  t.reserve(peer, 0);

  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(t.arrive(peer, t.block(t.chunk(0, i))));
  EXPECT_EQ(hash_checks(rig, 0), 0u);
  // The clock moves after the reservation and before the last block, so the piece time must come
  // out as exactly 1500 ms.
  rig.clock.advance(1500ms);
  ASSERT_TRUE(t.arrive(peer, t.block(t.chunk(0, 3))));

  EXPECT_EQ(hash_checks(rig, 0), 1u);
  EXPECT_TRUE(rig.logged(Level::Trace, kFileOpsTarget, "piece=0 hash matches"));
  {
    std::lock_guard lock(t.storage->mutex);
    // The probe notes the thread that last wrote, under its mutex. It must not be the test's
    // thread, as the write belongs on a worker.
    EXPECT_NE(t.storage->last_writer, std::this_thread::get_id()) << "written in a blocking section";
  }
  EXPECT_TRUE(rig.logged(Level::Debug, kLiveTarget, "piece=0 successfully downloaded and verified"));
  EXPECT_EQ(t.live->verified_pieces.load(), 1u);
  EXPECT_EQ(t.live->verified_bytes.load(), kPieceBytes);
  // Piece 2, had from the start, plus piece 0: 2 * 65536 = 131072 bytes. The verified counters
  // above cover only what was downloaded.
  EXPECT_EQ(t.live->had_bytes.load(), 2 * kPieceBytes);
  EXPECT_EQ(t.live->piece_time_ms.load(), 1500u);
  EXPECT_EQ(peer.counters().verified_pieces.load(), 1u);
  EXPECT_EQ(peer.counters().verified_bytes.load(), kPieceBytes);
  EXPECT_EQ(peer.counters().piece_time_ms.load(), 1500u);
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 4u);
  EXPECT_TRUE(t.with_chunks([](const ChunkProgress& c) { return c.is_have(*c.lengths().validate_piece_index(0)); }));
  EXPECT_EQ(t.with_chunks([](const ChunkProgress& c) { return c.have_bytes(); }), 2 * kPieceBytes);
  {
    std::shared_lock lock(t.live->locked_mutex);
    EXPECT_FALSE(t.live->locked.pieces_in_flight.contains(0));
  }
  // One Have for piece 0 and then nothing: the broadcast goes out once per completed piece, not
  // once per block.
  EXPECT_EQ(haves.try_receive(), 0u);
  EXPECT_FALSE(haves.try_receive());
  EXPECT_EQ(t.file_bytes("b/x").substr(0, kPieceBytes), t.content.substr(0, kPieceBytes));
}

TEST(OnPiecesArrival, takes_a_run_of_blocks_in_order_and_stops_at_the_first_refused_one) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{},
            TorrentSetup{.have = {2}, .selected = std::nullopt, .blocking_sections = true, .disk_queue = std::nullopt});
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  t.reserve(peer, 0);
  // Out of order, as a busy peer's blocks come: the piece verifies from the blocks themselves.
  std::vector<peer_protocol::PeerMessage> run;
  for (const std::uint32_t i : {2u, 0u, 3u, 1u}) run.push_back(peer_protocol::PeerMessage{t.block(t.chunk(0, i))});
  ASSERT_TRUE(t.arrive_all(peer, run));
  // The run is handled block by block, yet the piece is hashed once, when its fourth block is in.
  EXPECT_EQ(hash_checks(rig, 0), 1u);
  EXPECT_TRUE(rig.logged(Level::Trace, kFileOpsTarget, "piece=0 hash matches"));
  EXPECT_EQ(t.live->verified_pieces.load(), 1u);
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 4u);
  EXPECT_EQ(t.file_bytes("b/x").substr(0, kPieceBytes), t.content.substr(0, kPieceBytes));

  // Piece 1's first block, a block of piece 3 that nobody asked for, then piece 1's second block.
  t.reserve(peer, 1);
  run = {peer_protocol::PeerMessage{t.block(t.chunk(1, 0))}, peer_protocol::PeerMessage{t.block(t.chunk(3, 0))},
         peer_protocol::PeerMessage{t.block(t.chunk(1, 1))}};
  // The run answers with the error of the refused block. What came before it stays written and
  // marked; what comes after it is not looked at.
  auto arrived = t.arrive_all(peer, run);
  ASSERT_FALSE(arrived);
  EXPECT_TRUE(arrived.error().chain_text().starts_with("peer sent us a piece we did not ask"))
      << arrived.error().chain_text();
  t.with_chunks([&](const ChunkProgress& c) {
    EXPECT_TRUE(c.chunk_bf().get(t.chunk(1, 0).absolute_index));
    EXPECT_FALSE(c.chunk_bf().get(t.chunk(1, 1).absolute_index)) << "nothing after the refused block";
    return 0;
  });
  // Four permits from piece 0 and one from piece 1's first block; the refused block and the one
  // behind it return none.
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 5u);
}

TEST(PieceDigests, hash_blocks_in_any_order_and_give_up_what_a_rewrite_made_stale) {
  constexpr std::uint32_t kChunk = core::kChunkSize;
  std::string piece(4 * kChunk, '\0');
  // i * 7 alone repeats in every chunk, since 16384 is a multiple of 256. The i / 5000 term shifts
  // it: chunk 0 starts with 0 and chunk 1 with 16384 / 5000 = 3, so blocks hashed in the wrong
  // order give another digest.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + i / 5000);
  const auto chunk = [](std::uint32_t i) { return core::ChunkInfo{0, i, i, kChunk, i * kChunk}; };
  const auto bytes_of = [&](std::uint32_t i) {
    return std::span(reinterpret_cast<const std::uint8_t*>(piece.data()) + std::size_t{i} * kChunk, kChunk);
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> writes;  // chunk indices in write order
    std::optional<std::uint32_t> hashed_chunks;  // none: no digest left
  };
  // The digest covers a gapless run from the piece's start. With writes 0, 2, 3 only block 0 is
  // hashed and the other two wait. Writing block 1 again after it was hashed makes the digest
  // useless, so none is left, while writing block 0 again begins a new one.
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3}, 4},
      {"out of order", {2, 0, 3, 1}, 4},
      {"a gap left", {0, 2, 3}, 1},
      {"bytes already hashed written again", {0, 1, 1}, std::nullopt},
      {"the first block again starts over", {0, 1, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceDigests digests(true);
    for (const std::uint32_t i : c.writes) digests.on_block_written(chunk(i), bytes_of(i));
    auto taken = digests.take(0);
    // Taking the digest also discards the blocks that still waited behind a gap, so their memory
    // is not held on to.
    EXPECT_EQ(digests.waiting_bytes(), 0u);
    ASSERT_EQ(taken.has_value(), c.hashed_chunks.has_value());
    if (!taken) continue;
    EXPECT_EQ(taken->second, *c.hashed_chunks * kChunk);
    // Compares with the hash of just the covered prefix, so a partial digest must be right for the
    // bytes it claims and can be continued from there.
    EXPECT_EQ(std::move(taken->first).finish(), sha1::sha1_of(std::string_view(piece).substr(0, taken->second)));
    EXPECT_FALSE(digests.take(0)) << "taken once";
  }

  PieceDigests off(false);
  off.on_block_written(chunk(0), bytes_of(0));
  EXPECT_FALSE(off.take(0)) << "a padded torrent keeps none";
}

TEST(PieceDigests, keeps_blocks_ahead_of_a_gap_only_within_the_budget) {
  constexpr std::uint32_t kChunk = core::kChunkSize;
  // How many whole blocks fit the budget. The loop offers 8 more than that, all behind the missing
  // block 0, so none can be hashed yet.
  constexpr std::uint32_t kKept = kDigestWaitingBudget / kChunk;
  const std::string block(kChunk, 'b');
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  PieceDigests digests(true);
  for (std::uint32_t i = 1; i <= kKept + 8; ++i) {
    digests.on_block_written(core::ChunkInfo{0, i, i, kChunk, i * kChunk}, bytes);
  }
  EXPECT_EQ(digests.waiting_bytes(), kDigestWaitingBudget);
  // Closing the gap lets the kept blocks be hashed in turn, which frees the whole waiting budget.
  digests.on_block_written(core::ChunkInfo{0, 0, 0, kChunk, 0}, bytes);
  EXPECT_EQ(digests.waiting_bytes(), 0u);
  auto taken = digests.take(0);
  ASSERT_TRUE(taken);
  // Block 0 plus the kKept blocks that waited. The 8 that were turned away end the gapless run, so
  // the digest is partial but still correct.
  EXPECT_EQ(taken->second, (kKept + 1) * kChunk) << "hashed up to the first block that was not kept";
}

TEST(OnReceivedPiece, a_corrupted_piece_is_needed_again_wakes_the_requesters_and_ends_the_sender) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{});
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  auto haves = t.live->have_sender.subscribe();
  t.reserve(peer, 0);
  // Taken before the bad block arrives, so the wake-up the failure causes reaches it.
  auto woken = t.live->new_pieces_signal.notified();

  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(t.arrive(peer, t.block(t.chunk(0, i))));
  const auto last = t.chunk(0, 3);
  // The right size at the right offset, so the arrival checks pass and only the hash can tell that
  // the bytes are wrong.
  const std::string garbage(last.size, 'g');
  auto arrived = t.arrive(peer, peer_protocol::Piece{0, last.offset, peer_protocol::ByteString(garbage)});

  ASSERT_FALSE(arrived);
  EXPECT_EQ(arrived.error().chain_text(),
            "error processing received chunk " + last.debug_text() + ": i am probably a bogus peer. dying.");
  EXPECT_TRUE(rig.logged(Level::Warn, kLiveTarget, "checksum for piece=0 did not validate. disconecting peer."));
  EXPECT_EQ(hash_checks(rig, 0), 1u);
  EXPECT_TRUE(notified(std::move(woken)));
  t.with_chunks([](const ChunkProgress& c) {
    EXPECT_TRUE(c.needed_pieces().get(0));
    // All four chunk bits are cleared, also those of the three good blocks, because a failed hash
    // does not show which block was wrong. The whole piece is downloaded again.
    EXPECT_FALSE(c.chunk_bf().any_in_range(0, 4));
    EXPECT_FALSE(c.is_have(*c.lengths().validate_piece_index(0)));
    return 0;
  });
  EXPECT_EQ(t.live->verified_pieces.load(), 0u);
  EXPECT_EQ(peer.counters().verified_pieces.load(), 0u);
  EXPECT_FALSE(haves.try_receive());
}

// Between leaving the in-flight table and its verdict a completed piece is neither needed nor had.
// Whatever cuts its check short, it must end had, or needed again and downloadable.
TEST(OnReceivedPiece, a_piece_whose_hash_check_is_cut_short_ends_had_or_needed_again_and_downloadable) {
  enum class Step : std::uint8_t { Pause, FailReads, SenderDies, PeerWithStaleRequestsDies };
  // Logged by the checking thread once the hash has matched but before the piece is marked as had,
  // so holding it here stops the engine between the two.
  const std::string verdict = "piece=0 hash matches";
  // The first 16384 bytes were hashed from memory, so reading back starts right behind them, in
  // the first file.
  const std::string read_back = "piece=0, file_idx=0, seeking to 16384";
  struct Case {
    const char* name;
    bool rewritten;  // its first blocks came twice, so only the first block's bytes are hashed from memory
    std::string hold_at;  // the hashing thread waits at this event while the steps run
    std::vector<Step> steps;
    bool had;  // else needed again
    // The first entry is expected right below the chunk's context and the last one is the root
    // cause; a single entry serves as both.
    std::vector<std::string> error;  // what the completing block's arrival answers, under its own context
  };
  const std::vector<Case> cases = {
      {"pause before the verdict on a piece hashed from its blocks", false, verdict, {Step::Pause}, false,
       {"chunk tracker empty, torrent was paused"}},
      {"pause while the piece is read back", true, read_back, {Step::Pause}, false,
       {"error checking piece=0", "file is None"}},
      {"read error while the piece is read back", true, read_back, {Step::FailReads}, false,
       {"error checking piece=0", "Input/output error"}},
      {"the sender dies, then reading the piece back fails", true, read_back, {Step::SenderDies, Step::FailReads},
       false, {"error checking piece=0", "Input/output error"}},
      {"a peer still asked for blocks of the piece dies during the check", false, verdict,
       {Step::PeerWithStaleRequestsDies}, true, {}},
  };
  // A lambda, so that a failed assertion ends only its case.
  const auto run = [&](const Case& c) {
    LiveRig rig;
    Torrent t(rig, TorrentShape{});
    Peer sender = t.add_peer(ep("127.0.0.2", 6881));
    // The piece was taken over from it; its requests were never answered.
    Peer overtaken = t.add_peer(ep("127.0.0.3", 6881));
    // This peer asked for a chunk of piece 0 but does not hold the piece. Its death must therefore
    // not make the piece needed again while the check is running.
    t.request(overtaken, t.chunk(0, 2));
    t.reserve(sender, 0);
    std::vector<std::uint32_t> order = {0, 1, 2, 3};
    if (c.rewritten) {
      ASSERT_TRUE(t.arrive(sender, t.block(t.chunk(0, 0))));
      ASSERT_TRUE(t.arrive(sender, t.block(t.chunk(0, 1))));
      // Blocks 0 and 1 are hashed by now. Writing 1 again makes that digest stale, and writing 0
      // again last starts a new one that covers only block 0, so the other three blocks have to be
      // read back.
      on_choke(*sender.handler);  // gives the piece back; its blocks are written again
      t.reserve(sender, 0);
      order = {1, 2, 3, 0};
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) ASSERT_TRUE(t.arrive(sender, t.block(t.chunk(0, order[i]))));
    // Chunk 3, or chunk 0 after the rewrite. It completes the piece and so triggers the hash
    // check.
    const core::ChunkInfo last = t.chunk(0, order.back());
    const peer_protocol::Piece last_block = t.block(last);

    std::optional<PausedTorrent> paused;
    std::future<Result<void>> arrived;
    std::optional<asio::awaitable<void>> woken;
    {
      // The scope ends with the release of the held thread, so everything inside it happens while
      // the check stands still.
      Hold hold(rig, c.hold_at);
      // Started without waiting: the arrival cannot end while its thread is held, and this thread
      // has to run the steps meanwhile.
      arrived = t.arrive_later(sender, last_block);
      ASSERT_TRUE(hold.wait_held()) << "the check never reached: " << c.hold_at;
      for (const Step step : c.steps) {
        switch (step) {
          case Step::Pause: {
            // Takes the chunk progress away under the running check, so the check comes back to a
            // torrent that has none left to mark the piece in.
            auto taken = pause_live_torrent(*t.live);
            ASSERT_TRUE(taken) << taken.error().chain_text();
            paused.emplace(std::move(*taken));
            break;
          }
          case Step::FailReads:
            t.storage->fail_reads = true;
            break;
          case Step::SenderDies:
            ASSERT_TRUE(handle_peer_death(sender.handler, std::nullopt));
            break;
          case Step::PeerWithStaleRequestsDies:
            ASSERT_TRUE(handle_peer_death(overtaken.handler, std::nullopt));
            break;
        }
      }
      // Registered after the steps and before the release, so a wake-up caused by a step itself
      // does not count, only one that follows from the check's end.
      woken.emplace(t.live->new_pieces_signal.notified());
    }
    ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready);
    const Result<void> answer = arrived.get();
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error().chain_text();
    } else {
      ASSERT_FALSE(answer);
      std::vector<std::string> chain = answer.error().chain();
      EXPECT_EQ(chain.front(), "error processing received chunk " + last.debug_text());
      EXPECT_EQ(chain[1], c.error.front());
      EXPECT_EQ(answer.error().root_message(), c.error.back());
    }
    // Reading has to work again, or checking the downloaded piece below could fail for the same
    // reason.
    t.storage->fail_reads = false;

    // Reads as had, needed, and has chunks marked. A had piece is (true, false, true) and one to
    // download again is (false, true, false); (false, false, ...) would be a piece that is lost.
    const auto piece_state = [](const ChunkProgress& p) {
      return std::tuple(p.is_have(*p.lengths().validate_piece_index(0)), p.needed_pieces().get(0),
                        p.chunk_bf().any_in_range(0, 4));
    };
    const auto had = std::tuple(true, false, true);
    if (paused) {
      // The pause must already hand back the piece as needed: the check ended too late to put it
      // right in a state that was taken away.
      EXPECT_EQ(piece_state(paused->chunks), std::tuple(false, true, false)) << "needed again in what pause gave";
      t.resume(std::move(*paused));
    }
    if (!c.had) {
      if (!paused) {
        EXPECT_EQ(t.with_chunks(piece_state), std::tuple(false, true, false)) << "needed again";
        EXPECT_TRUE(notified(std::move(*woken))) << "waiting requesters are woken";
      }
      // This peer offers only piece 0, so a reservation can succeed only if the engine counts that
      // piece as needed.
      Peer next = t.add_peer(ep("127.0.0.4", 6881), peer_bitfield(t.lengths(), {0}));
      unchoke(next);
      const auto reserved = reserve_next_needed_piece(*next.handler);
      ASSERT_TRUE(reserved) << reserved.error().chain_text();
      ASSERT_TRUE(reserved->outcome == ReserveOutcome::Reserved) << "the piece is not requested again";
      ASSERT_EQ(reserved->piece, 0u);
      ASSERT_TRUE(t.deliver_piece(next, 0));
    }
    EXPECT_EQ(t.with_chunks(piece_state), had);
    // The same question asked once the piece is had: a peer offering only piece 0 must find
    // nothing to fetch, in each case.
    Peer late = t.add_peer(ep("127.0.0.5", 6881), peer_bitfield(t.lengths(), {0}));
    unchoke(late);
    const auto again = reserve_next_needed_piece(*late.handler);
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_TRUE(again->outcome == ReserveOutcome::NothingToReserve) << "a had piece is requested again";
    EXPECT_EQ(t.file_bytes("b/x").substr(0, kPieceBytes), t.content.substr(0, kPieceBytes));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST(OnReceivedPiece, the_first_failed_write_reaches_the_controller_and_a_later_one_finds_the_sender_taken) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{});
  Peer first = t.add_peer(ep("127.0.0.2", 6881));
  Peer second = t.add_peer(ep("127.0.0.3", 6881));
  t.reserve(first, 0);
  t.reserve(second, 1);
  t.storage->fail_writes = true;

  auto failed = t.arrive(first, t.block(t.chunk(0, 0)));
  ASSERT_FALSE(failed);
  // The sender works once, so the first failed write is the one that reaches the controller.
  auto fatal = rig.fatal_errors->try_receive();
  ASSERT_TRUE(fatal) << "the controller's receiver has the error";
  EXPECT_EQ(fatal->root_message(), "No space left on device");
  EXPECT_TRUE(fatal->message().starts_with("error writing to file 0"));
  // The peer's connection gets the same failure as text under the chunk's context, so both sides
  // report the same cause.
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"error processing received chunk " + t.chunk(0, 0).debug_text(),
                                      "fatal error: " + fatal->report_text()}));
  EXPECT_EQ(rig.count_logged(Level::Error, kLiveTarget, "FATAL: error writing chunk to disk: " + fatal->chain_text()),
            1u);
  EXPECT_FALSE(t.with_chunks([](const ChunkProgress& c) { return c.chunk_bf().get(0); })) << "not marked";

  auto later = t.arrive(second, t.block(t.chunk(1, 0)));
  // The second block fails too, but its own disk error is replaced, because the sender was used up
  // by the first one.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().chain_text(),
            "error processing received chunk " + t.chunk(1, 0).debug_text() + ": fatal_errors_tx already taken");
}

TEST(ReportFatalError, answers_the_error_and_warns_when_the_controller_is_gone) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{});
  // Dropping the receiver plays a controller that no longer listens.
  rig.fatal_errors.reset();
  const Error error = Error("No space left on device").context("error writing to file 0");

  const Error answer = report_fatal_error(*t.live, error);
  EXPECT_EQ(answer.chain_text(), "fatal error: " + error.report_text());
  EXPECT_TRUE(rig.logged(Level::Warn, kLiveTarget, "there's nowhere to send fatal error, receiver is dead"));
  // The first call took the sender even though nobody received the error, so a second call cannot
  // try again.
  EXPECT_EQ(report_fatal_error(*t.live, error).chain_text(), "fatal_errors_tx already taken");
}

// ---- completed pieces ----

TEST(OnPieceCompleted, flushes_the_have_bitfield_once_per_16_mib_verified_and_again_at_the_finish) {
  constexpr std::uint32_t kMiB = 1024 * 1024;
  TorrentShape shape;
  shape.piece_length = kMiB;
  // 17 pieces of 1 MiB each in a single file: one more than a flush interval, so the last piece
  // can show the flush at the finish on its own.
  shape.files = {{{"f"}, 17ull * kMiB}};
  LiveRig rig(shape);
  Torrent t(rig, shape,
            TorrentSetup{.have = {}, .selected = std::nullopt, .blocking_sections = false, .disk_queue = std::nullopt});
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));

  for (std::uint32_t piece = 0; piece < 15; ++piece) ASSERT_TRUE(t.deliver_piece(peer, piece)) << piece;
  EXPECT_EQ(t.flushes->load(), 0);
  ASSERT_TRUE(t.deliver_piece(peer, 15));
  EXPECT_EQ(t.flushes->load(), 1) << "at the 16th MiB";
  {
    std::shared_lock lock(t.live->locked_mutex);
    // The count starts over after a flush. The 17th piece brings it only to 1 MiB, so its flush
    // must come from the download being finished.
    EXPECT_EQ(t.live->locked.bytes_since_flush, 0u);
  }
  EXPECT_FALSE(rig.logged(Level::Info, kLiveTarget, "torrent finished downloading"));

  ASSERT_TRUE(t.deliver_piece(peer, 16));
  EXPECT_EQ(t.flushes->load(), 2) << "the finish flushes what is left";
  EXPECT_EQ(rig.count_logged(Level::Info, kLiveTarget, "torrent finished downloading"), 1u);
  EXPECT_EQ(t.live->verified_pieces.load(), 17u);
}

TEST(OnPieceCompleted, finishing_lets_the_seeders_go_and_keeps_the_leecher_unless_a_stream_misses_a_piece) {
  struct Case {
    const char* name;
    bool streaming;
    PeerStatusKind seeders;
  };
  // Piece 9 (in the last file) is not selected and never arrives.
  const std::vector<Case> cases = {
      {"no stream", false, PeerStatusKind::NotNeeded},
      {"a stream reads the file missing piece 9", true, PeerStatusKind::Live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    // Pieces 1 to 8 are had and 0 to 8 are selected, so delivering piece 0 finishes the selection
    // while piece 9 is still missing.
    const TorrentSetup setup{
        .have = range(1, 9), .selected = range(0, 9), .blocking_sections = false, .disk_queue = std::nullopt};
    Torrent t(rig, TorrentShape{}, setup);
    if (c.streaming) t.live->streams->streams.insert(1, FileStream{3});
    const auto& lengths = t.lengths();
    Peer seeder = t.add_peer(ep("127.0.0.2", 6881), peer_bitfield(lengths, range(0, 10)));
    Peer other_seeder = t.add_peer(ep("127.0.0.3", 6881), peer_bitfield(lengths, range(0, 10)));
    // Lacks piece 9, so it does not have the whole torrent and can still want data from us; it
    // stays in both cases.
    Peer leecher = t.add_peer(ep("127.0.0.4", 6881), peer_bitfield(lengths, range(0, 9)));
    auto finished = t.live->finished_signal.notified();

    ASSERT_TRUE(t.deliver_piece(seeder, 0));

    EXPECT_TRUE(notified(std::move(finished)));
    EXPECT_TRUE(rig.logged(Level::Info, kLiveTarget, "torrent finished downloading"));
    // A released peer is told to disconnect without an error; while a stream still misses a piece,
    // no command may be sent at all.
    const std::optional<std::string> released =
        c.seeders == PeerStatusKind::NotNeeded ? std::optional<std::string>("Disconnect(Ok(()))") : std::nullopt;
    for (const Peer* p : {&seeder, &other_seeder}) {
      EXPECT_EQ(status_of(*t.live, p->addr), c.seeders);
      EXPECT_EQ(next_command(p->rx), released);
    }
    EXPECT_EQ(status_of(*t.live, leecher.addr), PeerStatusKind::Live);
    EXPECT_EQ(next_command(leecher.rx), std::nullopt);
    const auto counts = status_counts(t.live->peer_table.counters());
    // Slot 2 counts live peers and slot 4 those not needed: 1 and 2 without a stream, 3 and 0 with
    // one.
    EXPECT_EQ(counts[2], c.streaming ? 3u : 1u) << "live";
    EXPECT_EQ(counts[4], c.streaming ? 0u : 2u) << "not needed";
  }
}

TEST(OnPieceCompleted, adds_a_piece_to_each_file_it_spans_across_an_empty_file_between_them) {
  TorrentShape shape;
  // Piece 1 (65536..131072) holds the end of "b/x" and the start of "a-b", with "e" empty between.
  shape.files = {{{"b", "x"}, 100000}, {{"e"}, 0}, {{"a-b"}, 200000}, {{"a", "b"}, 199824}, {{"a", "a"}, 100000}};
  LiveRig rig(shape);
  Torrent t(rig, shape);
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  const auto per_file = [&] {
    return t.with_chunks([](const ChunkProgress& c) {
      const auto bytes = c.per_file_have_bytes();
      // Copied into a vector while the lock is held, because the caller compares the numbers after
      // it is released.
      return std::vector<std::uint64_t>(bytes.begin(), bytes.end());
    });
  };
  ASSERT_EQ(per_file(), (std::vector<std::uint64_t>{0, 0, kPieceBytes, 0, 0})) << "piece 2 is had";

  ASSERT_TRUE(t.deliver_piece(peer, 1));
  // Piece 1 gives "b/x" its last 100000 - 65536 = 34464 bytes and "a-b" its first 131072 - 100000
  // = 31072. The latter already had the 65536 of piece 2, and the empty file stays at 0.
  EXPECT_EQ(per_file(), (std::vector<std::uint64_t>{100000 - kPieceBytes, 0, kPieceBytes + 131072 - 100000, 0, 0}));
  EXPECT_EQ(t.file_bytes("a-b").substr(0, 31072), t.content.substr(100000, 31072));
}

// ---- deferred writes ----

TorrentSetup deferred(std::size_t capacity) {
  // Blocking sections are on as well, so in these tests the queue takes precedence over writing on
  // a worker thread.
  return TorrentSetup{.have = {2}, .selected = std::nullopt, .blocking_sections = true, .disk_queue = capacity};
}

TEST(DeferredWrite, a_queued_block_is_written_only_when_the_writer_runs_it_and_then_its_piece_verifies) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{}, deferred(8));
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  auto haves = t.live->have_sender.subscribe();
  t.reserve(peer, 0);

  // The connection reuses its read buffer once an arrival returns: a queued block must be a copy.
  std::string read_buffer(core::kChunkSize, '\0');
  for (std::uint32_t i = 0; i < 4; ++i) {
    const auto chunk = t.chunk(0, i);
    read_buffer = t.block(chunk).block.view();
    ASSERT_TRUE(t.arrive(peer, peer_protocol::Piece{0, chunk.offset, peer_protocol::ByteString(read_buffer)}));
    // Overwrites the buffer as the next read would. A job that still pointed into it would write
    // these bytes and fail the hash check.
    read_buffer.assign(read_buffer.size(), 'r');
  }
  EXPECT_EQ(t.disk_jobs->len(), 4u);
  // Permits come back when a block is accepted, not when it is written, so the peer can be asked
  // for more while the disk is behind.
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 4u);
  EXPECT_EQ(t.live->received_bytes.load(), kPieceBytes);
  EXPECT_EQ(t.file_bytes("b/x").find_first_not_of('\0'), std::string::npos) << "nothing written yet";
  // A chunk is marked only after its write, so a queued block is never taken for one on disk.
  EXPECT_FALSE(t.with_chunks([](const ChunkProgress& c) { return c.chunk_bf().any_in_range(0, 4); }));
  EXPECT_FALSE(haves.try_receive());

  EXPECT_EQ(t.run_disk_jobs(), 4u);
  EXPECT_EQ(t.file_bytes("b/x").substr(0, kPieceBytes), t.content.substr(0, kPieceBytes));
  EXPECT_EQ(hash_checks(rig, 0), 1u);
  EXPECT_TRUE(rig.logged(Level::Debug, kLiveTarget, "piece=0 successfully downloaded and verified", "deferred_write"));
  EXPECT_TRUE(t.with_chunks([](const ChunkProgress& c) { return c.is_have(*c.lengths().validate_piece_index(0)); }));
  EXPECT_EQ(t.live->verified_pieces.load(), 1u);
  // The peer still gets the credit, although the work is done long after its arrival calls
  // returned.
  EXPECT_EQ(peer.counters().verified_pieces.load(), 1u);
  EXPECT_EQ(haves.try_receive(), 0u);
  EXPECT_FALSE(next_command(peer.rx)) << "the connection stays";
}

TEST(DeferredWrite, a_run_of_blocks_is_queued_block_by_block_without_touching_the_disk) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{}, deferred(8));
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  t.reserve(peer, 0);
  std::vector<peer_protocol::PeerMessage> run;
  for (const std::uint32_t i : {2u, 0u, 3u, 1u}) run.push_back(peer_protocol::PeerMessage{t.block(t.chunk(0, i))});
  // Capacity 8 is enough for the four blocks, so the run does not have to wait for the writer,
  // which is not running yet.
  ASSERT_TRUE(t.arrive_all(peer, run));
  EXPECT_EQ(t.disk_jobs->len(), 4u);
  EXPECT_EQ(peer.handler->request_permits.available_permits(), 4u);
  EXPECT_EQ(t.file_bytes("b/x").find_first_not_of('\0'), std::string::npos);

  EXPECT_EQ(t.run_disk_jobs(), 4u);
  EXPECT_EQ(t.live->verified_pieces.load(), 1u);
  EXPECT_EQ(t.file_bytes("b/x").substr(0, kPieceBytes), t.content.substr(0, kPieceBytes));
}

// The arrival has answered long before: what the writer finds wrong reaches the peer's connection
// as a Disconnect carrying the error.
TEST(DeferredWrite, a_job_that_fails_ends_its_peer_through_a_disconnect_with_the_error) {
  enum class Fault : std::uint8_t { CorruptPiece, DiskFull, PausedWhileQueued, ConnectionGone };
  struct Case {
    const char* name;
    Fault fault;
    std::optional<std::string> disconnect;  // the first command the peer gets, when known up front
  };
  const std::vector<Case> cases = {
      {"a corrupted piece", Fault::CorruptPiece, "Disconnect(Err(i am probably a bogus peer. dying.))"},
      {"the write fails", Fault::DiskFull, std::nullopt},
      {"the torrent was paused while the job waited", Fault::PausedWhileQueued,
       "Disconnect(Err(chunk tracker empty, torrent was paused))"},
      {"the connection has ended already", Fault::ConnectionGone, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig;
    Torrent t(rig, TorrentShape{}, deferred(8));
    Peer peer = t.add_peer(ep("127.0.0.2", 6881));
    t.reserve(peer, 0);
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(t.arrive(peer, t.block(t.chunk(0, i))));
    const auto last = t.chunk(0, 3);
    const std::string garbage(last.size, 'g');
    // The bad block is used in all four cases. With a deferred write the hash is checked only when
    // the job runs, so the arrival cannot know about it.
    ASSERT_TRUE(t.arrive(peer, peer_protocol::Piece{0, last.offset, peer_protocol::ByteString(garbage)}))
        << "the arrival itself succeeds";

    switch (c.fault) {
      case Fault::CorruptPiece:
        break;
      case Fault::DiskFull:
        // Set once the blocks are queued, so the failure meets the jobs and not the arrivals.
        t.storage->fail_writes = true;
        break;
      case Fault::PausedWhileQueued:
        ASSERT_TRUE(pause_live_torrent(*t.live));
        break;
      case Fault::ConnectionGone:
        // Assigning another receiver drops the old one, which closes the channel the handler sends
        // to. The jobs must cope with having nobody to tell.
        peer.rx = core::unbounded_channel<PeerWriterCommand>().second;
        break;
    }
    // All four jobs run whatever happened to an earlier one; a failing job does not stop the
    // writer.
    EXPECT_EQ(t.run_disk_jobs(), 4u);

    if (c.fault == Fault::DiskFull) {
      auto fatal = rig.fatal_errors->try_receive();
      ASSERT_TRUE(fatal) << "the torrent's fatal error";
      // The first job uses up the one-shot sender and carries the real cause; the second can only
      // say that the sender was taken.
      EXPECT_EQ(next_command(peer.rx), "Disconnect(Err(fatal error: " + fatal->report_text() + "))");
      EXPECT_EQ(next_command(peer.rx), "Disconnect(Err(fatal_errors_tx already taken))") << "from the next job";
    } else if (c.fault != Fault::ConnectionGone) {
      EXPECT_EQ(next_command(peer.rx), c.disconnect);
    }
    if (c.fault == Fault::PausedWhileQueued) {
      EXPECT_EQ(t.file_bytes("b/x").find_first_not_of('\0'), std::string::npos) << "nothing written once paused";
      // A pause is a normal end for a queued job, so it must not be logged as a disk failure. The
      // chunk progress is gone by now, which is why only the other cases look into it.
      for (const auto& event : rig.events()) EXPECT_FALSE(event.message.starts_with("FATAL")) << event.message;
    } else {
      EXPECT_FALSE(
          t.with_chunks([](const ChunkProgress& p) { return p.is_have(*p.lengths().validate_piece_index(0)); }));
    }
    EXPECT_EQ(t.live->verified_pieces.load(), 0u);
  }
}

TEST(DeferredWrite, a_closed_queue_fails_the_arrival) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{}, deferred(8));
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  t.reserve(peer, 0);
  // Dropping the receiver closes the queue, as when the disk writer has ended.
  t.disk_jobs.reset();

  auto arrived = t.arrive(peer, t.block(t.chunk(0, 0)));
  ASSERT_FALSE(arrived);
  EXPECT_EQ(arrived.error().chain_text(), "channel closed");
}

TEST(DeferredWrite, a_full_queue_holds_the_arrival_until_the_writer_makes_room) {
  LiveRig rig;
  Torrent t(rig, TorrentShape{}, deferred(1));
  Peer peer = t.add_peer(ep("127.0.0.2", 6881));
  t.reserve(peer, 0);
  // Takes the only slot of the queue.
  ASSERT_TRUE(t.arrive(peer, t.block(t.chunk(0, 0))));

  // A named block, because the waiting coroutine refers to it until the queue has room.
  const peer_protocol::Piece second = t.block(t.chunk(0, 1));
  auto held = t.arrive_later(peer, second);
  // Its permit comes back just before it waits for room: from then on only the queue holds it.
  ASSERT_TRUE(wait_for([&] { return peer.handler->request_permits.available_permits() == 2; }));
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "queued past a full queue";
  EXPECT_EQ(t.disk_jobs->len(), 1u);

  // Taking the job off the queue is what makes room; it has not run yet, and the held arrival must
  // not depend on that.
  auto first_job = t.disk_jobs->try_receive();
  ASSERT_TRUE(first_job);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  EXPECT_EQ(t.disk_jobs->len(), 1u) << "the held block took the room";
  (*first_job)();
  // The held block's job is the only one left, as the first was taken out and run by hand.
  // Together they fill the first 32768 bytes.
  EXPECT_EQ(t.run_disk_jobs(), 1u);
  EXPECT_EQ(t.file_bytes("b/x").substr(0, 2 * core::kChunkSize), t.content.substr(0, 2 * core::kChunkSize));
}

}  // namespace
}  // namespace vezadivo
