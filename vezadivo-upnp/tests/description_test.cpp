// Reading device descriptions and walking them for WANIPConnection:1 services: what the reader
// accepts and refuses, the walk's order and spans, and how control URLs are made absolute.
#include "vezadivo_upnp/description.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo_core/capturing_sink.hpp"

namespace vezadivo::upnp {
namespace {

// The one service type the walk keeps, version number included: the same name ending in ":2" is
// passed over.
constexpr std::string_view kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Both arguments go into the XML unescaped. Tests rely on this to pass CDATA sections, character
// references and white space; a control URL with an ampersand would have to come already escaped.
// The serviceId element has no place in the Service record and shows that unknown elements are
// skipped.
std::string service_xml(std::string_view type, std::string_view control = "/ctl/IPConn") {
  return fmt::format(
      "<service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
      "<controlURL>{}</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>",
      type, control);
}

// An empty argument leaves its element out altogether instead of writing an empty one. For the
// device list this matters, since the reader refuses a deviceList without a device. The
// manufacturer is one more element that the reader has to skip.
std::string device_xml(std::string_view type, std::string_view name, const std::string& services,
                       const std::string& devices = "") {
  std::string out = fmt::format("<device><deviceType>{}</deviceType>", type);
  if (!name.empty()) out += fmt::format("<friendlyName>{}</friendlyName>", name);
  out += "<manufacturer>Acme</manufacturer>";
  if (!services.empty()) out += "<serviceList>" + services + "</serviceList>";
  if (!devices.empty()) out += "<deviceList>" + devices + "</deviceList>";
  return out + "</device>";
}

// The URLBase names a host that no test expects. If control URLs were ever resolved against it
// instead of the description's location, the expected URLs would stop matching. The devices are
// inserted as they are, so an empty string gives a root without any.
std::string root_xml(const std::string& devices) {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion>"
         "<URLBase>http://10.9.9.9:1/</URLBase>" +
         devices + "</root>";
}

// A gateway as most describe themselves: the WAN connection service two devices down.
std::string typical_gateway() {
  // All three levels have a service or lead to one, but just the innermost has the wanted type.
  // The walk has to pass over the OSInfo and WANCommonInterfaceConfig services on its way down.
  return root_xml(device_xml(
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1", "Gateway",
      service_xml("urn:schemas-microsoft-com:service:OSInfo:1", "/ctl/OSInfo"),
      device_xml("urn:schemas-upnp-org:device:WANDevice:1", "WAN Device",
                 service_xml("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg"),
                 device_xml("urn:schemas-upnp-org:device:WANConnectionDevice:1", "WAN Connection",
                            service_xml(kWanIp, "/ctl/IPConn")))));
}

// Parses the document and pairs it with a location, as a fetch would. The check is EXPECT because
// ASSERT cannot be used in a function that returns a value; after a failed parse an empty root
// stands in, so the caller goes on without touching a missing result.
GatewayDescription described(const std::string& xml, std::string_view location) {
  auto root = parse_root_desc(xml);
  EXPECT_TRUE(root) << root.error().chain_text();
  GatewayDescription description{{boost::urls::url(location), {}}, root ? std::move(*root) : RootDesc{}};
  return description;
}

// Pulls the walk until it yields nothing. Callers often pass a temporary description that is gone
// once this returns, so an endpoint must not refer back into the description it came from.
std::vector<WanIpServiceEndpoint> walk_all(const GatewayDescription& description) {
  std::vector<WanIpServiceEndpoint> out;
  auto walk = walk_endpoint_services(description);
  while (auto endpoint = iter_upnp_services(walk)) out.push_back(std::move(*endpoint));
  return out;
}

// Reduces the endpoints to their URL texts, so that one matcher checks both the set and its order.
std::vector<std::string> control_urls(const std::vector<WanIpServiceEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.emplace_back(e.control_url.buffer());
  return out;
}

// "service url=/ctl/IPConn", innermost first.
std::vector<std::string> span_chain(const core::Span& span) {
  std::vector<std::string> out;
  // Follows the parent links up to the outermost span, whose parent is null. An empty span gives
  // an empty list.
  for (const core::SpanData* s = span.data(); s != nullptr; s = s->parent.get()) {
    std::string text = s->name;
    for (const auto& f : s->fields) text += " " + f.name + "=" + f.value;
    out.push_back(text);
  }
  return out;
}

// Installs a sink at Trace, the lowest level used here, so an empty list of messages means that
// nothing was logged, not that something was filtered out.
class DescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  void TearDown() override { core::set_log_sink(nullptr); }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) out.push_back(e.message);
    return out;
  }

  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
};

