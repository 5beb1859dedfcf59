// The tracker client's entry point: one stream of peer addresses per torrent start, fed by one
// monitor per HTTP(S) or UDP tracker, and the figures the torrent's announces report.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/http_client.hpp"
#include "vezadivo_core/sync/channel.hpp"

namespace vezadivo::tracker {

inline constexpr std::string_view kTrackerCommsTarget = "vezadivo_tracker_comms::tracker_comms";

// A torrent's state as its trackers are told it; the values are the wire's.
enum class AnnounceState : std::uint8_t { Error = 0, Initializing = 1, Paused = 2, Live = 3 };

// What one announce reports; `total` is the torrent's size as the session counts it.
struct AnnounceStats {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  AnnounceState state = AnnounceState::Error;

  friend bool operator==(const AnnounceStats&, const AnnounceStats&) = default;
};

// The announce event; an announce without one carries none at all.
enum class AnnounceEventKind : std::uint8_t { Started, Stopped, Completed };

// "started", "stopped", "completed": the HTTP query values.
[[nodiscard]] std::string_view announce_event_name(AnnounceEventKind event);

// Asked before every announce of one torrent, on the thread that runs its monitors; never fails.
// The tracker client drops it with the torrent's stream.
class AnnounceStatsSource {
 public:
  virtual ~AnnounceStatsSource() = default;
  [[nodiscard]] virtual AnnounceStats current_stats() const = 0;
};

// The one UDP socket that every torrent's UDP trackers share (tracker_comms_udp.hpp).
class UdpTrackerHub;

enum class TrackerKind : std::uint8_t { Udp, Http };

// The kind of tracker a URL names by its scheme ("udp"; "http" or "https"); none for any other
// scheme or a text that is no URL, which is logged at DEBUG.
[[nodiscard]] std::optional<TrackerKind> classify_tracker_url(std::string_view url);

// A torrent's peer addresses as its trackers name them. Dropping it ends every monitor where it
// waits; nothing is announced on the way out.
using TrackerPeerStream = core::Receiver<boost::asio::ip::tcp::endpoint>;

// Where the stream's monitors run: on a strand of `executor`, until the stream is dropped or the
// token fires.
struct TrackerStreamRuntime {
  boost::asio::any_io_executor executor;
  core::CancellationToken token;
};

// One stream over every tracker of the set whose scheme the client speaks; none (DEBUG "trackers
// list is empty") when there is no such tracker. No tracker is contacted before the stream's first
// receive; the stream ends once every monitor has ended. An absent listen port is announced as 0;
// a forced interval replaces the trackers' own between successful announces.
[[nodiscard]] std::optional<TrackerPeerStream> open_tracker_peer_stream(
    core::HashId20 info_hash, core::HashId20 peer_id, std::set<std::string> trackers,
    std::unique_ptr<AnnounceStatsSource> stats, std::optional<core::Duration> forced_interval,
    std::optional<std::uint16_t> listen_port, std::shared_ptr<core::HttpClient> http_client,
    std::shared_ptr<UdpTrackerHub> udp_tracker_hub, TrackerStreamRuntime runtime);

}  // namespace vezadivo::tracker
