// The HTTP tracker monitor: announce, hand the peers over, wait, forever.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "vezadivo_bencode/error.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_tracker/tracker_comms_http.hpp"

namespace vezadivo::tracker {

namespace {

namespace asio = boost::asio;
using core::Level;

constexpr core::Duration kRetryAfterFailure = std::chrono::seconds(60);

std::string host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string();
  return std::string(parsed->encoded_host());
}

// One announce: the tracker's interval (bounded) on success.
asio::awaitable<Result<core::Duration>> announce_once(const TrackerStreamContext& context, const std::string& tracker_url,
                                                      std::optional<AnnounceEventKind> event, const core::Span& span,
                                                      std::string& called) {
  const AnnounceStats stats = context.stats->current_stats();
  HttpAnnounceQuery query{
      .info_hash = context.info_hash,
      .peer_id = context.peer_id,
      .event = event,
      .port = context.listen_port.value_or(0),
      .uploaded = stats.uploaded,
      .downloaded = stats.downloaded,
      .left = stats.total > stats.downloaded ? stats.total - stats.downloaded : 0,
      .compact = true,
      .no_peer_id = false,
      .ip = std::nullopt,
      .numwant = std::nullopt,
      .key = std::nullopt,
      .trackerid = std::nullopt,
  };
  const std::string query_text = build_announce_query(query);
  auto url = announce_url(tracker_url, query_text);
  // Logs show the tracker's own parameters hidden: they may be a per-user key.
  called = announce_url(loggable_tracker_url(tracker_url), query_text).value_or(loggable_tracker_url(tracker_url));
  if (!url) co_return fail(std::move(url.error()));
  VEZADIVO_EVENT(span, Level::Debug, kTrackerCommsTarget, "calling tracker over http", core::field("url", called));

  core::HttpRequest request;
  request.url = std::move(*url);
  request.max_body_bytes = kMaxTrackerReplyBytes;
  request.total_timeout = context.request_timeout;
  auto response = co_await context.http_client->request(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return fail(fmt::format("tracker responded with {}", response->status));
  }
  if (auto failure = decode_tracker_failure(response->body)) {
    co_return fail(fmt::format("tracker returned failure. Failure reason: {}",
                               bencode::render_key(failure->failure_reason)));
  }
  auto reply = decode_announce_reply(response->body);
  if (!reply) co_return fail(std::move(reply.error()));
  for (const auto& peer : reply->peers) {
    // Nobody listens on port 0: trackers list announcers that gave no port (as we do without a
    // listener), and such an entry would only cost the torrent a connection attempt.
    if (peer.port() == 0) continue;
    if (!co_await context.addresses.async_send(peer)) co_return fail("the tracker stream is closed");
  }
  co_return bounded_announce_interval(*reply);
}

}  // namespace

asio::awaitable<Result<void>> monitor_http_tracker(const TrackerStreamContext& context, std::string tracker_url,
                                                   core::Span span) {
  VEZADIVO_EVENT(span, Level::Trace, kTrackerCommsTarget, "starting monitor",
                 core::field("url", loggable_tracker_url(tracker_url)));
  const std::string host = host_of(tracker_url);
  std::optional<AnnounceEventKind> event = AnnounceEventKind::Started;
  for (;;) {
    std::string called;
    auto interval = co_await announce_once(context, tracker_url, event, span, called);
    core::Duration wait = kRetryAfterFailure;
    if (interval) {
      event.reset();
      wait = context.forced_interval.value_or(*interval);
      VEZADIVO_EVENT(span, Level::Debug, kTrackerCommsTarget,
                     fmt::format("sleeping for {} after calling tracker {}", core::duration_debug_text(wait), host));
    } else {
      VEZADIVO_EVENT(span, Level::Debug, kTrackerCommsTarget,
                     fmt::format("error calling the tracker {}: {}", called, interval.error().chain_text()));
    }
    co_await core::sleep_for(wait);
  }
}

}  // namespace vezadivo::tracker
