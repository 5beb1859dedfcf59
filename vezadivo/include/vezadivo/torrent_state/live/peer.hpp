// A live torrent's peers: one entry per socket address with its status, its live state, its
// reconnect back-off and its statistics, and the per-status counts of the torrent and the session.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vezadivo/bitv.hpp"
#include "vezadivo/peer_connection.hpp"
#include "vezadivo_core/backoff.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/sharded_map.hpp"

namespace vezadivo {

inline constexpr std::string_view kLiveTarget = "vezadivo::torrent_state::live";

using PeerCommandSender = core::UnboundedSender<PeerWriterCommand>;

// Hashes socket addresses with a key drawn per map, so peers cannot aim at one bucket.
struct EndpointHash {
  EndpointHash();
  [[nodiscard]] std::size_t operator()(const boost::asio::ip::tcp::endpoint& endpoint) const noexcept;
  std::uint64_t key = 0;
};

struct ChunkInfoHash {
  [[nodiscard]] std::size_t operator()(const core::ChunkInfo& chunk) const noexcept;
};

// How many peers are in each status; `seen` and `steals` only grow.
struct PeerStateCounts {
  std::atomic<std::uint32_t> queued{0};
  std::atomic<std::uint32_t> connecting{0};
  std::atomic<std::uint32_t> live{0};
  std::atomic<std::uint32_t> seen{0};
  std::atomic<std::uint32_t> dead{0};
  std::atomic<std::uint32_t> not_needed{0};
  std::atomic<std::uint32_t> steals{0};
};

// Session-wide traffic and peer counts that every live torrent adds to.
struct SessionCounters {
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> uploaded_bytes{0};
  PeerStateCounts peers;
};

// One peer's statistics, kept across reconnects; changed only by atomic additions.
struct PeerActivityCounters {
  std::atomic<std::uint64_t> received_bytes{0};
  std::atomic<std::uint64_t> connect_time_ms{0};
  std::atomic<std::uint64_t> verified_bytes{0};
  std::atomic<std::uint64_t> piece_time_ms{0};
  std::atomic<std::uint32_t> accepted_connections{0};
  std::atomic<std::uint32_t> connect_attempts{0};
  std::atomic<std::uint32_t> connects_made{0};
  std::atomic<std::uint32_t> failed_connections{0};
  std::atomic<std::uint32_t> received_chunks{0};
  std::atomic<std::uint32_t> verified_pieces{0};
  std::atomic<std::uint32_t> pieces_lost{0};
  std::atomic<std::uint32_t> pieces_taken{0};
};

// Whole milliseconds of a duration (seconds × 1000 + nanoseconds / 1000000), as the counters add them.
[[nodiscard]] std::uint64_t whole_millis(core::Duration duration);

// A peer's reconnect back-off: 10 s growing ×6 up to an hour, ±50 %, given up after a day.
using ReconnectBackoff = core::ExponentialBackoff;

// A fresh back-off starting now (reset with core::backoff_reset, drawn from with core::backoff_next).
[[nodiscard]] ReconnectBackoff reconnect_backoff_new();

// A connected peer.
struct LivePeerState {
  core::HashId20 peer_id;
  bool peer_interested = false;
  BitVec bitfield{0};  // empty until a Bitfield (or a Have) arrives
  std::unordered_set<core::ChunkInfo, ChunkInfoHash> inflight_requests;
  // Requests given back when the peer choked us; a block of one that still arrives is dropped.
  std::unordered_set<core::ChunkInfo, ChunkInfoHash> released_requests;
  PeerCommandSender tx;
};

[[nodiscard]] LivePeerState live_peer_state_new(const core::HashId20& peer_id, PeerCommandSender tx,
                                                bool peer_interested);

enum class PeerStatusKind : std::uint8_t { Queued, Connecting, Live, Dead, NotNeeded };

// "queued", "connecting", "live", "dead", "not needed".
[[nodiscard]] std::string_view peer_status_text(PeerStatusKind kind);

struct PeerStatus {
  struct Queued {};
  struct Connecting {
    PeerCommandSender tx;
  };
  struct Dead {};
  struct NotNeeded {};
  // Alternatives in PeerStatusKind order.
  std::variant<Queued, Connecting, LivePeerState, Dead, NotNeeded> value;

