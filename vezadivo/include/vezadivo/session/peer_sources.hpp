// Where a torrent's peer addresses come from: its DHT lookup, its trackers and the caller's initial
// peers, merged fairly into the one stream the torrent drains.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vezadivo/dht_utils.hpp"
#include "vezadivo/session_backends.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/hash_id.hpp"

namespace vezadivo {

class TorrentSession;

// One stream of both, taking turns: each address taken asks first the source the previous one did
// not ask first (`first` at the start) and falls back to the other when that one has nothing ready.
// It ends when both have ended. Dropping the result drops both sources at once; so does cancelling
// the token.
[[nodiscard]] PeerAddressStream fair_merge_peer_streams(PeerAddressStream first, PeerAddressStream second,
                                                        const boost::asio::any_io_executor& executor,
                                                        core::CancellationToken token);

// The addresses in their order, then the end.
[[nodiscard]] PeerAddressStream peer_list_stream(const std::vector<boost::asio::ip::tcp::endpoint>& peers);

// The torrent's statistics as its trackers are told them; all zero and Error when it is not registered.
[[nodiscard]] AnnounceStats stats_for_torrent_or_default(const TorrentSession& session,
                                                         const core::HashId20& info_hash);

// The session's statistics source for one torrent. It does not keep the session alive: the tracker
// stream that holds it ends only with the session; a session already gone answers the defaults.
[[nodiscard]] std::unique_ptr<AnnounceStatsSource> session_announce_stats_source(
    const std::shared_ptr<TorrentSession>& session, core::HashId20 info_hash);

// Builds the torrent's peer sources and merges them; none when it has none at all. A private torrent
// gets no DHT lookup and, with several trackers, only the first (the list is cut in place); every
// other torrent gets the session's extra trackers appended. With `announce`, the DHT lookup and the
// trackers are given the session's listen port, when it listens.
[[nodiscard]] std::optional<PeerAddressStream> torrent_peer_sources(
    const std::shared_ptr<TorrentSession>& session, core::HashId20 info_hash, std::vector<std::string>& trackers,
    bool announce, std::optional<core::Duration> forced_interval,
    std::vector<boost::asio::ip::tcp::endpoint> initial_peers, bool is_private);

}  // namespace vezadivo
