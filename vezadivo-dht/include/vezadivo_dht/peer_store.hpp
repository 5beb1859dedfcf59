// What the node keeps for other nodes: the peers announced to it per info hash, and the tokens it
// handed out in get_peers replies, which an announce must present.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/sharded_map.hpp"
#include "vezadivo_dht/bprotocol.hpp"

namespace vezadivo::dht {

using Token = std::array<std::uint8_t, 4>;
using WallTime = std::chrono::system_clock::time_point;
// Reads the UTC wall clock; tests put a fake one in.
using WallClock = std::function<WallTime()>;

// A stored peer is forgotten this long after its last announce, so a full store makes room again
// and stale addresses are not handed out for ever.
inline constexpr std::chrono::minutes kStoredPeerLifetime{30};
// How many addresses one get_peers reply carries at most: what fits a normal datagram.
inline constexpr std::size_t kMaxPeersInReply = 50;

inline constexpr std::uint32_t kDefaultMaxRememberedTokens = 1000;
inline constexpr std::uint32_t kDefaultMaxRememberedPeers = 1000;
// An accepted info hash agrees with the own id in its first 20 bits.
inline constexpr core::HashId20 kDefaultMaxPeerDistance{
    {0x00, 0x00, 0x0f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

struct StoredToken {
  Token token{};
  core::HashId20 node_id;  // the "id" of the get_peers query
  SocketAddr addr;         // where the query came from: IPv4 or IPv6, with port
  friend bool operator==(const StoredToken&, const StoredToken&) = default;
};

struct StoredPeer {
  SocketAddr addr;  // IPv4 only
  WallTime time;    // last announce of this address for this info hash (UTC)
  friend bool operator==(const StoredPeer&, const StoredPeer&) = default;
};

// One consistent-enough copy of a store, for saving it and for building one from a saved file.
struct PeerStoreSnapshot {
  core::HashId20 self_id;
  std::uint32_t max_remembered_tokens = kDefaultMaxRememberedTokens;
  std::uint32_t max_remembered_peers = kDefaultMaxRememberedPeers;
  core::HashId20 max_distance = kDefaultMaxPeerDistance;
  std::vector<StoredToken> tokens;  // oldest first
  // Info hashes in no particular order; each one's peers in order of first announce.
  std::vector<std::pair<core::HashId20, std::vector<StoredPeer>>> peers;
  std::uint32_t peers_len = 0;  // the store's counter; recounted when a store is built from it
  friend bool operator==(const PeerStoreSnapshot&, const PeerStoreSnapshot&) = default;
};

// Locks internally; shared by the node's tasks. Touch `tokens`, `peers` and `peers_len` only
// through the functions below.
struct PeerStore {
  core::HashId20 self_id;
  std::uint32_t max_remembered_tokens = kDefaultMaxRememberedTokens;
  std::uint32_t max_remembered_peers = kDefaultMaxRememberedPeers;
  core::HashId20 max_distance = kDefaultMaxPeerDistance;

  mutable std::shared_mutex tokens_lock;
  std::deque<StoredToken> tokens;  // oldest first, under tokens_lock

  core::ShardedMap<core::HashId20, std::vector<StoredPeer>> peers;
  std::atomic<std::uint32_t> peers_len{0};

  WallClock wall_clock;  // empty: std::chrono::system_clock::now
};

// An empty store around the own id. An empty clock reads the system clock.
[[nodiscard]] std::unique_ptr<PeerStore> peer_store_new(const core::HashId20& self_id, WallClock clock = {});

// A new random token for this node id at this address, remembered until newer ones push it out.
[[nodiscard]] Token peer_store_make_token(PeerStore& store, const core::HashId20& node_id, const SocketAddr& addr);

// The live peers of the info hash, at most kMaxPeersInReply of them (a random choice when there
// are more); empty for an unknown info hash.
[[nodiscard]] std::vector<SocketAddr> peer_store_peers_for(PeerStore& store, const core::HashId20& info_hash);

// Stores (or refreshes) the announcing peer; false, after one trace event with the reason, when
// refused.
bool peer_store_add_announced(PeerStore& store, const AnnouncePeer& announce, const SocketAddr& sender,
                              const core::Span& span = {});

// Everything the store holds, live peers only: the token queue read under its lock, the peer map
// one shard at a time, then the counter.
[[nodiscard]] PeerStoreSnapshot peer_store_snapshot(const PeerStore& store);

// A store holding what the snapshot holds, minus peers already expired; `peers_len` is recounted
// and the token queue trimmed to its capacity (oldest dropped).
[[nodiscard]] std::unique_ptr<PeerStore> peer_store_from_snapshot(PeerStoreSnapshot snapshot, WallClock clock = {});

}  // namespace vezadivo::dht
