// Fetching a magnet link's info dictionary from the peers its sources find, before the add goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo/dht_utils.hpp"
#include "vezadivo/peer_connection.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"

namespace vezadivo {

class TorrentSession;

// What the add knows of a magnet link and asks of its resolution.
struct MagnetResolveRequest {
  core::HashId20 info_hash{};
  std::vector<std::string> trackers{};
  // False for a paused or list-only add: the lookups and the trackers are then given no port.
  bool announce = true;
  std::optional<core::Duration> tracker_interval_override{};
  std::vector<boost::asio::ip::tcp::endpoint> initial_peers{};
  // The add's own; each absent part takes the session's.
  std::optional<PeerTimeouts> peer_timeouts{};
};

struct ResolvedMagnet {
  // Its torrent_bytes are the metainfo written for the link.
  ResolvedMetadata metadata;
  // Every address taken from the sources while fetching, whether its fetch failed, won or still ran.
  std::vector<boost::asio::ip::tcp::endpoint> seen;
  // The torrent's peers from here on. A public torrent keeps the sources the fetch used, with the seen
  // addresses handed out once more; a private one gets fresh sources under the private rules (and none
  // of the seen addresses, which the DHT may have found). Absent: a private torrent with no source.
  std::optional<PeerAddressStream> peers;
};

// Races metadata fetches over the link's peer sources until one peer delivers the info dictionary,
// writes a metainfo for it and builds the torrent's metadata. Fails with "no known way to resolve
// peers (no DHT, no trackers, no initial_peers)" when there is no source, "input address stream
// exhausted, no way to discover torrent metainfo" when every address has failed and the sources have
// ended, or the metadata builder's error. Run it on a strand.
[[nodiscard]] boost::asio::awaitable<Result<ResolvedMagnet>> resolve_magnet_metadata(
    std::shared_ptr<TorrentSession> session, MagnetResolveRequest request);

// The metainfo written for a fetched info dictionary: "announce" is the first tracker (empty without
// one), "announce-list" one tier of every tracker, "info" the fetched bytes exactly as received.
[[nodiscard]] Result<std::string> magnet_metainfo_bytes(const std::vector<std::string>& trackers,
                                                        std::string_view info_bytes);

// The fetches' timeouts: the add's where it sets them, the session's otherwise.
[[nodiscard]] PeerTimeouts magnet_peer_timeouts(const PeerTimeouts& session_timeouts,
                                                const std::optional<PeerTimeouts>& add_timeouts);

}  // namespace vezadivo
