// The local address a gateway must forward to: the one of this machine on the gateway's network.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"

namespace vezadivo::upnp {

// One address of an interface; the netmask, when the platform gives one, is of the same family.
// IPv6 addresses carry no scope id here: the interface's index is their scope.
struct InterfaceAddress {
  boost::asio::ip::address ip;
  std::optional<boost::asio::ip::address> netmask;
};

struct NetworkInterface {
  unsigned int index = 0;  // the number IPv6 uses as scope id
  std::vector<InterfaceAddress> addresses;
};

// This machine's interfaces with their IPv4 and IPv6 addresses, in the platform's order; the error
// is the platform's.
[[nodiscard]] Result<std::vector<NetworkInterface>> list_network_interfaces();

// Where the selection gets the interface list from; tests hand in their own.
using InterfaceLister = std::function<Result<std::vector<NetworkInterface>>()>;

// The first address of the list that lies on the gateway's network (its own address, a netmask match,
// or by the IPv6 link-local and no-netmask rules); only the gateway's IP and IPv6 scope id count, not
// its port. Each candidate is traced ("dbg") inside the span. Fails with "couldn't find a local ip
// address".
[[nodiscard]] Result<boost::asio::ip::address> select_local_ip(const boost::asio::ip::udp::endpoint& gateway,
                                                               std::span<const NetworkInterface> interfaces,
                                                               const core::Span& span = {});

// select_local_ip over the interfaces listed now; a listing failure reads "error listing network
// interfaces".
[[nodiscard]] Result<boost::asio::ip::address> local_ip_for_endpoint(
    const boost::asio::ip::udp::endpoint& gateway, const core::Span& span = {},
    const InterfaceLister& list = list_network_interfaces);

// The address toward a gateway that answered from `gateway` (an SSDP reply's source); any failure
// reads "can't determine local IP relative to <gateway>" with the reason as its cause.
[[nodiscard]] Result<boost::asio::ip::address> local_ip_for_gateway(
    const boost::asio::ip::udp::endpoint& gateway, const core::Span& span = {},
    const InterfaceLister& list = list_network_interfaces);

}  // namespace vezadivo::upnp
