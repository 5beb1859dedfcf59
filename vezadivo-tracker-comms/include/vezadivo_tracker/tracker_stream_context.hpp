// What one tracker stream shares with all its monitors, and the contract of a monitor.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/http_client.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_tracker/tracker_comms.hpp"

namespace vezadivo::tracker {

// A request to a tracker gives up after this long; a stuck tracker must not hold its monitor forever.
inline constexpr core::Duration kTrackerRequestTimeout = std::chrono::seconds(30);
// A tracker reply larger than this is refused: a peer list never comes near it.
inline constexpr std::size_t kMaxTrackerReplyBytes = 1024 * 1024;

// Built once, at the stream's first receive; the monitors read it and never own it.
struct TrackerStreamContext {
  std::optional<core::Duration> forced_interval;
  std::unique_ptr<AnnounceStatsSource> stats;
  core::Sender<boost::asio::ip::tcp::endpoint> addresses;
  std::shared_ptr<core::HttpClient> http_client;
  std::optional<std::uint16_t> listen_port;
  core::HashId20 info_hash;
  core::HashId20 peer_id;
  core::Duration request_timeout = kTrackerRequestTimeout;
};

}  // namespace vezadivo::tracker
