// The UDP tracker monitor: connect when the cached id is stale, announce, hand the peers over, pause.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/uri.hpp"
#include "vezadivo_tracker/tracker_comms_http.hpp"
#include "vezadivo_tracker/tracker_comms_udp.hpp"

namespace vezadivo::tracker {

namespace {

namespace asio = boost::asio;
using core::Level;

constexpr core::Duration kFirstFailurePause = std::chrono::seconds(60);
constexpr std::uint32_t kMinIntervalSeconds = 5;
// A tracker's interval is obeyed up to a day: a larger one would only overflow time arithmetic.
constexpr std::uint32_t kMaxIntervalSeconds = 24 * 60 * 60;

std::uint32_t udp_event_of(const AnnounceStats& stats) {
  switch (stats.state) {
    case AnnounceState::Error:
      return kUdpEventNone;
    case AnnounceState::Initializing:
      return kUdpEventStarted;
    case AnnounceState::Paused:
      return kUdpEventStopped;
    case AnnounceState::Live:
      break;
  }
  return stats.downloaded >= stats.total ? kUdpEventCompleted : kUdpEventStarted;
}

Result<UdpTarget> target_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  std::string scheme = parsed ? std::string(parsed->scheme()) : std::string();
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "udp") return fail(fmt::format("expected UDP scheme in {}", loggable_tracker_url(url)));
  if (parsed->encoded_host().empty()) return fail("missing host");
  if (core::host_runs_into_path(*parsed)) return fail("invalid host");
  if (!parsed->has_port() || parsed->port().empty()) return fail("missing port");
  const auto port = parsed->port_number();
  // A port beyond 65535 parses as a number the URL parser cannot hold: there is no usable port.
  if (port == 0 && parsed->port() != "0") return fail("missing port");
  return UdpTarget{std::string(parsed->encoded_host()), port};
}

// One announce: the pause it asks for on success.
asio::awaitable<Result<core::Duration>> announce_once(const TrackerStreamContext& context,
                                                      const std::shared_ptr<UdpTrackerHub>& hub,
                                                      const UdpTarget& target, const core::Span& span, bool& rx_closed) {
  const AnnounceStats stats = context.stats->current_stats();
  UdpAnnounceParams params{
      .info_hash = context.info_hash,
      .peer_id = context.peer_id,
      .downloaded = stats.downloaded,
      .left = stats.total > stats.downloaded ? stats.total - stats.downloaded : 0,
      .uploaded = stats.uploaded,
      .event = udp_event_of(stats),
      .key = 0,
      .port = context.listen_port.value_or(0),
  };

  std::optional<std::uint64_t> connection_id = cached_connection_id(*hub, target);
  if (!connection_id) {
    auto connected = co_await udp_tracker_request(hub, UdpConnectRequest{}, target);
    if (!connected) co_return fail(std::move(connected.error()));
    const auto* connect = std::get_if<UdpTrackerReply::Connect>(&connected->value);
    if (!connect) co_return fail("expected connect response");
    store_connection_id(*hub, target, connect->connection_id);
    connection_id = connect->connection_id;
  }

  // Named, not a braced temporary in the co_await: g++ 12 can destroy such a temporary twice.
  UdpTrackerRequest announce_request = UdpAnnounceRequest{*connection_id, params};
  auto announced = co_await udp_tracker_request(hub, std::move(announce_request), target);
  if (!announced) co_return fail(std::move(announced.error()));
  const auto* announce = std::get_if<UdpTrackerReply::Announce>(&announced->value);
  if (!announce) {
    co_return fail(fmt::format("unexpected response {}, expected announce", udp_reply_debug(*announced)));
  }
  const AnnounceResponse& response = announce->response;
  VEZADIVO_EVENT(span, Level::Trace, kTrackerCommsTarget, "received announce response",
                 core::field("len", response.addrs.size()));
  for (const auto& addr : response.addrs) {
    // Nobody listens on port 0: an announcer that gave no port (as we do without a listener).
    if (addr.port() == 0) continue;
    if (!co_await context.addresses.async_send(addr)) {
      rx_closed = true;
      co_return fail(Error("channel closed").context("rx closed"));
    }
  }
  if (context.forced_interval) co_return *context.forced_interval;
  co_return std::chrono::seconds(std::clamp(response.interval, kMinIntervalSeconds, kMaxIntervalSeconds));
}

}  // namespace

asio::awaitable<Result<void>> monitor_udp_tracker(const TrackerStreamContext& context, std::string tracker_url,
                                                  std::shared_ptr<UdpTrackerHub> hub, core::Span span) {
  auto target = target_of(tracker_url);
  if (!target) co_return fail(std::move(target.error()));
  if (!hub) co_return fail("the UDP tracker socket is not open");
  const std::string shown_url = loggable_tracker_url(tracker_url);

  std::optional<core::Duration> pause;
  for (;;) {
    if (pause) {
      VEZADIVO_EVENT(span, Level::Trace, kTrackerCommsTarget, "sleeping",
                     core::field("interval", core::duration_debug_text(*pause)));
      co_await core::sleep_for(*pause);
    }
    bool rx_closed = false;
    auto next = co_await announce_once(context, hub, *target, span, rx_closed);
    if (next) {
      pause = *next;
      continue;
    }
    if (rx_closed) co_return fail(std::move(next.error()));
    VEZADIVO_EVENT(span, Level::Debug, kTrackerCommsTarget,
                   fmt::format("error reading announce response: {}", next.error().chain_text()),
                   core::field("url", shown_url));
    // A tracker that once answered is retried after its own interval.
    if (!pause) pause = context.forced_interval.value_or(kFirstFailurePause);
  }
}

}  // namespace vezadivo::tracker
