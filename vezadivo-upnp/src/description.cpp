// Device descriptions: the fetch, the strict record reader over pugixml, and the service walk.
#include "vezadivo_upnp/description.hpp"

#include <pugixml.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "url.hpp"
#include "utf8.hpp"
#include "vezadivo_core/http_client.hpp"

namespace vezadivo::upnp {
namespace {

// ---- the reader ----

constexpr std::string_view kDescXmlSpace = " \t\n\r";

// An element's name without its namespace prefix; no namespace is checked.
std::string_view desc_local_name(const pugi::xml_node& node) {
  // The view points into the document's own storage, so it must not outlive the document. The
  // first colon alone is the cut: `a:service` reads as `service`, and `a:b:c` as `b:c`.
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// pugixml keeps plain text and CDATA as two node types; both count as content here, but only plain
// text is trimmed.
bool desc_is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The element's text: its text and CDATA pieces joined, white space trimmed where a piece meets a
// tag (CDATA is taken as it is). An element inside is an error.
Result<std::string> desc_text_of(const pugi::xml_node& element) {
  // An element with no children gives an empty string, not an error, so a field that is present
  // but empty still counts as given.
  std::string text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) {
      return fail(fmt::format("invalid type: element `{}`, expected text in `{}`", desc_local_name(child),
                              desc_local_name(element)));
    }
    if (!desc_is_text(child)) continue;
    std::string_view piece = child.value();
    if (child.type() == pugi::node_pcdata) {
      // Comments are dropped by the parser but still split the text around them, so one value can
      // arrive in several pieces. Trimming looks at the neighbours to keep the inner spaces: `
      // a<!-- x --> b ` gives the pieces `  a` and ` b `, which join to `a b`.
      const pugi::xml_node before = child.previous_sibling();
      const pugi::xml_node after = child.next_sibling();
      if (!before || before.type() == pugi::node_element) {
        // A piece that is all white space has no first character to keep, and substr would throw
        // on npos, so it becomes empty instead.
        const auto start = piece.find_first_not_of(kDescXmlSpace);
        piece = start == std::string_view::npos ? std::string_view() : piece.substr(start);
      }
      if (!after || after.type() == pugi::node_element) {
        const auto end = piece.find_last_not_of(kDescXmlSpace);
        piece = end == std::string_view::npos ? std::string_view() : piece.substr(0, end + 1);
      }
    }
    text += piece;
  }
  return text;
}

bool desc_has_element_child(const pugi::xml_node& element) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// A record's element may hold child elements and stray text, or nothing, but not text alone.
Result<void> desc_check_record(const pugi::xml_node& element, std::string_view record) {
  // One child element is enough to accept the record; the text around it is then ignored. It also
  // means the text read below cannot fail, since an element inside is its one error.
  if (desc_has_element_child(element)) return {};
  auto text = desc_text_of(element);
  if (text && !text->empty()) {
    return fail(fmt::format("invalid type: text {}, expected {}", detail::escaped_bytes(*text), record));
  }
  return {};
}

// Walks a record's children in order and tells fields given twice and lists split in two.
class DescFieldTracker {
 public:
  // The tracker stores views, not copies: record names are literals and field names point into the
  // document, which must stay alive while the tracker is used. For each child the reader first
  // calls field or list_item when it knows the name, then saw for any name.
  explicit DescFieldTracker(std::string_view record) : record_(record) {}

  // A single field: fails when it was seen before.
  Result<void> field(std::string_view name) {
    for (const auto& seen : seen_) {
      // Readers register only the names they know, so an unknown element may repeat freely, and a
      // short linear search is enough.
      if (seen == name) return fail(fmt::format("duplicate field `{}` in {}", name, record_));
    }
    seen_.push_back(name);
    return {};
  }

  // A list item: fails when its list was ended by another child before.
  Result<void> list_item(std::string_view name) {
    // Items in one unbroken run pass here after the first. For `device device icon device`, the
    // first registers the name, the second matches last_, `icon` replaces last_, and the final one
    // goes to field, which finds the name already seen and fails.
    if (last_ == name) return {};
    return field(name);
  }

  // Must be called for unknown elements too; without that, a list split by one would pass as a
  // single run.
  void saw(std::string_view name) { last_ = name; }

  [[nodiscard]] bool seen(std::string_view name) const {
    for (const auto& s : seen_) {
      if (s == name) return true;
    }
    return false;
  }

  [[nodiscard]] Error missing(std::string_view name) const {
    return Error(fmt::format("missing field `{}` in {}", name, record_));
  }

