// "dht.json": the node's listen address, routing table and peer store, carried from one run to the
// next. The writer gives one compact JSON text; the reader takes keys in any order, skips unknown
// ones and refuses the whole text at its first problem, naming the line and column.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_dht/bprotocol.hpp"
#include "vezadivo_dht/peer_store.hpp"
#include "vezadivo_dht/routing_table.hpp"

namespace vezadivo::dht {

// A healthy node's file is well below 1 MiB; anything this large is not ours.
inline constexpr std::size_t kDhtStateMaxBytes = std::size_t{16} << 20;
// Our documents nest 6 deep; the limit bounds what skipped unknown values may do.
inline constexpr std::size_t kDhtStateMaxDepth = 64;
// Bounds a loaded table's cap: the running node uses 512.
inline constexpr std::size_t kDhtStateMaxTableSize = std::size_t{1} << 20;

// The document as read: what it owns. A peer store of null, or none at all, reads as none.
struct DhtSerialize {
  SocketAddr addr;
  RoutingTable table;
  std::optional<PeerStoreSnapshot> peer_store;
};

// The document as read, ready for the node to start with.
struct DhtLoadedState {
  SocketAddr addr;
  RoutingTable table;
  std::unique_ptr<PeerStore> peer_store;  // null when the document has none
};

// The whole document. Statuses and the "_ago" and "last_refreshed" values are taken at `now`.
// A null `peer_store` writes null (the node always has one).
[[nodiscard]] std::string dht_serialize(const SocketAddr& addr, const RoutingTable& table,
                                        const PeerStoreSnapshot* peer_store, core::Instant now);
// Takes the store's snapshot: the token queue under its lock, the peer map one shard at a time.
[[nodiscard]] std::string dht_serialize(const SocketAddr& addr, const RoutingTable& table, const PeerStore& peer_store,
                                        core::Instant now);

// Reads a document. Nodes come back with no instants and no errors, every leaf refreshed at `now`.
// The tree is checked before use (a proper tree of halved ranges, splits around the own id, leaves
// of at most 8 nodes inside their ranges, no id twice, at most max_size nodes); the saved counters
// are not trusted but recounted. Any problem fails the whole reading.
[[nodiscard]] Result<DhtSerialize> dht_deserialize(std::string_view text, core::Instant now);

// dht_deserialize, with the peer store built from the saved one (an empty clock reads the system clock).
[[nodiscard]] Result<DhtLoadedState> dht_load_state(std::string_view text, core::Instant now, WallClock wall_clock = {});

// Text forms of the file, shared with the node's logs.
// RFC 3339 in UTC: "2024-03-01T08:15:30.250Z", with 0, 3, 6 or 9 fraction digits.
[[nodiscard]] std::string dht_date_time_text(WallTime time);
// RFC 3339 with any offset (or Z), converted to UTC.
[[nodiscard]] Result<WallTime> dht_parse_date_time(std::string_view text);
// "1.2.3.4:6881", "[::1]:6881", "[fe80::1%2]:6881".
[[nodiscard]] Result<SocketAddr> dht_parse_socket_addr(std::string_view text);

}  // namespace vezadivo::dht
