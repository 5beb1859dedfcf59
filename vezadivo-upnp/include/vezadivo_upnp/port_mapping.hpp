// Asking a gateway to forward a TCP port to this machine, and keeping the mapping alive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_upnp/names.hpp"

namespace vezadivo::upnp {

// What a gateway's mapping table shows for our mappings.
inline constexpr std::string_view kPortMappingDescription = "Orvalstream";

// A gateway that never answers must not hold its renewal loop for ever; both stay well under the
// default renewal period.
inline constexpr core::Duration kPortMappingConnectTimeout = std::chrono::seconds(5);
inline constexpr core::Duration kPortMappingTotalTimeout = std::chrono::seconds(20);

// The SOAP AddPortMapping body: the same port outside and inside, TCP, enabled, any remote host, the
// lease's whole seconds, the address in its plain text form (no brackets, no scope).
[[nodiscard]] std::string add_port_mapping_body(const boost::asio::ip::address& local_ip, std::uint16_t port,
                                                std::uint64_t lease_seconds);

// Half the lease, exactly: 60 s gives 30 s, 61 s gives 30.5 s. Zero for a lease under 2 ns.
[[nodiscard]] core::Duration port_mapping_renewal_period(core::Duration lease);

// One AddPortMapping request over a client of its own (no proxy, no shared connection). Any 2xx is
// success; errors read "error sending", "error reading response text" or "failed port forwarding:
// <status> <reason>".
[[nodiscard]] boost::asio::awaitable<Result<void>> add_port_mapping(std::string control_url,
                                                                    boost::asio::ip::address local_ip,
                                                                    std::uint16_t port, core::Duration lease,
                                                                    core::Span span = {});

// Maps the port at once and again every half lease, for as long as it is awaited; ticks that fell due
// during a request are caught up at once. A failed request is a warning, and the next tick tries
// again. Ends only when stopped (or at once, as a bug, for a lease too short to halve).
[[nodiscard]] boost::asio::awaitable<void> keep_port_mapped(std::string control_url,
                                                            boost::asio::ip::address local_ip, std::uint16_t port,
                                                            core::Duration lease, core::Span span = {});

}  // namespace vezadivo::upnp