 private:
  std::string_view record_;
  std::vector<std::string_view> seen_;
  std::string_view last_;
};

// Declared ahead because devices and device lists read each other recursively. The depth is the
// level of the list that holds the device, 1 for those directly under the root.
Result<Device> desc_read_device(const pugi::xml_node& element, std::size_t depth);

Result<Service> desc_read_service(const pugi::xml_node& element) {
  constexpr std::string_view kRecord = "struct Service";
  if (auto ok = desc_check_record(element, kRecord); !ok) return fail(std::move(ok.error()));
  Service service;
  DescFieldTracker fields(kRecord);
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = desc_local_name(child);
    // Stays null for an element this record does not know, which is then skipped without reading
    // its content.
    std::string* target = nullptr;
    if (name == "serviceType") {
      target = &service.service_type;
    } else if (name == "controlURL") {
      target = &service.control_url;
    } else if (name == "SCPDURL") {
      target = &service.scpd_url;
    } else if (name == "eventSubURL") {
      // emplace makes the optional hold a value even when the element is empty, so an empty
      // eventSubURL differs from an absent one.
      target = &service.event_sub_url.emplace();
    }
    if (target != nullptr) {
      if (auto ok = fields.field(name); !ok) return fail(std::move(ok.error()));
      auto text = desc_text_of(child);
      if (!text) return fail(std::move(text.error()));
      *target = std::move(*text);
    }
    fields.saw(name);
  }
  // Presence is what counts, not content: an empty controlURL passes here and is left for
  // match_wan_ip_service to resolve.
  for (const std::string_view required : {"serviceType", "controlURL", "SCPDURL"}) {
    if (!fields.seen(required)) return fail(fields.missing(required));
  }
  return service;
}

// Unlike a device list, a service list may be empty; the result then simply holds no services.
Result<ServiceList> desc_read_service_list(const pugi::xml_node& element) {
  constexpr std::string_view kRecord = "struct ServiceList";
  if (auto ok = desc_check_record(element, kRecord); !ok) return fail(std::move(ok.error()));
  ServiceList list;
  DescFieldTracker fields(kRecord);
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = desc_local_name(child);
    if (name == "service") {
      if (auto ok = fields.list_item(name); !ok) return fail(std::move(ok.error()));
      auto service = desc_read_service(child);
      if (!service) return fail(std::move(service.error()));
      list.service.push_back(std::move(*service));
    }
    fields.saw(name);
  }
  return list;
}

// The `device` children of a RootDesc or a DeviceList: one run, at least one.
Result<std::vector<Device>> desc_read_devices(const pugi::xml_node& element, std::string_view record,
                                              std::size_t depth) {
  if (auto ok = desc_check_record(element, record); !ok) return fail(std::move(ok.error()));
  // Checked before any child is read, so nesting in the input cannot drive the recursion past the
  // limit. A list at exactly kMaxDeviceDepth is still read; one level further fails the whole
  // description.
  if (depth > kMaxDeviceDepth) return fail(fmt::format("devices nested deeper than {} levels", kMaxDeviceDepth));
  std::vector<Device> devices;
  DescFieldTracker fields(record);
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = desc_local_name(child);
    if (name == "device") {
      if (auto ok = fields.list_item(name); !ok) return fail(std::move(ok.error()));
      auto device = desc_read_device(child, depth);
      if (!device) return fail(std::move(device.error()));
      devices.push_back(std::move(*device));
    }
    fields.saw(name);
  }
  // An empty deviceList element is therefore an error, while a device without that element just
  // has no sub-devices.
  if (devices.empty()) return fail(fields.missing("device"));
  return devices;
}

Result<Device> desc_read_device(const pugi::xml_node& element, std::size_t depth) {
  constexpr std::string_view kRecord = "struct Device";
  if (auto ok = desc_check_record(element, kRecord); !ok) return fail(std::move(ok.error()));
  Device device;
  DescFieldTracker fields(kRecord);
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = desc_local_name(child);
    const bool known = name == "deviceType" || name == "friendlyName" || name == "serviceList" || name == "deviceList";
    // The four known fields share one duplicate check, made before the content is read. A second
    // serviceList fails even when it directly follows the first, because field, unlike list_item,
    // allows no runs.
    if (known) {
      if (auto ok = fields.field(name); !ok) return fail(std::move(ok.error()));
    }
    if (name == "deviceType" || name == "friendlyName") {
      auto text = desc_text_of(child);
      if (!text) return fail(std::move(text.error()));
      (name == "deviceType" ? device.device_type : device.friendly_name) = std::move(*text);
    } else if (name == "serviceList") {
      auto list = desc_read_service_list(child);
      if (!list) return fail(std::move(list.error()));
      device.service_list = std::move(*list);
    } else if (name == "deviceList") {
      // A nested list sits one level deeper than the list this device came from. Any error inside
      // it fails the outer device as well, so a description is read whole or not at all.
      auto list = desc_read_devices(child, "struct DeviceList", depth + 1);
      if (!list) return fail(std::move(list.error()));
      device.device_list.device = std::move(*list);
    }
    fields.saw(name);
  }
  // The one required field. A missing friendlyName leaves an empty string, which desc_device_span
  // replaces with the type.
  if (!fields.seen("deviceType")) return fail(fields.missing("deviceType"));
  return device;
}