TEST_F(DescriptionTest, finds_the_service_two_devices_down_with_its_span_chain) {
  const auto description = described(typical_gateway(), "http://192.168.1.1:5000/rootDesc.xml");
  const auto endpoints = walk_all(description);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(std::string(endpoints[0].control_url.buffer()), "http://192.168.1.1:5000/ctl/IPConn");
  // The chain is read after the walk has finished, so the endpoint's span has to keep its parents
  // alive. The outermost one carries the description's location, and each device between adds its
  // friendly name.
  EXPECT_THAT(span_chain(endpoints[0].span),
              ::testing::ElementsAre("service url=/ctl/IPConn", "device device=WAN Connection",
                                     "device device=WAN Device", "device device=Gateway",
                                     "upnp_endpoint location=http://192.168.1.1:5000/rootDesc.xml"));
  // The innermost span's level and target decide how logs are filtered, so they are checked apart
  // from the chain's text.
  EXPECT_EQ(endpoints[0].span.data()->level, core::Level::Error);
  EXPECT_EQ(endpoints[0].span.data()->target, "vezadivo_upnp");
}

TEST_F(DescriptionTest, walks_depth_first_in_document_order) {
  // A's own services come before its embedded devices. B has no services but leads to C, which
  // therefore comes before B's sibling D, and E, the second top-level device, comes last. A
  // breadth-first walk would give /e before /c.
  const auto xml = root_xml(
      device_xml("urn:a", "A", service_xml(kWanIp, "/a1") + service_xml(kWanIp, "/a2"),
                 device_xml("urn:b", "B", "", device_xml("urn:c", "C", service_xml(kWanIp, "/c"))) +
                     device_xml("urn:d", "D", service_xml(kWanIp, "/d"))) +
      device_xml("urn:e", "E", service_xml(kWanIp, "/e")));
  const auto endpoints = walk_all(described(xml, "http://10.0.0.1/"));
  EXPECT_THAT(control_urls(endpoints), ::testing::ElementsAre("http://10.0.0.1/a1", "http://10.0.0.1/a2",
                                                              "http://10.0.0.1/c", "http://10.0.0.1/d",
                                                              "http://10.0.0.1/e"));
}

TEST_F(DescriptionTest, keeps_only_the_exact_service_type_and_logs_nothing_for_others) {
  // The first three differ in version, name or letter case and are dropped. The other four read as
  // the exact type: outer white space is trimmed, CDATA is plain text, and the references decode
  // before the comparison, &#x75; to "u" and &#58; to ":".
  const auto xml = root_xml(device_xml(
      "urn:a", "A",
      service_xml("urn:schemas-upnp-org:service:WANIPConnection:2", "/v2") +
          service_xml("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp") +
          service_xml("URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1", "/upper") +
          service_xml("urn:schemas-upnp-org:service:WANIPConnection:1 ", "/kept") +
          service_xml("\n   urn:schemas-upnp-org:service:WANIPConnection:1\n  ", "/spaced") +
          service_xml("<![CDATA[urn:schemas-upnp-org:service:WANIPConnection:1]]>", "/cdata") +
          service_xml("&#x75;rn:schemas-upnp-org:service:WANIPConnection&#58;1", "/escaped")));
  const auto endpoints = walk_all(described(xml, "http://10.0.0.1/"));
  EXPECT_THAT(control_urls(endpoints), ::testing::ElementsAre("http://10.0.0.1/kept", "http://10.0.0.1/spaced",
                                                              "http://10.0.0.1/cdata", "http://10.0.0.1/escaped"));
  // A service of another type is normal in a gateway, so it is passed over silently, unlike one
  // with a bad control URL.
  EXPECT_THAT(messages(), ::testing::IsEmpty());
}

TEST_F(DescriptionTest, names_a_device_without_friendly_name_by_its_type) {
  // The empty name makes device_xml leave out friendlyName, so the type is all the device has to
  // be called by.
  const auto xml = root_xml(device_xml("urn:only-a-type", "", service_xml(kWanIp)));
  const auto endpoints = walk_all(described(xml, "http://10.0.0.1/"));
  ASSERT_EQ(endpoints.size(), 1u);
  // Index 0 is the service's own span, so index 1 is the device around it. With at(), a chain that
  // is too short throws instead of reading past the end.
  EXPECT_EQ(span_chain(endpoints[0].span).at(1), "device device=urn:only-a-type");
}

