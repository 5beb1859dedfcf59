// A torrent while it downloads and seeds: everything its peer tasks share, its construction and
// pause, peer admission and connecting, and what becomes of a peer whose task ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <span>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vezadivo/file_ops.hpp"
#include "vezadivo/limits.hpp"
#include "vezadivo/peer_connection.hpp"
#include "vezadivo/read_buf.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo/torrent_state/live/peer.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/speed_estimator.hpp"
#include "vezadivo_core/sync/broadcast.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/oneshot.hpp"
#include "vezadivo_core/sync/semaphore.hpp"
#include "vezadivo_peer_protocol/extended/ut_pex.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {

// Per torrent, a constant: at most this many peer tasks run at once.
inline constexpr std::size_t kLivePeerLimit = 128;
inline constexpr std::size_t kHaveBroadcastCapacity = 128;
// The have bitfield is flushed after this many newly verified bytes.
inline constexpr std::uint64_t kHaveFlushBytes = 16 * 1024 * 1024;

// Running SHA-1 digests of the pieces being written, fed from the received blocks, so that a
// completed piece's hash check need not read the piece back. A block that continues its piece's
// digest is hashed at once; one that arrives ahead of a gap waits in memory (within a budget for
// the whole torrent) until the gap is filled. Whatever a digest missed is read back from disk.
class PieceDigests {
 public:
  // A padded torrent keeps none: padding hashes as zeros, whatever a peer sent for it.
  explicit PieceDigests(bool enabled) : enabled_(enabled) {}

  // After `bytes` were written as `chunk`; a block at a piece's start begins a new digest, and one
  // that rewrites bytes already hashed drops the piece's digest.
  void on_block_written(const core::ChunkInfo& chunk, std::span<const std::uint8_t> bytes);
  // The piece's digest and the length of the prefix it has taken, leaving none behind.
  [[nodiscard]] std::optional<std::pair<sha1::Sha1Digester, std::uint32_t>> take(std::uint32_t piece);
  // Bytes of blocks waiting for a gap, all pieces together.
  [[nodiscard]] std::size_t waiting_bytes() const { return waiting_bytes_.load(std::memory_order_relaxed); }

 private:
  struct Waiting {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  struct Entry {
    std::mutex mutex;
    sha1::Sha1Digester digester;
    std::uint32_t hashed = 0;
    std::vector<Waiting> waiting;
    bool gone = false;  // replaced, dropped or taken: a late user leaves it alone
  };
  void retire(Entry& entry);  // with the entry's lock held

