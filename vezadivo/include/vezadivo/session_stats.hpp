// The session-wide transfer figures: byte and peer counters that every live torrent adds to, and the
// download and upload speeds sampled from them once a second.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "vezadivo/torrent_state/live/peer.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/speed_estimator.hpp"

namespace vezadivo {

class TorrentSession;

inline constexpr std::string_view kSessionStatsTarget = "vezadivo::session_stats";
inline constexpr std::size_t kSessionSpeedWindow = 5;

struct SessionStats {
  explicit SessionStats(core::Instant started) : started_at(started) {}

  core::TransferSpeedEstimator download_speed{kSessionSpeedWindow};
  core::TransferSpeedEstimator upload_speed{kSessionSpeedWindow};
  std::shared_ptr<SessionCounters> counters = std::make_shared<SessionCounters>();
  core::Instant started_at;
};

// Samples the counters into the two estimators every second, the first sample at once. Holds the
// session only while it samples; ends with "session is dead" once the session is gone.
[[nodiscard]] boost::asio::awaitable<Result<void>> speed_estimator(std::weak_ptr<TorrentSession> session);

}  // namespace vezadivo