// ---- the fetch ----

// Only http, and only to the machine that answered the search.
Result<void> desc_check_location(const SsdpResponse& response) {
  const auto& location = response.location;
  if (location.scheme() != "http") {
    return fail(fmt::format("refused location {}: only http locations are fetched", location.buffer()));
  }
  auto from = response.received_from.address();
  // An IPv6 socket reports an IPv4 sender in mapped form. Unwrapping it lets the address match a
  // URL that names the same host in plain IPv4 form.
  if (from.is_v6() && from.to_v6().is_v4_mapped()) {
    from = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, from.to_v6());
  }
  bool same = false;
  switch (location.host_type()) {
    case boost::urls::host_type::ipv4:
      same = from.is_v4() && from.to_v4().to_bytes() == location.host_ipv4_address().to_bytes();
      break;
    case boost::urls::host_type::ipv6:
      // The URL cannot name a scope; the address alone must match.
      same = from.is_v6() && from.to_v6().to_bytes() == location.host_ipv6_address().to_bytes();
      break;
    // A host name, or any host that is not an IP literal, leaves `same` false and is refused; no
    // name is looked up to compare it.
    default:
      break;
  }
  if (!same) {
    return fail(fmt::format("refused location {}: its host is not {}, where the reply came from", location.buffer(),
                            from.to_string()));
  }
  return {};
}

// Both parameters are references held across the await, so the caller must keep them alive until
// this coroutine ends. fetch_root_description does so by owning them in its own frame.
boost::asio::awaitable<Result<RootDesc>> desc_fetch_and_read(const SsdpResponse& response, const core::Span& span) {
  if (auto allowed = desc_check_location(response); !allowed) co_return fail(std::move(allowed.error()));
  // A client of its own: no proxy of the session's applies, and no connection is shared.
  auto client = core::make_http_client();
  if (!client) co_return fail(std::move(client.error()).context("failed to send GET request"));

  core::HttpRequest request;
  request.url = std::string(response.location.buffer());
  request.max_body_bytes = kMaxDescriptionBytes;
  request.connect_timeout = kDescriptionConnectTimeout;
  request.total_timeout = kDescriptionTotalTimeout;
  // A redirect could lead anywhere; the location was checked, its target would not be.
  request.follow_redirects = false;
  request.use_proxy = false;
  auto pending = (*client)->request(std::move(request));
  auto reply = co_await std::move(pending);
  if (!reply) {
    // The client reads head and body in one go; its error says whether the head had come.
    const bool body_failed = reply.error().is<core::HttpBodyFailure>();
    co_return fail(std::move(reply.error()).context(body_failed ? "failed to read response body"
                                                                : "failed to send GET request"));
  }

  // The trace, the parser and the failure event all use this one decoded string, so the offset in
  // a parse error counts bytes of the logged text, not of the raw reply.
  const std::string body = detail::utf8_lossy(reply->body);
  VEZADIVO_EVENT(span, core::Level::Trace, kUpnpTarget,
                 fmt::format("received from {}: {}", response.location.buffer(), body));
  auto root = parse_root_desc(body);
  if (!root) {
    // This event carries the whole XML; fetch_root_description then logs the same failure again
    // with the error chain alone. The text is taken from the error before it is moved out.
    Error error = std::move(root.error()).context("failed to parse response body as xml");
    VEZADIVO_EVENT(span, core::Level::Debug, kUpnpTarget,
                   fmt::format("failed to parse this XML: {}. Error: {}", body, error.chain_text()));
    co_return fail(std::move(error));
  }
  co_return std::move(*root);
}

}  // namespace

// load_buffer copies its input, so the XML may go away after the call. The document dies on
// return, which is fine because the records and error messages own their strings.
Result<RootDesc> parse_root_desc(std::string_view xml) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return fail(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  pugi::xml_node root;
  // pugixml accepts several elements at the top level, so the single root is enforced here. The
  // root's name is not checked; its `device` children are what matter.
  for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (root) return fail("more than one root element");
    root = child;
  }
  if (!root) return fail("no root element");
  auto devices = desc_read_devices(root, "struct RootDesc", 1);
  if (!devices) return fail(std::move(devices.error()));
  return RootDesc{std::move(*devices)};
}

