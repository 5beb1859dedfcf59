// Announcing to UDP trackers: the datagrams, the one socket that all torrents share, and the monitor
// that keeps one tracker informed about one torrent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_tracker/tracker_comms.hpp"
#include "vezadivo_tracker/tracker_stream_context.hpp"

namespace vezadivo::tracker {

inline constexpr std::string_view kTrackerCommsUdpTarget = "vezadivo_tracker_comms::tracker_comms_udp";

// ---- datagrams ----

// UDP event codes: the wire form of AnnounceEventKind.
inline constexpr std::uint32_t kUdpEventNone = 0;
inline constexpr std::uint32_t kUdpEventCompleted = 1;
inline constexpr std::uint32_t kUdpEventStarted = 2;
inline constexpr std::uint32_t kUdpEventStopped = 3;

inline constexpr std::size_t kUdpConnectRequestSize = 16;
inline constexpr std::size_t kUdpAnnounceRequestSize = 98;

struct UdpAnnounceParams {
  core::HashId20 info_hash;
  core::HashId20 peer_id;
  std::uint64_t downloaded = 0;
  std::uint64_t left = 0;
  std::uint64_t uploaded = 0;
  std::uint32_t event = kUdpEventNone;
  std::uint32_t key = 0;
  std::uint16_t port = 0;
};

struct UdpConnectRequest {};
struct UdpAnnounceRequest {
  std::uint64_t connection_id = 0;
  UdpAnnounceParams params;
};
using UdpTrackerRequest = std::variant<UdpConnectRequest, UdpAnnounceRequest>;

struct AnnounceResponse {
  std::uint32_t interval = 0;  // seconds
  std::uint32_t leechers = 0;
  std::uint32_t seeders = 0;
  std::vector<boost::asio::ip::tcp::endpoint> addrs;  // IPv4, in datagram order

  friend bool operator==(const AnnounceResponse&, const AnnounceResponse&) = default;
};

// The variants of a reply, declared outside it so that the reply is default-constructible where it
// is declared (a nested type's member initializers would not be seen until the reply is complete).
namespace udp_reply {
struct Connect {
  std::uint64_t connection_id = 0;
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Announce {
  AnnounceResponse response;
  friend bool operator==(const Announce&, const Announce&) = default;
};
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
// The header was readable, the body was not.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace udp_reply

struct UdpTrackerReply {
  using Connect = udp_reply::Connect;
  using Announce = udp_reply::Announce;
  using Error = udp_reply::Error;
  using Unknown = udp_reply::Unknown;
  std::variant<Connect, Announce, Error, Unknown> value;

  friend bool operator==(const UdpTrackerReply&, const UdpTrackerReply&) = default;
};

// The reply as logs print it: Connect(42), Announce(AnnounceResponse { interval: 1800, leechers: 3,
// seeders: 12, addrs: [10.0.0.1:6881] }), Error("text"), Unknown.
[[nodiscard]] std::string udp_reply_debug(const UdpTrackerReply& reply);

// Writes the request from the buffer's first byte; the bytes written (16 or 98), or "not enough space
// in buffer".
[[nodiscard]] Result<std::size_t> write_udp_request(const UdpTrackerRequest& request, std::uint32_t transaction_id,
                                                    std::span<std::uint8_t> buffer);

// The transaction id and the reply. Fails only when the 8-byte header is not there; a body that does
// not parse gives Unknown (logged at DEBUG "error parsing: ..."), so its requester learns at once.
[[nodiscard]] Result<std::pair<std::uint32_t, UdpTrackerReply>> parse_udp_response(std::span<const std::uint8_t> datagram);

// ---- the shared socket ----

// A tracker as its URL names it: the host text as written (brackets kept) and the port.
struct UdpTarget {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const UdpTarget&, const UdpTarget&) = default;
};

// Binds one IPv4 UDP socket for every UDP tracker of the session and starts its reader task, which
// ends when the token fires. Fails with "error binding UDP for tracker".
[[nodiscard]] Result<std::shared_ptr<UdpTrackerHub>> new_udp_tracker_hub(const boost::asio::any_io_executor& executor,
                                                                        core::CancellationToken token);

// One exchange: sends the request to the target's first IPv4 address and waits at most 10 s for the
// reply from that address with the request's transaction id. A Connect or an Announce reply comes
// back as it is; "timeout connecting", "sender dead", "remote errored: {}", "remote replied with
// something we could not parse", or a resolver, send or transaction-id error otherwise.
[[nodiscard]] boost::asio::awaitable<Result<UdpTrackerReply>> udp_tracker_request(
    const std::shared_ptr<UdpTrackerHub>& hub, UdpTrackerRequest request, UdpTarget target);

// The connection id cached for the target when it was obtained less than 60 s ago.
[[nodiscard]] std::optional<std::uint64_t> cached_connection_id(const UdpTrackerHub& hub, const UdpTarget& target);
// Caches the id for the target as obtained now, replacing any older one.
void store_connection_id(UdpTrackerHub& hub, const UdpTarget& target, std::uint64_t connection_id);

// The local address of the hub's socket (for tests that play the tracker).
[[nodiscard]] boost::asio::ip::udp::endpoint udp_tracker_hub_endpoint(const UdpTrackerHub& hub);

// ---- the monitor ----

// Announces the torrent to one UDP tracker and sends the peers it names through the context's
// address sender, forever. Ends only with a URL error at its start ("expected UDP scheme in {}",
// "missing host", "missing port") or "rx closed".
[[nodiscard]] boost::asio::awaitable<Result<void>> monitor_udp_tracker(const TrackerStreamContext& context,
                                                                       std::string tracker_url,
                                                                       std::shared_ptr<UdpTrackerHub> hub,
                                                                       core::Span span = {});

}  // namespace vezadivo::tracker
