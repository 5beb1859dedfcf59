// SSDP discovery of UPnP gateways: the M-SEARCH request, the reading of replies, and the search loop
// that hands each acceptable reply to the port mapper.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_upnp/names.hpp"

namespace vezadivo::upnp {

inline constexpr std::uint16_t kSsdpPort = 1900;
inline constexpr std::size_t kSsdpReceiveBuffer = 2048;
// Header slots of the reply parser: a reply with more headers is refused.
inline constexpr std::size_t kSsdpMaxHeaders = 16;

// A gateway as one discovery reply names it.
struct SsdpResponse {
  boost::urls::url location;  // the device description's absolute URL
  boost::asio::ip::udp::endpoint received_from;

  friend bool operator==(const SsdpResponse&, const SsdpResponse&) = default;
};

// Where a search cycle binds and sends. The defaults are the real ones (any IPv4 address, the SSDP
// multicast group); tests point the search at a responder on loopback instead.
struct SsdpSearchAddresses {
  boost::asio::ip::udp::endpoint bind{boost::asio::ip::address_v4::any(), 0};
  boost::asio::ip::udp::endpoint destination{boost::asio::ip::make_address_v4("239.255.255.250"), kSsdpPort};
};

// The M-SEARCH request for the search target, byte for byte as gateways expect it.
[[nodiscard]] std::string format_msearch(std::string_view search_target);

// Reads one reply datagram: status 200 and a location header holding an absolute URL. A head cut
// off before its closing empty line is read as far as it goes. Fails with "error parsing response",
// "bad response code {}, expected 200", "bad utf-8 in location header", "missing location header"
// or "failed parsing location {}".
[[nodiscard]] Result<SsdpResponse> ssdp_parse_response(std::span<const std::uint8_t> datagram,
                                                       const boost::asio::ip::udp::endpoint& from,
                                                       const core::Span& span = {});

// What one wait of a search cycle ended with.
namespace ssdp_wait {
struct TimedOut {};
struct Received {
  std::size_t length = 0;
  boost::asio::ip::udp::endpoint from;
};
struct ReceiveFailed {
  boost::system::error_code error;
};
}  // namespace ssdp_wait
using SsdpWaitOutcome = std::variant<ssdp_wait::TimedOut, ssdp_wait::Received, ssdp_wait::ReceiveFailed>;

// Waits for whichever comes first, the cycle's deadline or a datagram into the buffer (which of
// the two is tried first is random). Without `read_socket` it waits for the deadline alone. A
// datagram that arrived together with the deadline is still returned; the deadline is seen on
// the next wait.
[[nodiscard]] boost::asio::awaitable<SsdpWaitOutcome> ssdp_recv_or_timeout(boost::asio::ip::udp::socket& socket,
                                                                           core::Timer& deadline,
                                                                           std::span<std::uint8_t> buffer,
                                                                           bool read_socket);

// Searches every `search_interval` (the first search at once; ticks missed while a cycle ran are
// caught up one after another), collecting replies for `search_timeout` after each send, and sends
// every acceptable reply to `locations`. Never completes; a failed cycle is logged and the next one
// runs at its tick. Run it on a strand.
[[nodiscard]] boost::asio::awaitable<void> ssdp_search_loop(core::Duration search_interval,
                                                            core::Duration search_timeout,
                                                            core::UnboundedSender<SsdpResponse> locations,
                                                            SsdpSearchAddresses addresses = {},
                                                            core::Span span = {});

}  // namespace vezadivo::upnp