// Taking the response and span by value keeps them in this coroutine's frame while the fetch
// refers to them. The response is moved into the result only after the fetch is over, because the
// walk later needs its location to resolve control URLs.
boost::asio::awaitable<Result<GatewayDescription>> fetch_root_description(SsdpResponse response, core::Span span) {
  auto root = co_await desc_fetch_and_read(response, span);
  if (!root) {
    VEZADIVO_EVENT(span, core::Level::Debug, kUpnpTarget,
                   fmt::format("error parsing endpoint: {}", root.error().chain_text()));
    co_return fail(std::move(root.error()));
  }
  co_return GatewayDescription{std::move(response), std::move(*root)};
}

// ---- the walk ----

namespace {

core::Span desc_device_span(const Device& device, const core::Span& parent) {
  const std::string& name = device.friendly_name.empty() ? device.device_type : device.friendly_name;
  return VEZADIVO_SPAN(core::Level::Error, kUpnpTarget, "device", parent, core::field("device", name));
}

}  // namespace

// The iterator keeps pointers into the device tree, so the device must outlive it and stay
// unchanged during the walk.
DeviceServiceIter device_service_iter(const Device& device, const core::Span& parent) {
  DeviceServiceIter iter;
  iter.stack_.push_back({&device, desc_device_span(device, parent), 0, 0});
  return iter;
}

// Walks depth first with an explicit stack: a device's own services, then its sub-devices in
// order. A device with services s1 and s2 and a sub-device with t1 yields s1, s2, t1, then
// nullopt, and nullopt again on later calls.
std::optional<DeviceServiceItem> DeviceServiceIter::next() {
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    const auto& services = frame.device->service_list.service;
    if (frame.next_service < services.size()) {
      // The index advances before the return, so the next call resumes at the following service.
      const Service& service = services[frame.next_service++];
      core::Span span = VEZADIVO_SPAN(core::Level::Error, kUpnpTarget, "service", frame.span,
                                      core::field("url", service.control_url));
      return DeviceServiceItem{std::move(span), &service};
    }
    const auto& devices = frame.device->device_list.device;
    if (frame.next_device < devices.size()) {
      const Device& sub = devices[frame.next_device++];
      // Built before the push because push_back may reallocate the stack and leave `frame`
      // dangling. The `continue` then takes a fresh reference to the new top.
      core::Span span = desc_device_span(sub, frame.span);
      stack_.push_back({&sub, std::move(span), 0, 0});
      continue;
    }
    stack_.pop_back();
  }
  return std::nullopt;
}

std::optional<WanIpServiceEndpoint> match_wan_ip_service(const boost::urls::url_view& location,
                                                         DeviceServiceItem item) {
  if (item.service->service_type != kWanIpConnectionService) return std::nullopt;
  // A relative control URL is resolved against the location the description came from. One that
  // cannot be resolved costs just that service: the caller treats nullopt as no match and goes on.
  auto control_url = detail::resolve_url(location, item.service->control_url);
  if (!control_url) {
    VEZADIVO_EVENT(item.span, core::Level::Debug, kUpnpTarget,
                   fmt::format("bad control url: {}", control_url.error().message()));
    return std::nullopt;
  }
  // The service's span travels with the endpoint, so later work on it can log beneath the device
  // and location that led there.
  return WanIpServiceEndpoint{std::move(item.span), std::move(*control_url)};
}

// The walk refers to the description rather than copying it, so the description must outlive the
// walk. Device spans open under the span made here, and service spans under their device's.
WanIpServiceWalk walk_endpoint_services(const GatewayDescription& description, const core::Span& parent) {
  core::Span span = VEZADIVO_SPAN(core::Level::Error, kUpnpTarget, "upnp_endpoint", parent,
                                  core::field("location", description.response.location.buffer()));
  return WanIpServiceWalk(description, std::move(span));
}

std::optional<WanIpServiceEndpoint> iter_upnp_services(WanIpServiceWalk& walk) {
  const auto& roots = walk.description_->root.device;
  for (;;) {
    // An empty devices_ means no root device is in progress: the next one is opened, or the walk
    // ends when none is left. All progress is kept in the walk, so each call picks up where the
    // last one stopped.
    if (!walk.devices_) {
      if (walk.next_root_device_ >= roots.size()) return std::nullopt;
      walk.devices_.emplace(device_service_iter(roots[walk.next_root_device_++], walk.span_));
    }
    auto item = walk.devices_->next();
    if (!item) {
      // This root device is exhausted; clearing the iterator makes the next turn of the loop open
      // the following one.
      walk.devices_.reset();
      continue;
    }
    // Services that do not match are passed over without returning, so one call may cross several
    // devices before it finds an endpoint.
    if (auto endpoint = match_wan_ip_service(walk.description_->response.location, std::move(*item))) {
      return endpoint;
    }
  }
}

}  // namespace vezadivo::upnp