TEST_F(DescriptionTest, reads_prefixed_elements_like_plain_ones) {
  // Written out by hand because the helpers above write names without a prefix. If prefixes
  // counted as part of the name, the reader would report a missing field.
  const std::string xml =
      "<u:root xmlns:u=\"urn:schemas-upnp-org:device-1-0\"><u:device><u:deviceType>urn:a</u:deviceType>"
      "<u:serviceList><u:service><u:serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</u:serviceType>"
      "<u:controlURL>/ctl</u:controlURL><u:SCPDURL>/s.xml</u:SCPDURL></u:service></u:serviceList>"
      "</u:device></u:root>";
  EXPECT_THAT(control_urls(walk_all(described(xml, "http://10.0.0.1/"))),
              ::testing::ElementsAre("http://10.0.0.1/ctl"));
}

TEST_F(DescriptionTest, walks_lazily_up_to_the_next_match) {
  // The second service's bad URL is only looked at when the walk is pulled past the first.
  const auto xml = root_xml(device_xml("urn:a", "A", service_xml(kWanIp, "/good")) +
                            device_xml("urn:b", "B", service_xml(kWanIp, "http://[::1/bad")));
  // Kept in a variable, since the walk is pulled over several statements and goes through the
  // description as it does so.
  const auto description = described(xml, "http://10.0.0.1/");
  auto walk = walk_endpoint_services(description);
  // The first pull stops at the good service. That nothing is logged yet shows that the bad one
  // has not been resolved.
  ASSERT_TRUE(iter_upnp_services(walk));
  EXPECT_THAT(messages(), ::testing::IsEmpty());
  // This pull meets the bad URL, logs it, carries on and reaches the end, so one empty result
  // covers both the skipped service and the finished walk.
  EXPECT_FALSE(iter_upnp_services(walk));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::Level::Debug);
  EXPECT_THAT(events[0].message, ::testing::StartsWith("bad control url: "));
  // Span names come innermost first, as in span_chain, but without their fields.
  EXPECT_THAT(events[0].spans, ::testing::ElementsAre("service", "device", "upnp_endpoint"));
}

// One control URL with the location it is resolved against. The name also becomes part of the
// test's name, so it has to be unique and hold just letters, digits and underscores.
struct ResolveCase {
  std::string name;
  std::string location;
  std::string control;
  std::string expected;  // empty: the service is skipped as a bad control URL

  // GoogleTest finds this by argument lookup and prints the case's name where it would otherwise
  // dump the struct's bytes.
  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the log sink from DescriptionTest and adds the parameter, so a skipped service can be
// checked by its message.
class ControlUrl : public DescriptionTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ControlUrl, is_resolved_against_the_location_as_browsers_do) {
  const auto& c = GetParam();
  // The service is built directly and no XML is read, so the control text arrives untouched. In
  // the case with outer blanks, the trimming is thus done by the URL code and not by the document
  // reader.
  const Service service{std::string(kWanIp), c.control, "/scpd.xml", std::nullopt};
  // The item holds a pointer to the service, which therefore has to outlive this call. The empty
  // first member leaves the item without a span of its own.
  auto endpoint = match_wan_ip_service(boost::urls::url(c.location), DeviceServiceItem{{}, &service});
  if (c.expected.empty()) {
    // The streamed text reads the endpoint, which is fine because it is evaluated only when the
    // check fails, that is, when there is an endpoint.
    EXPECT_FALSE(endpoint) << endpoint->control_url.buffer();
    EXPECT_THAT(messages(), ::testing::ElementsAre(::testing::StartsWith("bad control url: ")));
    return;
  }
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(std::string(endpoint->control_url.buffer()), c.expected);
}

// Two locations, one at the root and one a directory down, because a relative reference replaces
// just the last segment: "ctl/IPConn" under the nested one keeps "/desc/", which the root one
// could not show.
const std::string kRoot = "http://192.168.1.1:5000/rootDesc.xml";
const std::string kNested = "http://192.168.1.1:5000/desc/root.xml";