  [[nodiscard]] PeerStatusKind kind() const { return static_cast<PeerStatusKind>(value.index()); }
  [[nodiscard]] std::string_view text() const { return peer_status_text(kind()); }
  [[nodiscard]] LivePeerState* live() { return std::get_if<LivePeerState>(&value); }
  [[nodiscard]] const LivePeerState* live() const { return std::get_if<LivePeerState>(&value); }
  // The variant name, with the payload in parentheses for Connecting and Live.
  [[nodiscard]] std::string debug_text() const;
};

struct PeerEntry {
  PeerStatus status;
  // The address to dial: the entry's own for a discovered peer; for an incoming-only peer, absent
  // until its extended handshake names a listen port.
  std::optional<boost::asio::ip::tcp::endpoint> outgoing_address;
  boost::asio::ip::tcp::endpoint address;
  std::shared_ptr<PeerActivityCounters> counters;
  ReconnectBackoff backoff;
};

// One peer in the per-peer statistics.
// One peer as snapshot_peers reports it.
struct PeerSnapshot {
  std::string_view state_name;  // "queued", "connecting", "live", "dead", "not needed"
  std::uint64_t chunk_bytes_received = 0;
  std::uint64_t connect_time_ms = 0;
  // Lengths of the pieces that passed their hash check after this peer sent their last chunk.
  std::uint64_t verified_piece_bytes = 0;
  std::uint64_t verified_piece_time_ms = 0;
  std::uint32_t incoming_connects = 0;
  std::uint32_t outgoing_connect_attempts = 0;
  std::uint32_t outgoing_connects = 0;
  std::uint32_t connection_errors = 0;
  std::uint32_t chunks_received = 0;
  std::uint32_t pieces_verified = 0;
  std::uint32_t pieces_stolen_from = 0;
  std::uint32_t pieces_stolen_by = 0;
};

// Hashes text with a key drawn per map.
struct KeyedStringHash {
  KeyedStringHash();
  [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept;
  std::uint64_t key = 0;
};

// Peer address text ("192.0.2.7:6881", "[2001:db8::7]:6881") to its snapshot; no meaningful order.
using PeerSnapshotMap = std::unordered_map<std::string, PeerSnapshot, KeyedStringHash>;

enum class InflightTake : std::uint8_t { Outstanding, Released };

// Every peer a live torrent knows. Each operation holds one shard lock for a short, non-suspending
// section; callbacks run under it and must not use the table again (nor wait). Status counters of
// the torrent and the session move only through set_peer_state and entry removal.
class PeerTable {
 public:
  using Map = core::ShardedMap<boost::asio::ip::tcp::endpoint, PeerEntry, EndpointHash>;

  explicit PeerTable(std::shared_ptr<SessionCounters> session_counters);
  // Releases every entry through drop_peer_entry, so the session's counts stay right.
  ~PeerTable();
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  [[nodiscard]] const PeerStateCounts& counters() const { return counters_; }
  [[nodiscard]] PeerStateCounts& counters() { return counters_; }
  [[nodiscard]] SessionCounters& session_counters() const { return *session_counters_; }

  // f(const PeerEntry&) under the shard's read lock; nullopt (false for void f) when unknown.
  template <class F>
  auto get(const boost::asio::ip::tcp::endpoint& addr, F&& f) const {
    return entries_.read(addr, std::forward<F>(f));
  }
  // f(PeerEntry&) under the shard's write lock; nullopt (false for void f) when unknown.
  template <class F>
  auto get_mut(const boost::asio::ip::tcp::endpoint& addr, F&& f) {
    return entries_.modify(addr, std::forward<F>(f));
  }
  // f(Map::Entry&) on the occupied entry or the vacant slot, under the shard's write lock.
  template <class F>
  decltype(auto) entry(const boost::asio::ip::tcp::endpoint& addr, F&& f) {
    return entries_.update(addr, std::forward<F>(f));
  }
  // Walks every entry, shard by shard under read locks.
  template <class F>
  void for_each(F&& f) const {
    entries_.for_each(std::forward<F>(f));
  }
  // Removes without touching the counters.
  std::optional<PeerEntry> remove(const boost::asio::ip::tcp::endpoint& addr) { return entries_.erase(addr); }
  // Removes and takes the entry's status off the counts.
  std::optional<PeerEntry> remove_peer(const boost::asio::ip::tcp::endpoint& addr);