  const bool enabled_;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Entry>> entries_;  // under mutex_
  std::atomic<std::size_t> waiting_bytes_{0};
};

// At most this many bytes of blocks, all pieces together, wait for a gap in their piece's digest.
inline constexpr std::size_t kDigestWaitingBudget = 8 * 1024 * 1024;

// A piece reserved for one peer.
struct InflightPiece {
  boost::asio::ip::tcp::endpoint peer;
  core::Instant started;
};

// At most this many of one peer's upload requests wait, in the upload queue or its writer's, to be
// read and sent; one more ends its connection. Only their descriptors wait, never their data, and
// no honest peer keeps this many (a gigabyte) in flight: the bound is for a peer that never reads.
inline constexpr std::uint32_t kMaxQueuedUploadsPerPeer = 65536;
// A newly connected peer may take this long to say it is interested before a torrent that wants
// nothing from it lets it go: some clients say so only on their next periodic pass, seconds later.
inline constexpr core::Duration kInterestGrace = std::chrono::seconds(30);
// The request budget of one peer after an Unchoke (outstanding requests included).
inline constexpr std::size_t kRequestBudget = 128;

// A chunk a peer asked for, waiting for the upload limits.
struct UploadJob {
  PeerCommandSender writer;
  core::ChunkInfo chunk;
};

// The piece bookkeeping, under the live torrent's state lock.
struct LiveLockedState {
  std::optional<core::OneshotSender<Error>> fatal_errors_tx;
  std::vector<std::size_t> file_order;  // file indices by relative path, component by component
  std::optional<ChunkProgress> chunks;  // gone once paused
  std::unordered_map<std::uint32_t, InflightPiece> pieces_in_flight;
  // Completed pieces out of the in-flight table while their hash is checked: neither needed nor
  // had yet, so a pause must hand them back as needed.
  std::unordered_set<std::uint32_t> pieces_hashing;
  std::uint64_t bytes_since_flush = 0;
};

// Each value read on its own; not one consistent instant.
struct LiveCounterSnapshot {
  std::uint64_t verified_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t verified_pieces = 0;
  std::uint64_t piece_time_ms = 0;
  std::uint32_t queued = 0;
  std::uint32_t connecting = 0;
  std::uint32_t live = 0;
  std::uint32_t seen = 0;
  std::uint32_t dead = 0;
  std::uint32_t not_needed = 0;
  std::uint32_t steals = 0;
};

struct LiveStats {
  std::uint64_t have_bytes = 0;
  std::uint64_t needed_bytes = 0;
  std::uint64_t selected_bytes = 0;
};

// Shared by reference counting: the controller holds one reference, every task of the torrent
// another (the speed estimator updater only a weak one).
class LiveTorrent {
 public:
  // Use live_torrent_new.
  LiveTorrent(PausedTorrent paused, core::OneshotSender<Error> fatal_errors_tx, core::CancellationToken token,
              std::shared_ptr<SessionCounters> session_counters, core::UnboundedSender<boost::asio::ip::tcp::endpoint> peer_queue,
              core::UnboundedSender<UploadJob> upload_queue);
  LiveTorrent(const LiveTorrent&) = delete;
  LiveTorrent& operator=(const LiveTorrent&) = delete;

  std::shared_ptr<const TorrentCommon> shared;
  std::shared_ptr<const ResolvedMetadata> metadata;
  std::unique_ptr<StorageBackend> storage;
  std::shared_ptr<StreamRegistry> streams;
  std::shared_ptr<SessionCounters> session_counters;
  core::TorrentLengths lengths;
  std::unique_ptr<std::shared_mutex[]> piece_locks;  // one per piece
  PeerTable peer_table;
  core::Semaphore live_peer_limit{kLivePeerLimit};
  core::UnboundedSender<boost::asio::ip::tcp::endpoint> peer_queue_sender;
  core::UnboundedSender<UploadJob> upload_queue_sender;
  core::BroadcastSender<std::uint32_t> have_sender;
  core::CancellationToken cancellation_token;

  mutable std::shared_mutex locked_mutex;
  LiveLockedState locked;  // under locked_mutex

