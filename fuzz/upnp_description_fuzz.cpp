// Device descriptions from arbitrary input: no crash, and for every document that reads, the walk
// visits each service exactly once and yields only WANIPConnection:1 services whose control URL is
// absolute and already in its normal form (resolving it again changes nothing).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "discarding_sink.hpp"
#include "vezadivo_upnp/description.hpp"

using namespace vezadivo;

namespace {

std::size_t services_in(const upnp::Device& device) {
  std::size_t n = device.service_list.service.size();
  for (const auto& sub : device.device_list.device) n += services_in(sub);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::log_everything();
  auto root = upnp::parse_root_desc(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root) {
    if (root.error().chain_text().empty()) std::abort();
    return 0;
  }
  if (root->device.empty()) std::abort();

  const upnp::GatewayDescription description{
      {boost::urls::url("http://192.168.1.1:5000/desc/root.xml"), {}}, std::move(*root)};
  std::size_t expected = 0;
  std::size_t visited = 0;
  std::size_t matching = 0;
  for (const auto& device : description.root.device) {
    expected += services_in(device);
    auto services = upnp::device_service_iter(device, {});
    while (auto item = services.next()) {
      ++visited;
      matching += item->service->service_type == upnp::kWanIpConnectionService;
    }
  }
  if (visited != expected) std::abort();

  std::size_t yielded = 0;
  auto walk = upnp::walk_endpoint_services(description);
  while (auto endpoint = upnp::iter_upnp_services(walk)) {
    ++yielded;
    if (!endpoint->control_url.has_scheme() || !endpoint->span.enabled()) std::abort();
    const upnp::Service again{std::string(upnp::kWanIpConnectionService), std::string(endpoint->control_url.buffer()),
                              "", std::nullopt};
    auto same = upnp::match_wan_ip_service(description.response.location, upnp::DeviceServiceItem{{}, &again});
    if (!same || same->control_url.buffer() != endpoint->control_url.buffer()) std::abort();
  }
  if (yielded > matching) std::abort();
  return 0;
}
