// The gateway port mapper: keeps TCP ports mapped on every UPnP gateway that answers the search, for
// as long as it runs, all inside the one task that awaits it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_upnp/local_ip.hpp"
#include "vezadivo_upnp/ssdp.hpp"

namespace vezadivo::upnp {

struct GatewayPortMapperOptions {
  // Asked for each mapping; half of it is the renewal period.
  core::Duration lease_time = std::chrono::seconds(60);
  core::Duration search_interval = std::chrono::seconds(60);
  // How long one search cycle collects replies.
  core::Duration search_timeout = std::chrono::seconds(10);
  // The real multicast search by default; tests aim it at a responder on loopback.
  SsdpSearchAddresses search_addresses;
  // Where the local address toward a gateway is chosen from; tests hand in their own interfaces.
  InterfaceLister list_interfaces = list_network_interfaces;
};

// Description fetches running at once. A gateway answers every cycle, so a reply dropped here comes
// again; without a bound, a flood of replies would open as many connections.
inline constexpr std::size_t kMaxConcurrentDescriptionFetches = 4;

class GatewayPortMapper;

// A mapper for the ports (the defaults without options); fails with "empty ports".
[[nodiscard]] Result<GatewayPortMapper> gateway_port_mapper_new(
    std::vector<std::uint16_t> ports, std::optional<GatewayPortMapperOptions> options = std::nullopt);

// What to map and how; never changed once built, and read by reference by everything run_forever runs.
class GatewayPortMapper {
 public:
  [[nodiscard]] const std::vector<std::uint16_t>& ports() const { return ports_; }
  [[nodiscard]] const GatewayPortMapperOptions& options() const { return options_; }

 private:
  friend Result<GatewayPortMapper> gateway_port_mapper_new(std::vector<std::uint16_t>,
                                                           std::optional<GatewayPortMapperOptions>);
  GatewayPortMapper(std::vector<std::uint16_t> ports, GatewayPortMapperOptions options)
      : ports_(std::move(ports)), options_(std::move(options)) {}

  std::vector<std::uint16_t> ports_;  // never empty; each mapped to the same port outside
  GatewayPortMapperOptions options_;
};

// Searches, fetches each answering gateway's description and keeps every port mapped on each of its
// WANIPConnection:1 endpoints, one worker per control URL for the whole run. Runs until stopped; the
// searches, fetches and workers are children of the awaiting coroutine and end with it. Nothing is
// unmapped then: a gateway drops the mappings when their leases run out. The mapper must outlive it.
// Run it on a strand.
[[nodiscard]] boost::asio::awaitable<void> run_forever(const GatewayPortMapper& mapper, core::Span span = {});

// The body of the task `upnp_forward`: run_forever over a mapper for the ports. Its only error is
// "empty ports".
[[nodiscard]] boost::asio::awaitable<Result<void>> run_gateway_port_mapper(
    std::vector<std::uint16_t> ports, std::optional<GatewayPortMapperOptions> options = std::nullopt,
    core::Span span = {});

// One endpoint's worker: a renewal loop per port, all inside the endpoint's span; ends when all have.
[[nodiscard]] boost::asio::awaitable<void> map_ports_on_endpoint(core::Span span, boost::urls::url control_url,
                                                                 boost::asio::ip::address local_ip,
                                                                 const GatewayPortMapper& mapper);

// The renewal loop for one port of an endpoint, inside a `manage_port` span under `parent`.
[[nodiscard]] boost::asio::awaitable<void> port_mapping_task(const GatewayPortMapper& mapper, std::string control_url,
                                                             boost::asio::ip::address local_ip, std::uint16_t port,
                                                             core::Span parent);

}  // namespace vezadivo::upnp
