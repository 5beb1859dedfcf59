// The tracker peer stream: one monitor per supported tracker, all on one strand, feeding one channel.
#include "vezadivo_tracker/tracker_comms.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <utility>
#include <vector>

#include "vezadivo_core/log.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_tracker/tracker_comms_http.hpp"
#include "vezadivo_tracker/tracker_comms_udp.hpp"
#include "vezadivo_tracker/tracker_stream_context.hpp"

namespace vezadivo::tracker {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

// A stream's channel holds this many addresses; a monitor with more waits at its send.
constexpr std::size_t kAddressChannelCapacity = 16;

struct TrackerEntry {
  TrackerKind kind;
  std::string url;
};

std::vector<TrackerEntry> collect_supported_trackers(const std::set<std::string>& urls) {
  std::vector<TrackerEntry> out;
  for (const auto& url : urls) {
    if (auto kind = classify_tracker_url(url)) out.push_back(TrackerEntry{*kind, url});
  }
  return out;
}

// The inputs of the context, kept until the first receive.
struct StreamInputs {
  core::HashId20 info_hash;
  core::HashId20 peer_id;
  std::vector<TrackerEntry> trackers;
  std::unique_ptr<AnnounceStatsSource> stats;
  std::optional<core::Duration> forced_interval;
  std::optional<std::uint16_t> listen_port;
  std::shared_ptr<core::HttpClient> http_client;
  std::shared_ptr<UdpTrackerHub> udp_tracker_hub;
};

asio::awaitable<Result<void>> build_tracker_monitor(const TrackerStreamContext& context, const TrackerEntry& entry,
                                                    const std::shared_ptr<UdpTrackerHub>& hub) {
  const std::string_view span_name = entry.kind == TrackerKind::Http ? "http_tracker" : "udp_tracker";
  core::Span span = VEZADIVO_SPAN(Level::Error, kTrackerCommsTarget, span_name, core::Span(),
                                  core::field("tracker", loggable_tracker_url(entry.url)),
                                  core::field("info_hash", core::hash_id_hex(context.info_hash)));
  if (entry.kind == TrackerKind::Http) return monitor_http_tracker(context, entry.url, std::move(span));
  return monitor_udp_tracker(context, entry.url, hub, std::move(span));
}

// One monitor, holding the context it reads until it has ended.
asio::awaitable<Result<void>> run_monitor(std::shared_ptr<const TrackerStreamContext> context, TrackerEntry entry,
                                          std::shared_ptr<UdpTrackerHub> hub, core::CancellationToken stop) {
  co_return co_await core::cancellable_task(std::move(stop), build_tracker_monitor(*context, entry, hub));
}

asio::awaitable<void> announce_stream(StreamInputs in, core::Sender<tcp::endpoint> tx, core::CancellationToken token) {
  // Nothing is announced until somebody reads: a stream dropped unread contacts no tracker.
  auto first = co_await core::fair_select(tx.demanded(), token.cancelled());
  if (first.get<1>() || tx.is_closed()) co_return;

  // Held here too, so that its release (its HTTP client's included) comes only once every monitor
  // has ended and this loop with them.
  auto context = std::make_shared<const TrackerStreamContext>(TrackerStreamContext{
      .forced_interval = in.forced_interval,
      .stats = std::move(in.stats),
      .addresses = tx,
      .http_client = std::move(in.http_client),
      .listen_port = in.listen_port,
      .info_hash = in.info_hash,
      .peer_id = in.peer_id,
  });
  const core::CancellationToken stop = token.child_token();
  auto [ended_tx, ended_rx] = core::unbounded_channel<Result<void>>();
  const auto executor = co_await asio::this_coro::executor;
  std::size_t running = 0;
  for (auto& entry : in.trackers) {
    asio::co_spawn(executor, run_monitor(context, std::move(entry), in.udp_tracker_hub, stop),
                   [ended = ended_tx](std::exception_ptr thrown, Result<void> result) {
                     if (thrown) result = fail("bug: a tracker monitor threw");
                     (void)ended.send(std::move(result));
                   });
    ++running;
  }
  in.trackers.clear();

  while (running > 0) {
    auto next = co_await core::fair_select(ended_rx.async_receive(), tx.closed());
    if (next.get<1>()) {
      // The reader is gone: stop every monitor where it waits and let each unwind.
      stop.cancel();
      for (; running > 0; --running) {
        // g++ 12 mishandles a co_await inside a condition; kept as a statement of its own.
        const auto unwound = co_await ended_rx.async_receive();
        if (!unwound) break;
      }
      co_return;
    }
    --running;
    const std::optional<Result<void>>& ended = *next.get<0>();
    if (ended && !*ended && !ended->error().is<core::CancelledError>()) {
      VEZADIVO_EVENT(core::Span(), Level::Debug, kTrackerCommsTarget,
                     fmt::format("error: {}", ended->error().message()));
    }
  }
}

}  // namespace

std::string_view announce_event_name(AnnounceEventKind event) {
  switch (event) {
    case AnnounceEventKind::Started:
      return "started";
    case AnnounceEventKind::Stopped:
      return "stopped";
    case AnnounceEventKind::Completed:
      break;
  }
  return "completed";
}

std::optional<TrackerKind> classify_tracker_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed) {
    // The parser keeps the scheme as written; schemes compare without case.
    std::string scheme(parsed->scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "udp") return TrackerKind::Udp;
    if (scheme == "http" || scheme == "https") return TrackerKind::Http;
  }
  VEZADIVO_EVENT(core::Span(), Level::Debug, kTrackerCommsTarget,
                 fmt::format("unsuppoted tracker URL: {}", loggable_tracker_url(url)));
  return std::nullopt;
}

std::optional<TrackerPeerStream> open_tracker_peer_stream(
    core::HashId20 info_hash, core::HashId20 peer_id, std::set<std::string> trackers,
    std::unique_ptr<AnnounceStatsSource> stats, std::optional<core::Duration> forced_interval,
    std::optional<std::uint16_t> listen_port, std::shared_ptr<core::HttpClient> http_client,
    std::shared_ptr<UdpTrackerHub> udp_tracker_hub, TrackerStreamRuntime runtime) {
  std::vector<TrackerEntry> list = collect_supported_trackers(trackers);
  if (list.empty()) {
    VEZADIVO_EVENT(core::Span(), Level::Debug, kTrackerCommsTarget, "trackers list is empty",
                   core::field("info_hash", core::hash_id_hex(info_hash)));
    return std::nullopt;
  }
  if (core::log_enabled(Level::Trace)) {
    std::vector<std::string> shown;
    for (const auto& entry : list) shown.push_back(loggable_tracker_url(entry.url));
    VEZADIVO_EVENT(core::Span(), Level::Trace, kTrackerCommsTarget, "",
                   core::field("trackers", fmt::format("{}", fmt::join(shown, ", "))));
  }
  auto [tx, rx] = core::channel<tcp::endpoint>(kAddressChannelCapacity);
  StreamInputs inputs{info_hash,
                      peer_id,
                      std::move(list),
                      std::move(stats),
                      forced_interval,
                      listen_port,
                      std::move(http_client),
                      std::move(udp_tracker_hub)};
  // The stream's own strand: its monitors run one at a time, on whichever thread takes the strand.
  asio::co_spawn(asio::make_strand(runtime.executor),
                 announce_stream(std::move(inputs), std::move(tx), std::move(runtime.token)), asio::detached);
  return std::move(rx);
}

}  // namespace vezadivo::tracker