  std::atomic<std::uint64_t> had_bytes{0};
  std::atomic<std::uint64_t> verified_bytes{0};
  std::atomic<std::uint64_t> verified_pieces{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> piece_time_ms{0};
  core::Notify finished_signal;
  core::Notify new_pieces_signal;
  core::TransferSpeedEstimator download_speed{5};
  core::TransferSpeedEstimator upload_speed{5};
  std::unique_ptr<TransferLimits> rate_limits;
  PieceDigests piece_digests;

  // The file operations' view, for chunk reads and writes and hashing.
  [[nodiscard]] FileOps file_ops() const;
  [[nodiscard]] const core::Span& span() const { return shared->span; }
};

// Starts the torrent: its speed estimator updater, peer adder and upload scheduler run under
// `token`. "session is dead, cannot start torrent" when the session is gone; `paused` is consumed
// either way.
[[nodiscard]] Result<std::shared_ptr<LiveTorrent>> live_torrent_new(PausedTorrent paused,
                                                                    core::OneshotSender<Error> fatal_errors_tx,
                                                                    core::CancellationToken token);

// Cancels the torrent's tasks and hands back the bookkeeping (reserved pieces, and pieces whose hash
// check is still running, needed again) and the open files. "bug: pausing already paused torrent" the second time.
[[nodiscard]] Result<PausedTorrent> pause_live_torrent(LiveTorrent& live);

// "chunk tracker empty, torrent was paused": what every operation needing the bookkeeping fails with
// once a pause took it.
[[nodiscard]] Error chunk_tracker_paused_error();

// Have, needed and selected bytes; "chunk tracker empty, torrent was paused" once paused.
[[nodiscard]] Result<LiveStats> live_stats_snapshot(const LiveTorrent& live);
[[nodiscard]] LiveCounterSnapshot live_counter_snapshot(const LiveTorrent& live);
// Nothing selected is needed and no stream misses a piece.
[[nodiscard]] bool is_finished(const LiveTorrent& live);
// With the state lock held (read) by the caller.
[[nodiscard]] Result<bool> stream_wants_missing_piece(const LiveTorrent& live, const LiveLockedState& locked);
// With the state lock held (write) by the caller: makes the have bitfield durable when pieces
// verified since the last flush.
void flush_have_bitfield(const LiveTorrent& live, LiveLockedState& locked);

// Starts a task of the torrent under its cancellation token, detached.
void spawn_live_task(const LiveTorrent& live, core::Span span, boost::asio::awaitable<Result<void>> task);

// The peers the torrent knows (only Live ones with `live_only`), with their activity counters.
[[nodiscard]] PeerSnapshotMap snapshot_peers(const LiveTorrent& live, bool live_only);

// An incoming connection as the listener hands it over: its handshake read and checked, the read
// buffer positioned behind it.
struct AcceptedPeerConnection {
  boost::asio::ip::tcp::endpoint addr;
  std::shared_ptr<boost::asio::ip::tcp::socket> stream;
  peer_protocol::Handshake handshake;
  MessageReadBuffer read_buffer;
};

// The live torrent's side of one peer's connection, and what its chunk requester works on.
class LivePeerHandler final : public PeerEventHandler {
 public:
  LivePeerHandler(boost::asio::ip::tcp::endpoint addr, std::shared_ptr<LiveTorrent> live,
                  std::shared_ptr<PeerActivityCounters> counters, PeerCommandSender tx, bool incoming);

  void on_connect(core::Duration connect_time) override;
  Result<void> on_peer_handshake(const peer_protocol::Handshake& handshake) override;
  void fill_extended_handshake(peer_protocol::extended::ExtendedHandshake& handshake) override;
  bool has_bitfield_to_send() override;
  Result<std::size_t> build_bitfield_message(std::string& out) override;
  bool should_announce_have(std::uint32_t piece) override;
  Result<void> read_chunk_for_upload(const core::ChunkInfo& chunk, std::span<std::uint8_t> out) override;
  void on_bytes_uploaded(std::uint32_t bytes) override;
  Result<void> on_extended_handshake(const peer_protocol::extended::ExtendedHandshake& handshake) override;
  boost::asio::awaitable<Result<void>> on_received_message(const peer_protocol::PeerMessage& message) override;
  // Runs of Piece messages go through one blocking section together.
  boost::asio::awaitable<Result<void>> on_received_messages(
      std::span<const peer_protocol::PeerMessage> messages) override;

