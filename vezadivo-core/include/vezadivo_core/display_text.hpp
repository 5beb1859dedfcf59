// How addresses and durations read in log and error texts.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

#include "vezadivo_core/clock.hpp"

namespace vezadivo::core {

// "10.0.0.1:6881", "[2001:db8::1]:6881" (a scope as a number).
[[nodiscard]] std::string socket_address_text(const boost::asio::ip::address& address, std::uint16_t port);
[[nodiscard]] inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return socket_address_text(endpoint.address(), endpoint.port());
}
[[nodiscard]] inline std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
  return socket_address_text(endpoint.address(), endpoint.port());
}

// A duration as "10s", "1.5s", "250ms", "10µs", "10ns": the shortest decimal in the largest unit that
// keeps a non-zero integer part.
[[nodiscard]] std::string duration_debug_text(Duration d);

}  // namespace vezadivo::core