INSTANTIATE_TEST_SUITE_P(
    Table, ControlUrl,
    ::testing::Values(
        ResolveCase{"absolute_path", kRoot, "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        ResolveCase{"relative_path", kNested, "ctl/IPConn", "http://192.168.1.1:5000/desc/ctl/IPConn"},
        ResolveCase{"absolute_url_on_another_host", kRoot, "http://10.0.0.138:49152/upnp/control/WANIPConn1",
                    "http://10.0.0.138:49152/upnp/control/WANIPConn1"},
        ResolveCase{"empty", "http://192.168.1.1:5000/rootDesc.xml?v=1#top", "",
                    "http://192.168.1.1:5000/rootDesc.xml?v=1"},
        ResolveCase{"dot_segments", kNested, "../ctl/./IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        ResolveCase{"dot_segments_above_the_root", kNested, "../../../ctl", "http://192.168.1.1:5000/ctl"},
        ResolveCase{"query_only", kNested, "?svc=ip", "http://192.168.1.1:5000/desc/root.xml?svc=ip"},
        ResolveCase{"scheme_relative", kRoot, "//10.0.0.1:80/ctl", "http://10.0.0.1/ctl"},
        ResolveCase{"same_scheme_without_slashes", kNested, "http:ctl/IPConn",
                    "http://192.168.1.1:5000/desc/ctl/IPConn"},
        ResolveCase{"backslashes", kRoot, "\\ctl\\IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
        ResolveCase{"spaces_and_stray_bytes", kRoot, " /ctl/IP Conn\"x\"\t",
                    "http://192.168.1.1:5000/ctl/IP%20Conn%22x%22"},
        ResolveCase{"upper_case_scheme_and_host", kRoot, "HTTP://Gateway.LAN:80/ctl", "http://gateway.lan/ctl"},
        ResolveCase{"unclosed_ipv6_host", kRoot, "http://[::1/ctl", ""},
        ResolveCase{"no_host", kRoot, "http://", ""},
        ResolveCase{"port_out_of_range", kRoot, "http://10.0.0.1:65536/ctl", ""},
        // The URL parser would take the dotted quad as the host and the rest as the path.
        ResolveCase{"host_starting_with_an_address", kRoot, "http://10.0.0.1.example.org/ctl", ""},
        ResolveCase{"scheme_relative_host_starting_with_an_address", kRoot, "//10.0.0.1x/ctl", ""}),
    [](const auto& info) { return info.param.name; });

// One document and what becomes of it. The error is matched as a part of the text, so the context
// wrapped around it can change without breaking the table.
struct DocumentCase {
  std::string name;
  std::string xml;
  std::string error;  // a part of the error's text; empty: the document is read

  friend void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }
};

// Needs no sink, as these cases look at the returned result and not at the log.
class Document : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(Document, is_read_whole_or_refused_whole) {
  const auto& c = GetParam();
  const auto root = parse_root_desc(c.xml);
  if (c.error.empty()) {
    EXPECT_TRUE(root) << root.error().chain_text();
  } else {
    // Stops the test here when the document was read after all, since the next line needs an error
    // to look at.
    ASSERT_FALSE(root);
    EXPECT_THAT(root.error().chain_text(), ::testing::HasSubstr(c.error));
  }
}

// Leaves out the named one of the three required fields. Any other name, such as "eventSubURL",
// leaves all three in and gives a service that lacks just the optional event URL.
std::string service_without(std::string_view field) {
  std::string fields;
  if (field != "serviceType") fields += fmt::format("<serviceType>{}</serviceType>", kWanIp);
  if (field != "controlURL") fields += "<controlURL>/ctl</controlURL>";
  if (field != "SCPDURL") fields += "<SCPDURL>/s.xml</SCPDURL>";
  return "<service>" + fields + "</service>";
}

// A root whose first device is good and whose second holds the given service list content.
std::string second_device_with(const std::string& services) {
  // With a good device in front, an error in the second shows that the whole document is refused
  // and that the first device is not returned alone.
  return root_xml(device_xml("urn:good", "Good", service_xml(kWanIp)) + device_xml("urn:x", "X", services));
}

// The cases mark where the reader is strict. A serviceList may be empty, but a deviceList may not.
// Repeated elements have to stand next to each other: device, other, device counts as the device
// field given twice, not as a list of two. Stray text beside fields is ignored, but a record that
// holds nothing except text is refused. U+FFFD has to be accepted, as utf8_lossy puts it in place
// of bad bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Document,
    ::testing::Values(
        DocumentCase{"typical", typical_gateway(), ""},
        DocumentCase{"service_without_event_url", second_device_with(service_without("eventSubURL")), ""},
        DocumentCase{"service_without_scpd_url", second_device_with(service_without("SCPDURL")),
                     "missing field `SCPDURL` in struct Service"},
        DocumentCase{"service_without_control_url", second_device_with(service_without("controlURL")),
                     "missing field `controlURL` in struct Service"},
        DocumentCase{"device_without_type", root_xml("<device><friendlyName>x</friendlyName></device>"),
                     "missing field `deviceType` in struct Device"},
        DocumentCase{"empty_service_list", root_xml("<device><deviceType>a</deviceType><serviceList/></device>"), ""},
        DocumentCase{"white_space_service_list",
                     root_xml("<device><deviceType>a</deviceType><serviceList>\n  </serviceList></device>"), ""},
        DocumentCase{"no_service_list", root_xml("<device><deviceType>a</deviceType></device>"), ""},
        DocumentCase{"empty_device_list",
                     root_xml("<device><deviceType>a</deviceType><deviceList></deviceList></device>"),
                     "missing field `device` in struct DeviceList"},
        DocumentCase{"root_without_device", root_xml(""), "missing field `device` in struct RootDesc"},
        DocumentCase{"devices_split_by_another_element",
                     root_xml(device_xml("urn:a", "", "") + "<other/>" + device_xml("urn:b", "", "")),
                     "duplicate field `device` in struct RootDesc"},
        DocumentCase{"services_split_by_another_element",
                     second_device_with(service_xml("urn:a") + "<note/>" + service_xml("urn:b")),
                     "duplicate field `service` in struct ServiceList"},
        DocumentCase{"field_twice",
                     root_xml("<device><deviceType>a</deviceType><deviceType>b</deviceType></device>"),
                     "duplicate field `deviceType` in struct Device"},
        DocumentCase{"record_holding_only_text", second_device_with("<service>oops</service>"),
                     "expected struct Service"},
        DocumentCase{"service_list_holding_only_text", second_device_with("just text"), "expected struct ServiceList"},
        DocumentCase{"stray_text_between_fields_is_ignored",
                     root_xml("<device>stray<deviceType>a</deviceType>more</device>"), ""},
        DocumentCase{"element_inside_a_text_field",
                     root_xml("<device><deviceType>a<b/></deviceType></device>"), "expected text in `deviceType`"},
        DocumentCase{"attributes_are_ignored",
                     root_xml("<device kind=\"x\"><deviceType lang=\"en\">a</deviceType></device>"), ""},
        DocumentCase{"malformed_xml", root_xml("<device><deviceType>a</device>"), "at offset"},
        DocumentCase{"not_xml_at_all", "Not Found", "No document element found"},
        DocumentCase{"two_root_elements", root_xml(device_xml("urn:a", "", "")) + "<root/>", "more than one root"},
        DocumentCase{"replacement_characters_in_a_skipped_element",
                     root_xml("<device><deviceType>a</deviceType><manufacturer>\xEF\xBF\xBD</manufacturer></device>"),
                     ""}),
    [](const auto& info) { return info.param.name; });

// The limit is inclusive: a document at the allowed depth is read, and one more level is refused.
// Testing both sides catches a limit that is off by one.
TEST(DocumentLimits, refuses_devices_nested_too_deep) {
  const auto nest = [](std::size_t depth) {
    std::string devices = device_xml("urn:leaf", "", service_xml(kWanIp));
    // The leaf already counts as one level, so the loop starts at 1 and adds depth - 1 wrappers: a
    // depth of 3 gives the leaf inside two devices.
    for (std::size_t i = 1; i < depth; ++i) devices = device_xml("urn:d", "", "", devices);
    return root_xml(devices);
  };
  EXPECT_TRUE(parse_root_desc(nest(kMaxDeviceDepth)));
  const auto too_deep = parse_root_desc(nest(kMaxDeviceDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().chain_text(), ::testing::HasSubstr("nested deeper"));
}

TEST(DocumentFields, are_read_into_the_tree) {
  // Covers how text is stored: outer blanks go but the two spaces inside "My  Router" stay, and
  // "&amp;" becomes "&".
  const auto root = parse_root_desc(root_xml(
      "<device><deviceType>urn:a</deviceType><friendlyName> My  Router </friendlyName><serviceList>"
      "<service><serviceType>t</serviceType><controlURL>c &amp; d</controlURL><SCPDURL>s</SCPDURL>"
      "<eventSubURL></eventSubURL></service></serviceList></device>"));
  ASSERT_TRUE(root) << root.error().chain_text();
  // The event URL is an empty string and not an absent value, because its element is there but
  // empty. The device list, which has no element at all, equals the default.
  const Device expected{"urn:a", "My  Router", ServiceList{{Service{"t", "c & d", "s", std::string()}}}, {}};
  ASSERT_EQ(root->device.size(), 1u);
  EXPECT_EQ(root->device[0], expected);
}

}  // namespace
}  // namespace vezadivo::upnp