  // A new Queued entry (counted queued and seen, torrent and session); none when already known.
  std::optional<boost::asio::ip::tcp::endpoint> add_if_new(const boost::asio::ip::tcp::endpoint& addr);
  // A new entry straight in Live for an incoming peer (counted live, torrent and session; the caller
  // adds the torrent's seen).
  [[nodiscard]] PeerEntry new_peer_entry(const boost::asio::ip::tcp::endpoint& addr, const core::HashId20& peer_id,
                                         PeerCommandSender tx);
  // Queued, Dead or NotNeeded become Live (peer interested); otherwise "peer already active".
  [[nodiscard]] Result<void> mark_incoming_peer_live(PeerEntry& entry, const core::HashId20& peer_id,
                                                     PeerCommandSender tx);
  // Queued or NotNeeded become Connecting with a new writer channel, whose ends are answered.
  // "peer not found in states", "invalid peer state".
  [[nodiscard]] Result<std::pair<PeerCommandSender, PeerCommandReceiver>> mark_peer_connecting(
      const boost::asio::ip::tcp::endpoint& addr);
  // Connecting becomes Live with the handshake's peer id; any other status: nothing (null).
  LivePeerState* mark_peer_live(PeerEntry& entry, const core::HashId20& peer_id);
  // Dead becomes Queued. None when unknown; "peer is in unexpected state: {}. Expected dead" otherwise.
  [[nodiscard]] std::optional<Result<void>> requeue_dead_peer(const boost::asio::ip::tcp::endpoint& addr);
  // The one place status counters move; answers the old status.
  PeerStatus set_peer_state(PeerEntry& entry, PeerStatus status);

  // Sets the address to dial for this peer, keeping live_outgoing_addrs in step.
  void set_outgoing_address(PeerEntry& entry, const boost::asio::ip::tcp::endpoint& address);
  // Replaces a Live peer's bitfield; false (vector dropped) otherwise.
  bool set_peer_bitfield(const boost::asio::ip::tcp::endpoint& addr, BitVec bitfield);
  // Matches a received block to its request. None when unknown or not Live; Outstanding when it was
  // awaited, Released when a Choke gave it back; an error when it was not asked of this peer,
  // "... Got: " followed by `got` (the chunk's debug form when empty).
  [[nodiscard]] std::optional<Result<InflightTake>> take_inflight_request(const boost::asio::ip::tcp::endpoint& addr,
                                                                          const core::ChunkInfo& chunk,
                                                                          std::string_view got = {});
  // Whether a Have for `piece` is news to this peer: Live, and its bitfield lacks the piece (an empty
  // bitfield, no Bitfield received, lacks every piece).
  [[nodiscard]] bool should_pass_have(const boost::asio::ip::tcp::endpoint& addr, std::uint32_t piece) const;
  void reset_peer_backoff(const boost::asio::ip::tcp::endpoint& addr);
  // Counts a take-over and cancels the victim's outstanding requests of the piece.
  void record_steal(const boost::asio::ip::tcp::endpoint& victim, const boost::asio::ip::tcp::endpoint& stealer,
                    std::uint32_t piece);

  // Address text ("10.0.0.1:6881", "[2001:db8::1]:6881") to report; only Live peers with live_only.
  // Each entry as its shard showed it while walked (under that shard's read lock).
  [[nodiscard]] PeerSnapshotMap snapshot_peers(bool live_only) const;
  // The dialable addresses of Live peers that were reached by an outgoing connection.
  [[nodiscard]] std::vector<boost::asio::ip::tcp::endpoint> live_outgoing_addrs() const;

 private:
  void count(PeerStatusKind kind, int delta);
  void drop_peer_entry(const PeerEntry& entry);

  std::shared_ptr<SessionCounters> session_counters_;
  Map entries_;
  mutable std::shared_mutex live_outgoing_mutex_;
  std::unordered_set<boost::asio::ip::tcp::endpoint, EndpointHash> live_outgoing_addrs_;
  PeerStateCounts counters_;
};

// Whether the first n bits are all set (and there are at least n).
[[nodiscard]] bool bitfield_has_all(const BitVec& bitfield, std::size_t n);
// All clear, ceil(pieces / 8) bytes.
[[nodiscard]] BitVec empty_peer_bitfield(const core::TorrentLengths& lengths);

}  // namespace vezadivo
