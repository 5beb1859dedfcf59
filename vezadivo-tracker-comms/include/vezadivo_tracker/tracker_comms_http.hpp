// Announcing to an HTTP(S) tracker: the query, the two bencoded replies, and the monitor that keeps
// one tracker informed about one torrent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_tracker/tracker_comms.hpp"
#include "vezadivo_tracker/tracker_stream_context.hpp"

namespace vezadivo::tracker {

struct HttpAnnounceQuery {
  core::HashId20 info_hash;
  core::HashId20 peer_id;
  std::optional<AnnounceEventKind> event;
  std::uint16_t port = 0;
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t left = 0;
  bool compact = true;
  bool no_peer_id = false;
  std::optional<boost::asio::ip::address> ip;
  std::optional<std::uint64_t> numwant;
  std::optional<std::string> key;
  std::optional<std::string> trackerid;
};

struct HttpAnnounceReply {
  std::uint64_t complete = 0;
  std::uint64_t incomplete = 0;
  std::uint64_t interval = 0;  // seconds
  std::optional<std::uint64_t> min_interval;
  std::vector<boost::asio::ip::tcp::endpoint> peers;  // in reply order
  std::optional<std::string> tracker_id;
  std::optional<std::string> warning_message;
};

struct HttpTrackerFailure {
  std::string failure_reason;
};

// The announce as a query text without the leading "?": keys in the fixed order info_hash, peer_id,
// event, port, uploaded, downloaded, left, compact, no_peer_id, ip, numwant, key, trackerid, the
// optional ones only when set.
[[nodiscard]] std::string build_announce_query(const HttpAnnounceQuery& query);

// The tracker URL with the announce query after its own query (joined by "&"): private trackers
// keep a per-user key there. The fragment stays as it is. Fails only for a text that is no URL.
[[nodiscard]] Result<std::string> announce_url(std::string_view tracker_url, std::string_view announce_query);

// The URL as logs show it: without credentials, and with the values of the tracker's own query
// parameters hidden, as they may be a per-user key. The announce's own parameters stay visible.
[[nodiscard]] std::string loggable_tracker_url(std::string_view url);

// A failure reply: a dictionary whose one required key is "failure reason".
[[nodiscard]] Result<HttpTrackerFailure> decode_tracker_failure(std::string_view body);

// A peer list reply; "peers" in compact (IPv4, 6 bytes each) or dictionary form.
[[nodiscard]] Result<HttpAnnounceReply> decode_announce_reply(std::string_view body);

// A reply's interval as the monitor waits it: at least 60 s (or the reply's "min interval" when
// longer), at most a day, whatever the tracker sent.
[[nodiscard]] core::Duration bounded_announce_interval(const HttpAnnounceReply& reply);

// Announces the torrent to one HTTP(S) tracker and sends the peers it names through the context's
// address sender, forever: "started" until the first success, then every interval (or the forced
// one); 60 s after any failure. Ends only when cancelled. Its events are recorded inside `span`.
[[nodiscard]] boost::asio::awaitable<Result<void>> monitor_http_tracker(const TrackerStreamContext& context,
                                                                        std::string tracker_url, core::Span span = {});

}  // namespace vezadivo::tracker
