// Choosing the local address toward a gateway from a given interface list, and from this machine's.
#include "vezadivo_upnp/local_ip.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/display_text.hpp"

namespace vezadivo::upnp {
namespace {

namespace ip = boost::asio::ip;

// Builds the gateway endpoint for a case. The scope is used only for IPv6 and is dropped for IPv4.
// Malformed text makes make_address throw, so a typo in a case fails the test.
ip::udp::endpoint gateway_at(std::string_view address, unsigned long scope = 0, std::uint16_t port = 1900) {
  auto parsed = ip::make_address(std::string(address));
  if (parsed.is_v6()) {
    // to_v6 returns a copy, so the scoped address has to be assigned back to take effect.
    auto v6 = parsed.to_v6();
    v6.scope_id(scope);
    parsed = v6;
  }
  return {parsed, port};
}

// An empty netmask is stored as nullopt, not as an all-zero mask, so a case can tell an interface
// without a netmask from one with a netmask. The parameter named ip doesn't get in the way of
// ip::make_address, since lookup before :: skips variables.
InterfaceAddress address(std::string_view ip, std::string_view netmask = "") {
  InterfaceAddress out{.ip = ip::make_address(std::string(ip)), .netmask = std::nullopt};
  if (!netmask.empty()) out.netmask = ip::make_address(std::string(netmask));
  return out;
}

// The lambda owns the list and returns a copy of it, so the lister can be called repeatedly. The
// explicit return type turns the plain vector into a Result.
InterfaceLister listing(std::vector<NetworkInterface> interfaces) {
  return [interfaces = std::move(interfaces)]() -> Result<std::vector<NetworkInterface>> { return interfaces; };
}

TEST(LocalIp, is_the_first_address_on_the_gateways_network) {
  struct Case {
    const char* name;
    ip::udp::endpoint gateway;
    std::vector<NetworkInterface> interfaces;
    std::string chosen;  // empty: none qualifies
  };
  // A /64 mask: it compares the first four groups. So fe80:0:0:1::2 is not on the network of
  // fe80::1, and 2001:db8:1::5 is not on that of 2001:db8::1, but 2001:db8::5 is.
  const std::string v6_mask = "ffff:ffff:ffff:ffff::";
  const Case cases[] = {
      {"ipv4 netmask match, in list order",
       gateway_at("192.168.1.1"),
       {{1, {address("10.0.0.5", "255.0.0.0")}}, {2, {address("192.168.1.20", "255.255.255.0")}}},
       "192.168.1.20"},
      {"ipv4 without a netmask matches nothing but the gateway itself",
       gateway_at("192.168.1.1"),
       {{2, {address("192.168.1.20")}}},
       ""},
      {"the gateway's own address, without a netmask",
       gateway_at("192.168.1.20"),
       {{1, {address("10.0.0.5", "255.0.0.0")}}, {2, {address("192.168.1.20")}}},
       "192.168.1.20"},
      {"an ipv4 gateway never takes an ipv6 address",
       gateway_at("192.168.1.1"),
       {{1, {address("fe80::2"), address("2001:db8::5")}}},
       ""},
      {"scoped fe80: only fe80::/64 on the interface of the scope",
       gateway_at("fe80::1", 7),
       {{3, {address("fe80::2"), address("fe80::3", v6_mask)}},
        {7, {address("192.168.1.20", "255.255.255.0"), address("fe80:0:0:1::2", v6_mask), address("fe80::9")}}},
       "fe80::9"},
      {"scoped fe80: no netmask rule on other interfaces",
       gateway_at("fe80::1", 7),
       {{3, {address("fe80::2"), address("2001:db8::5")}}},
       ""},
      {"fe80 with scope 0 is like any ipv6 gateway",
       gateway_at("fe80::1", 0),
       {{3, {address("fe80:0:0:1::2", v6_mask), address("fe80::2")}}},
       "fe80::2"},
      {"ipv6 without a netmask matches",
       gateway_at("2001:db8::1"),
       {{1, {address("192.168.1.20", "255.255.255.0")}}, {2, {address("2001:db8:1::5", v6_mask), address("fd00::1")}}},
       "fd00::1"},
      {"ipv6 netmask match, in list order",
       gateway_at("2001:db8::1"),
       {{2, {address("2001:db8:1::5", v6_mask), address("2001:db8::5", v6_mask), address("fd00::1")}}},
       "2001:db8::5"},
      {"the ipv6 gateway's own address, whatever the netmask",
       gateway_at("2001:db8::1"),
       {{2, {address("2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}}},
       "2001:db8::1"},
  };
  for (const auto& c : cases) {
    // The gateway's port has no say in the choice.
    for (const std::uint16_t port : {std::uint16_t{1900}, std::uint16_t{0}, std::uint16_t{65535}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", port " << port);
      // The case is const, so the port is changed on a copy; address and scope stay as given.
      ip::udp::endpoint gateway = c.gateway;
      gateway.port(port);
      const auto got = local_ip_for_gateway(gateway, {}, listing(c.interfaces));
      if (c.chosen.empty()) {
        // The streamed text is evaluated only when the assertion fails, which is when got holds an
        // address to print.
        ASSERT_FALSE(got) << got->to_string();
        EXPECT_EQ(got.error().chain(),
                  (std::vector<std::string>{"can't determine local IP relative to " + core::endpoint_text(gateway),
                                            "couldn't find a local ip address"}));
      } else {
        ASSERT_TRUE(got) << got.error().chain_text();
        // An IPv6 address with a nonzero scope prints a % suffix, so expecting plain fe80::9 also
        // checks that the gateway's scope 7 is not carried into the answer.
        EXPECT_EQ(got->to_string(), c.chosen);
      }
    }
  }
}

TEST(LocalIp, names_the_gateway_and_the_listing_failure) {
  const auto refused = []() -> Result<std::vector<NetworkInterface>> {
    return fail("Permission denied (os error 13)");
  };
  // The scope and the default port 1900 both show up in the expected text, as [fe80::1%7]:1900.
  const auto got = local_ip_for_gateway(gateway_at("fe80::1", 7), {}, refused);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain_text(),
            "can't determine local IP relative to [fe80::1%7]:1900: error listing network interfaces: Permission "
            "denied (os error 13)");
}

TEST(LocalIp, traces_each_candidate_it_looks_at_and_stops_at_the_chosen_one) {
  auto sink = std::make_shared<core::CapturingSink>();
  core::set_log_sink(sink, core::Level::Trace);
  const auto got = local_ip_for_gateway(
      gateway_at("192.168.1.1"), {},
      listing({{1, {address("10.0.0.5", "255.0.0.0"), address("fe80::2")}},
               {2, {address("192.168.1.20", "255.255.255.0"), address("192.168.1.21", "255.255.255.0")}}}));
  // The sink is global, so it is removed before the first assertion: a failing ASSERT returns at
  // once and would leave it installed for later tests.
  core::set_log_sink(nullptr);
  ASSERT_TRUE(got) << got.error().chain_text();

  std::vector<std::string> seen;
  for (const auto& e : sink->events()) {
    ASSERT_EQ(e.level, core::Level::Trace);
    EXPECT_EQ(e.target, "vezadivo_upnp");
    EXPECT_EQ(e.message, "dbg");
    std::string line;
    // Fields are joined in the order they were logged, each followed by a space, hence the
    // trailing space in the expected lines.
    for (const auto& f : e.fields) line += f.name + "=" + f.value + " ";
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "local_dest=192.168.1.1:1900 nic=1 ip=10.0.0.5 nm=255.0.0.0 ",
                      "local_dest=192.168.1.1:1900 nic=1 ip=fe80::2 nm=none ",
                      "local_dest=192.168.1.1:1900 nic=2 ip=192.168.1.20 nm=255.255.255.0 ",
                  }));
}

TEST(LocalIp, toward_the_loopback_address_is_the_loopback_address_on_this_machine) {
  // Listing is checked on its own first, so a machine where it fails reports that error directly.
  const auto interfaces = list_network_interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error().chain_text();
  // No lister is passed, so this needs a machine whose loopback interface holds 127.0.0.1.
  const auto got = local_ip_for_gateway(gateway_at("127.0.0.1"));
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace vezadivo::upnp