  const boost::asio::ip::tcp::endpoint addr;
  const std::shared_ptr<LiveTorrent> live;
  const std::shared_ptr<PeerActivityCounters> counters;
  const PeerCommandSender tx;
  mutable std::shared_mutex choked_mutex;
  bool choked = true;  // the peer chokes us; under choked_mutex
  core::Notify availability_signal;
  core::Notify unchoke_signal;
  core::Semaphore request_permits{0};
  const bool incoming;
  std::atomic<bool> first_message_seen{false};
  // This peer's upload requests accepted and not yet taken by its writer to be read.
  std::atomic<std::uint32_t> queued_uploads{0};
  // When the handshakes were done (at creation until then), as engine-clock ticks.
  std::atomic<core::Duration::rep> connected_at{core::EngineClock::now().time_since_epoch().count()};
  // One peer-exchange sender per connection, however often the peer repeats its extended handshake.
  std::atomic<bool> pex_started{false};
};

// Registers an unknown address as Queued and queues it for connecting: true; false when known.
// Fails with "channel closed" when the peer adder has ended.
[[nodiscard]] Result<bool> add_peer_if_new(LiveTorrent& live, const boost::asio::ip::tcp::endpoint& addr);
// Offers every address of a ut_pex message (dropped lists too) to add_peer_if_new.
void for_each_pex_peer(LiveTorrent& live, const peer_protocol::extended::UtPex& message);
void add_pex_peer(LiveTorrent& live, const peer_protocol::extended::PexPeerEntry& peer);

// Connects queued addresses, one task per address, at most kLivePeerLimit at once.
[[nodiscard]] boost::asio::awaitable<Result<void>> peer_adder(
    std::shared_ptr<LiveTorrent> live, core::Receiver<boost::asio::ip::tcp::endpoint> queue);
// One outgoing peer: connection and chunk requester side by side, then the death handling.
[[nodiscard]] boost::asio::awaitable<Result<void>> manage_peer(std::shared_ptr<LiveTorrent> live,
                                                               boost::asio::ip::tcp::endpoint addr,
                                                               core::Permit permit, core::Span span);
// Admits an incoming connection under the live-peer limit, or drops it.
[[nodiscard]] Result<void> accept_incoming_peer(const std::shared_ptr<LiveTorrent>& live,
                                                AcceptedPeerConnection connection);
[[nodiscard]] boost::asio::awaitable<Result<void>> manage_incoming_peer(
    std::shared_ptr<LiveTorrent> live, AcceptedPeerConnection connection,
    std::shared_ptr<PeerActivityCounters> counters, PeerCommandSender tx, PeerCommandReceiver rx,
    core::Permit permit, core::Span span);

// ---- requesting ----

enum class ReserveOutcome : std::uint8_t { PeerUnknown, PeerNotLive, NothingToReserve, Reserved };
struct Reservation {
  ReserveOutcome outcome = ReserveOutcome::NothingToReserve;
  std::uint32_t piece = 0;  // when Reserved
};
// Reserves the next needed piece that the peer has (stream candidates first, then file order).
// "chunk tracker empty, torrent was paused" once paused. Events go into `span` (the requester's),
// else into the torrent's.
[[nodiscard]] Result<Reservation> reserve_next_needed_piece(LivePeerHandler& handler, const core::Span& span = {});
// Takes over the most overdue piece of another peer when it has been held longer than `factor` ×
// this peer's average piece time, this peer is live and has the piece.
[[nodiscard]] std::optional<std::uint32_t> try_steal_piece(LivePeerHandler& handler, double factor,
                                                          const core::Span& span = {});
// One range of pieces per active stream, shuffled when there are several.
[[nodiscard]] std::deque<core::PieceRange> stream_piece_candidates(const StreamRegistry& streams,
                                                                   const core::TorrentLengths& lengths);
// Wakes the streams waiting for this piece.
void wake_streams_for_piece(const StreamRegistry& streams, std::uint32_t piece, const core::TorrentLengths& lengths);
// The peer chokes us: its outstanding requests are given back (their pieces needed again, waiting
// requesters woken); blocks of them that still arrive are dropped quietly.
void on_choke(LivePeerHandler& handler);
// The peer unchokes us: the request budget becomes kRequestBudget minus what is outstanding.
void on_unchoke(LivePeerHandler& handler);

// ---- received messages ----

[[nodiscard]] Result<void> on_bitfield(LivePeerHandler& handler, std::span<const std::uint8_t> bytes);
void on_have(LivePeerHandler& handler, std::uint32_t index);
void on_interested(LivePeerHandler& handler);
// Queues a requested chunk for upload, or fails (which ends the connection).
[[nodiscard]] Result<void> on_download_request(LivePeerHandler& handler, const peer_protocol::Request& request);
// Queues the answer to a ut_metadata request.
[[nodiscard]] Result<void> serve_metadata_request(LivePeerHandler& handler, std::uint32_t piece);
// Every 60 s (first after 10 s) tells the peer the live peers' addresses that came and went.
[[nodiscard]] boost::asio::awaitable<Result<void>> sending_pex_to_peer(std::shared_ptr<LiveTorrent> live,
                                                                       boost::asio::ip::tcp::endpoint peer,
                                                                       PeerCommandSender tx);
// At most this many addresses are taken from one received ut_pex message.
inline constexpr std::size_t kMaxPexPeersPerMessage = 100;

// ---- received pieces ----

// A received Piece message: the arrival checks, then the write and, for a piece's last block, the
// hash check (in a blocking section when the torrent uses them). With the session's deferred-write
// queue, the write and check are queued for its disk writer instead, waiting while the queue is
// full, and "channel closed" once it is gone; what fails in the writer ends the peer's connection
// through a Disconnect.
[[nodiscard]] boost::asio::awaitable<Result<void>> on_piece_arrival(LivePeerHandler& handler,
                                                                    const peer_protocol::Piece& piece);
// Several Piece messages (every one of `pieces` is one), each as on_piece_arrival would take it, in
// order and in one blocking section; the first failure ends the run.
[[nodiscard]] boost::asio::awaitable<Result<void>> on_pieces_arrival(
    LivePeerHandler& handler, std::span<const peer_protocol::PeerMessage> pieces);
// Writes one block and, when it completes its piece, verifies the piece. Events go into `span`, else
// into the torrent's. "chunk tracker empty, torrent was paused" once paused, without writing.
[[nodiscard]] Result<void> on_received_piece(LiveTorrent& live, const boost::asio::ip::tcp::endpoint& addr,
                                             PeerActivityCounters& counters, const peer_protocol::Piece& piece,
                                             const core::ChunkInfo& chunk, const core::Span& span = {});
// A verified piece: storage told, per-file bytes, have-bitfield flush, finish. Events go into
// `span`, else into the torrent's.
[[nodiscard]] Result<void> on_piece_completed(LiveTorrent& live, core::ValidPieceIndex piece,
                                              const core::Span& span = {});
// Hands the error to the controller once; answers the error the caller ends with.
[[nodiscard]] Error report_fatal_error(LiveTorrent& live, Error error);

// Keeps the peer supplied with requests while its connection runs.
[[nodiscard]] boost::asio::awaitable<Result<void>> chunk_requester(std::shared_ptr<LivePeerHandler> handler,
                                                                   core::Span span);

// Gives back the peer's outstanding requests, then parks, forgets or schedules it for a reconnect.
// Fails only with "chunk tracker empty, torrent was paused".
[[nodiscard]] Result<void> handle_peer_death(std::shared_ptr<LivePeerHandler> handler, std::optional<Error> error);
// Sleeps the back-off delay, then queues the Dead peer again. Logs in `span` (wait_for_peer).
[[nodiscard]] boost::asio::awaitable<Result<void>> dead_to_queued(std::shared_ptr<LiveTorrent> live,
                                                                  boost::asio::ip::tcp::endpoint addr,
                                                                  core::Duration delay, core::Span span);

// The torrent's upload queue, served first come first served under the upload limits.
[[nodiscard]] boost::asio::awaitable<Result<void>> upload_scheduler(std::shared_ptr<LiveTorrent> live,
                                                                    core::Receiver<UploadJob> queue);

}  // namespace vezadivo
