// The local address toward a gateway, chosen over the machine's interface list.
#include "vezadivo_upnp/local_ip.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/durable_file.hpp"
#include "vezadivo_upnp/names.hpp"

namespace vezadivo::upnp {
namespace {

namespace ip = boost::asio::ip;
using core::Level;

// The family test comes before the casts because the family tells which sockaddr layout the bytes
// have. A null pointer or another family gives an empty result, so an entry without a netmask
// becomes an address without one.
std::optional<ip::address> li_address_of(const sockaddr* sa, int family) {
  if (sa == nullptr || sa->sa_family != family) return std::nullopt;
  if (family == AF_INET) {
    ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.size());
    return ip::address_v4(bytes);
  }
  ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, bytes.size());
  return ip::address_v6(bytes);  // no scope: the interface's index stands for it
}

// An IPv4 label ("eth0:1") names its interface before the colon.
unsigned int li_index_of(std::string_view name) {
  // With no colon, find gives npos and substr keeps the whole name. The copy also supplies the
  // terminating zero that if_nametoindex needs and a string_view lacks.
  const std::string base(name.substr(0, name.find(':')));
  // An unknown name gives index 0. That index cannot match a scoped link-local gateway, since
  // select_local_ip sets that flag just for a nonzero scope.
  return if_nametoindex(base.c_str());
}

template <std::size_t N>
bool li_same_network(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                     const std::array<unsigned char, N>& mask) {
  for (std::size_t i = 0; i < N; ++i) {
    if (((a[i] ^ b[i]) & mask[i]) != 0) return false;
  }
  return true;
}

// Bytes 2 to 7 must be zero, which is narrower than the whole link-local range: fe80::5 passes,
// fe80:0:0:1::5 does not.
bool li_in_fe80_64(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 0xfe && bytes[1] == 0x80 && std::all_of(bytes.begin() + 2, bytes.begin() + 8, [](unsigned char b) {
           return b == 0;
         });
}

bool li_chosen_v4(const ip::address_v4& gateway, const InterfaceAddress& candidate) {
  if (!candidate.ip.is_v4()) return false;
  const auto own = candidate.ip.to_v4();
  // Tested before the netmask, so a gateway running on this very machine is matched even when the
  // address has no mask.
  if (own == gateway) return true;
  if (!candidate.netmask || !candidate.netmask->is_v4()) return false;
  return li_same_network(own.to_bytes(), gateway.to_bytes(), candidate.netmask->to_v4().to_bytes());
}

bool li_chosen_v6(const ip::address_v6& gateway, bool scoped_link_local, unsigned int nic,
                  const InterfaceAddress& candidate) {
  if (!candidate.ip.is_v6()) return false;
  const auto own = candidate.ip.to_v6();
  // The bytes are compared, not the address objects, because equality of address_v6 also looks at
  // the scope: the gateway may carry one, while listed addresses have none.
  if (own.to_bytes() == gateway.to_bytes()) return true;
  // Each interface can have its own fe80::/64 network, so the prefix alone cannot tell them apart.
  // The interface index has to equal the gateway's scope, and the netmask plays no part.
  if (scoped_link_local) return li_in_fe80_64(own) && nic == gateway.scope_id();
  // Unlike IPv4, where a missing netmask rules the candidate out, an IPv6 address without one is
  // accepted here.
  if (!candidate.netmask) return true;
  if (!candidate.netmask->is_v6()) return false;
  return li_same_network(own.to_bytes(), gateway.to_bytes(), candidate.netmask->to_v6().to_bytes());
}

}  // namespace

// getifaddrs gives one entry per address; they are gathered here into one NetworkInterface per
// index, in the order each index first appears. select_local_ip depends on that order.
Result<std::vector<NetworkInterface>> list_network_interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return fail(core::os_error(errno));
  // Owns the list from here on, so it is freed on each way out, exceptions included. What the
  // result keeps is copied out of it.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before the family is
    // read through it.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const unsigned int index = li_index_of(entry->ifa_name);
    // Labels share their base interface's index, so the addresses of "eth0" and "eth0:1" end up in
    // the same element.
    auto it = std::ranges::find(interfaces, index, &NetworkInterface::index);
    if (it == interfaces.end()) {
      it = interfaces.insert(interfaces.end(), NetworkInterface{.index = index, .addresses = {}});
    }
    // The address can be dereferenced unchecked: it is not null, and the family passed in was read
    // from it. The netmask has no such guarantee and stays optional.
    it->addresses.push_back(InterfaceAddress{.ip = *li_address_of(entry->ifa_addr, family),
                                             .netmask = li_address_of(entry->ifa_netmask, family)});
  }
  return interfaces;
}

Result<ip::address> select_local_ip(const ip::udp::endpoint& gateway, std::span<const NetworkInterface> interfaces,
                                    const core::Span& span) {
  const ip::address target = gateway.address();
  // A link-local gateway with scope 0 names no interface, so it goes through the ordinary netmask
  // comparison instead.
  const bool scoped_link_local =
      target.is_v6() && li_in_fe80_64(target.to_v6()) && target.to_v6().scope_id() != 0;
  for (const NetworkInterface& nic : interfaces) {
    for (const InterfaceAddress& candidate : nic.addresses) {
      VEZADIVO_EVENT(span, Level::Trace, kUpnpTarget, "dbg",
                     core::field("local_dest", core::endpoint_text(gateway)), core::field("nic", nic.index),
                     core::field("ip", candidate.ip.to_string()),
                     core::field("nm", candidate.netmask ? candidate.netmask->to_string() : std::string("none")));
      // The gateway's family picks the rule, and each rule refuses candidates of the other family,
      // so mixed lists need no filtering first.
      const bool chosen = target.is_v4() ? li_chosen_v4(target.to_v4(), candidate)
                                         : li_chosen_v6(target.to_v6(), scoped_link_local, nic.index, candidate);
      if (chosen) return candidate.ip;
    }
  }
  return fail("couldn't find a local ip address");
}

// The lister runs on each call and nothing is cached, so a changed set of interfaces is seen the
// next time.
Result<ip::address> local_ip_for_endpoint(const ip::udp::endpoint& gateway, const core::Span& span,
                                          const InterfaceLister& list) {
  auto interfaces = list();
  if (!interfaces) return fail(std::move(interfaces.error()).context("error listing network interfaces"));
  return select_local_ip(gateway, *interfaces, span);
}

// The added context names the gateway for both kinds of failure, a list that could not be read and
// a list with no match.
Result<ip::address> local_ip_for_gateway(const ip::udp::endpoint& gateway, const core::Span& span,
                                         const InterfaceLister& list) {
  return context(local_ip_for_endpoint(gateway, span, list),
                 fmt::format("can't determine local IP relative to {}", core::endpoint_text(gateway)));
}

}  // namespace vezadivo::upnp
