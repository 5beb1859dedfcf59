// A gateway's device description: its fetch, the strict reader of its record tree, and the lazy walk
// that picks out the WANIPConnection:1 services the port mapper can drive.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_upnp/ssdp.hpp"

namespace vezadivo::upnp {

// ---- the description tree ----

struct Service {
  std::string service_type;
  std::string control_url;  // as written, before it is resolved
  std::string scpd_url;
  std::optional<std::string> event_sub_url;

  friend bool operator==(const Service&, const Service&) = default;
};

struct ServiceList {
  std::vector<Service> service;

  friend bool operator==(const ServiceList&, const ServiceList&) = default;
};

struct Device;

struct DeviceList {
  std::vector<Device> device;  // never empty once read

  friend bool operator==(const DeviceList&, const DeviceList&);
};

struct Device {
  std::string device_type;
  std::string friendly_name;  // empty when absent
  ServiceList service_list;
  DeviceList device_list;

  friend bool operator==(const Device&, const Device&) = default;
};

inline bool operator==(const DeviceList& a, const DeviceList& b) { return a.device == b.device; }

struct RootDesc {
  std::vector<Device> device;  // never empty once read

  friend bool operator==(const RootDesc&, const RootDesc&) = default;
};

// Limits of the reader, so a hostile description costs bounded work.
inline constexpr std::size_t kMaxDeviceDepth = 32;

// Reads a description document into the tree, all or nothing: malformed XML, a missing required
// field, a field or list given twice, or a record holding only text fail it. Element names are
// matched without their namespace prefix; other elements, attributes and stray text are skipped.
[[nodiscard]] Result<RootDesc> parse_root_desc(std::string_view xml);

// ---- the fetch ----

// One fetched description and the discovery reply that led to it.
struct GatewayDescription {
  SsdpResponse response;
  RootDesc root;
};

// What a fetch of a description may cost.
inline constexpr core::Duration kDescriptionConnectTimeout = std::chrono::seconds(5);
inline constexpr core::Duration kDescriptionTotalTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kMaxDescriptionBytes = 256 * 1024;

// Fetches and reads the description at the reply's location with a client of its own. Only an
// http location whose host is the address the reply came from is fetched, so a reply cannot point
// us at another machine; redirects are not followed. Any status is read as a description. Failures
// are logged at DEBUG "error parsing endpoint: {}" inside `span` before they are returned.
[[nodiscard]] boost::asio::awaitable<Result<GatewayDescription>> fetch_root_description(SsdpResponse response,
                                                                                        core::Span span = {});

// ---- the walk ----

// A WANIPConnection:1 service ready to be driven: its span names the gateway, the device chain
// and the service.
struct WanIpServiceEndpoint {
  core::Span span;
  boost::urls::url control_url;  // absolute
};

// One service of a device tree with its `service` span.
struct DeviceServiceItem {
  core::Span span;
  const Service* service = nullptr;
};

// The services of a device and its sub-devices, depth first: the device's own, then each
// sub-device's whole subtree in document order. A device's `device` span opens when the walk
// reaches it. The device must outlive the sequence.
class DeviceServiceIter {
 public:
  [[nodiscard]] std::optional<DeviceServiceItem> next();

 private:
  friend DeviceServiceIter device_service_iter(const Device& device, const core::Span& parent);

  struct Frame {
    const Device* device = nullptr;
    core::Span span;
    std::size_t next_service = 0;
    std::size_t next_device = 0;
  };
  std::vector<Frame> stack_;
};

[[nodiscard]] DeviceServiceIter device_service_iter(const Device& device, const core::Span& parent);

// The walk's filter: keeps a service of exactly the WANIPConnection:1 type whose control URL
// resolves against the location (logging DEBUG "bad control url: {}" when it does not).
[[nodiscard]] std::optional<WanIpServiceEndpoint> match_wan_ip_service(const boost::urls::url_view& location,
                                                                       DeviceServiceItem item);

// The lazy walk over one description; see walk_endpoint_services.
class WanIpServiceWalk {
 private:
  friend WanIpServiceWalk walk_endpoint_services(const GatewayDescription& description, const core::Span& parent);
  friend std::optional<WanIpServiceEndpoint> iter_upnp_services(WanIpServiceWalk& walk);

  WanIpServiceWalk(const GatewayDescription& description, core::Span span)
      : description_(&description), span_(std::move(span)) {}

  const GatewayDescription* description_;
  core::Span span_;  // upnp_endpoint
  std::size_t next_root_device_ = 0;
  std::optional<DeviceServiceIter> devices_;
};

// Opens the `upnp_endpoint` span under `parent` and returns the walk over the description's
// WANIPConnection:1 services, in depth-first document order. The description must outlive the
// walk; the endpoints it yields own their data.
[[nodiscard]] WanIpServiceWalk walk_endpoint_services(const GatewayDescription& description,
                                                      const core::Span& parent = {});

// The next endpoint of the walk, walking only as far as the next match; none once the tree is done.
[[nodiscard]] std::optional<WanIpServiceEndpoint> iter_upnp_services(WanIpServiceWalk& walk);

}  // namespace vezadivo::upnp
