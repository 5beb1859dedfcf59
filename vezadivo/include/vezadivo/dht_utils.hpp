// Racing metadata fetches over a stream of peer addresses until one peer delivers the info dictionary.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo/peer_connection.hpp"
#include "vezadivo/peer_info_reader.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/sync/channel.hpp"

namespace vezadivo {

inline constexpr std::string_view kDhtUtilsTarget = "vezadivo::dht_utils";

// At most this many fetches of one race hold a connection at once.
inline constexpr std::size_t kMaxConcurrentMetadataFetches = 128;

// A torrent's peer addresses as its sources find them; it may end.
using PeerAddressStream = core::Receiver<boost::asio::ip::tcp::endpoint>;

struct MetainfoSearchOutcome {
  struct Found {
    FetchedMetainfo metainfo;
    PeerAddressStream stream;  // handed back, possibly ended
    std::set<boost::asio::ip::tcp::endpoint> seen;
  };
  struct AddressesExhausted {
    std::set<boost::asio::ip::tcp::endpoint> seen;
  };
  std::variant<Found, AddressesExhausted> value;
};

// One fetch per distinct address (initial peers first, each of them even when listed twice), at most
// 128 connected at a time, admitted in arrival order; the first success wins and the others are
// dropped before this returns. Failures are logged at DEBUG and absorbed. Run it on a strand: the
// fetches run as coroutines on the caller's executor.
[[nodiscard]] boost::asio::awaitable<MetainfoSearchOutcome> read_metainfo_from_peers(
    core::HashId20 peer_id, core::HashId20 info_hash, std::vector<boost::asio::ip::tcp::endpoint> initial_peers,
    PeerAddressStream stream, std::optional<PeerTimeouts> timeouts, PeerConnectionSettings settings);

}  // namespace vezadivo
