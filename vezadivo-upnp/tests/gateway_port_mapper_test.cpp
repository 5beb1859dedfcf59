// The whole port mapper against a gateway played on loopback, on the manual clock: which endpoints
// get a worker, what each maps, and how often.
#include "vezadivo_upnp/gateway_port_mapper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "poll.hpp"
#include "upnp_test_gateway.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_upnp/port_mapping.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using test_support::poll_until;
using upnp_testing::LoopbackUpnpGateway;

const ip::address kGatewayIp = ip::make_address("127.0.0.1");

// The interfaces of a machine whose only address is on another network than the gateway.
Result<std::vector<NetworkInterface>> gpm_elsewhere_interfaces() {
  return std::vector<NetworkInterface>{
      {.index = 2, .addresses = {{.ip = ip::make_address("10.0.0.5"), .netmask = ip::make_address("255.0.0.0")}}}};
}

Result<std::vector<NetworkInterface>> gpm_loopback_interfaces() {
  return std::vector<NetworkInterface>{
      {.index = 1, .addresses = {{.ip = kGatewayIp, .netmask = ip::make_address("255.0.0.0")}}}};
}

class GatewayPortMapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::set_log_sink(sink_, core::Level::Trace);
    span_ = core::Span::create(core::Level::Error, "test", "upnp_forward", {});
  }
  void TearDown() override {
    stop_.cancel();
    if (run_.valid()) {
      EXPECT_EQ(run_.wait_for(20s), std::future_status::ready);
    }
    core::set_log_sink(nullptr);
  }

  GatewayPortMapperOptions options() {
    GatewayPortMapperOptions o;
    o.search_addresses = {.bind = ip::udp::endpoint(kGatewayIp, 0), .destination = gateway_.ssdp_endpoint()};
    o.list_interfaces = gpm_loopback_interfaces;
    return o;
  }

  void start(std::vector<std::uint16_t> ports, GatewayPortMapperOptions o) {
    auto run = core::cancellable_task(stop_, run_gateway_port_mapper(std::move(ports), std::move(o), span_));
    run_ = asio::co_spawn(asio::make_strand(runtime_.executor()), std::move(run), asio::use_future);
  }
  void start(std::vector<std::uint16_t> ports) { start(std::move(ports), options()); }

  std::vector<core::CapturedEvent> events(std::string_view message) const {
    std::vector<core::CapturedEvent> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(std::move(e));
    }
    return out;
  }
  bool logged(std::string_view message, std::size_t times = 1) const {
    return poll_until([&] { return events(message).size() >= times; });
  }
  // Waits until exactly `count` mapping requests reached the control path.
  bool mapped(std::size_t count, std::string_view path = LoopbackUpnpGateway::kControlPath) {
    return poll_until([&] { return gateway_.requests_to(path).size() >= count; }) &&
           gateway_.requests_to(path).size() == count;
  }
  // The ports of the requests to the control path, in the order they came.
  std::vector<std::uint16_t> mapped_ports(std::string_view path = LoopbackUpnpGateway::kControlPath) {
    std::vector<std::uint16_t> ports;
    for (const auto& request : gateway_.requests_to(path)) {
      std::uint16_t port = 0;
      for (const std::uint16_t candidate : {6881, 6882}) {
        if (request.body == add_port_mapping_body(kGatewayIp, candidate, 60)) port = candidate;
      }
      EXPECT_NE(port, 0) << request.body;
      EXPECT_EQ(request.method, "POST");
      ports.push_back(port);
    }
    return ports;
  }

  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 1};
  core::CancellationToken stop_;
  LoopbackUpnpGateway gateway_;
  core::Span span_;
  std::future<Result<void>> run_;
};

TEST_F(GatewayPortMapperTest, refuses_to_run_without_ports) {
  start({});
  ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
  const auto ended = run_.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain_text(), "empty ports");
}

TEST_F(GatewayPortMapperTest, maps_every_port_on_an_answering_gateway_and_renews_the_mappings) {
  start({6881, 6882});
  ASSERT_TRUE(gateway_.answer_search());
  ASSERT_TRUE(mapped(2));
  EXPECT_THAT(mapped_ports(), ::testing::UnorderedElementsAre(6881, 6882));

  // Each port's loop in its own span, under the endpoint's spans and the task's.
  ASSERT_TRUE(logged("successfully port forwarded", 2));
  for (const auto& e : events("successfully port forwarded")) {
    EXPECT_THAT(e.spans, ::testing::ElementsAre("manage_port", "service", "device", "device", "device",
                                                "upnp_endpoint", "upnp_forward"));
  }

  // The cycle's collection and the two renewals wait; half a lease later both ports are mapped again.
  ASSERT_TRUE(clock_.wait_parked(3));
  clock_.advance(30s);
  ASSERT_TRUE(mapped(4));
  EXPECT_THAT(mapped_ports(), ::testing::UnorderedElementsAre(6881, 6882, 6881, 6882));
}

TEST_F(GatewayPortMapperTest, gives_each_control_url_of_a_description_its_own_worker) {
  gateway_.serve_description({"/ctl/IPConn1", "/ctl/IPConn2"});
  start({6881});
  ASSERT_TRUE(gateway_.answer_search());
  ASSERT_TRUE(mapped(1, "/ctl/IPConn1"));
  ASSERT_TRUE(mapped(1, "/ctl/IPConn2"));
  EXPECT_THAT(mapped_ports("/ctl/IPConn1"), ::testing::ElementsAre(6881));
  EXPECT_THAT(mapped_ports("/ctl/IPConn2"), ::testing::ElementsAre(6881));
  ASSERT_TRUE(clock_.wait_parked(3));  // the collection and one renewal per worker
}

struct RediscoveryCase {
  const char* name;
  bool next_cycle;  // else a second location of the same description in the first cycle

  friend void PrintTo(const RediscoveryCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayRediscovery : public GatewayPortMapperTest, public ::testing::WithParamInterface<RediscoveryCase> {};

TEST_P(GatewayRediscovery, keeps_the_one_worker_of_an_endpoint) {
  start({6881});
  const std::string control_url = gateway_.http().url(LoopbackUpnpGateway::kControlPath);
  std::size_t requests = 1;
  if (GetParam().next_cycle) {
    ASSERT_TRUE(gateway_.answer_search());
    ASSERT_TRUE(mapped(1));
    ASSERT_TRUE(clock_.wait_parked(2));
    clock_.advance(60s);  // the renewals at 30 s and 60 s, and the next search
    ASSERT_TRUE(gateway_.answer_search());
    requests = 3;
  } else {
    // The query makes another location; the server ignores it and serves the same description.
    ASSERT_TRUE(gateway_.answer_search({gateway_.location(), gateway_.location("/rootDesc.xml?again")}));
  }
  ASSERT_TRUE(logged(fmt::format("already spawned for {}", control_url)));
  EXPECT_EQ(events(fmt::format("already spawned for {}", control_url))[0].level, core::Level::Debug);
  // The collection and the one worker's renewal wait; no second worker has mapped anything.
  ASSERT_TRUE(clock_.wait_parked(2));
  EXPECT_EQ(gateway_.requests_to(LoopbackUpnpGateway::kControlPath).size(), requests);
}

INSTANTIATE_TEST_SUITE_P(Replies, GatewayRediscovery,
                         ::testing::Values(RediscoveryCase{"in_the_next_cycle", true},
                                           RediscoveryCase{"twice_in_one_cycle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayPortMapperTest, serves_no_gateway_toward_which_no_local_address_is_found_until_one_is) {
  auto interfaces = std::make_shared<std::atomic<int>>(0);
  auto o = options();
  o.list_interfaces = [interfaces] {
    return interfaces->fetch_add(1) == 0 ? gpm_elsewhere_interfaces() : gpm_loopback_interfaces();
  };
  start({6881}, std::move(o));
  ASSERT_TRUE(gateway_.answer_search());
  const std::string warning =
      fmt::format("failed to determine local IP for endpoint at {}: can't determine local IP relative to {}: "
                  "couldn't find a local ip address",
                  gateway_.location(), core::endpoint_text(gateway_.ssdp_endpoint()));
  ASSERT_TRUE(logged(warning));
  EXPECT_EQ(events(warning)[0].level, core::Level::Warn);
  ASSERT_TRUE(clock_.wait_parked(1));  // only the collection: no worker
  EXPECT_TRUE(gateway_.requests_to(LoopbackUpnpGateway::kControlPath).empty());

  // The endpoint was not marked served: the next reply gets it its worker.
  clock_.advance(60s);
  ASSERT_TRUE(gateway_.answer_search());
  ASSERT_TRUE(mapped(1));
  EXPECT_THAT(mapped_ports(), ::testing::ElementsAre(6881));
  EXPECT_EQ(events(warning).size(), 1u);
}

TEST_F(GatewayPortMapperTest, fetches_a_location_once_at_a_time_and_a_few_locations_at_once) {
  // Descriptions that never come keep their fetches under way.
  std::vector<std::string> locations;
  for (const char* n : {"1", "1", "2", "3", "4", "5"}) {
    locations.push_back(gateway_.location(fmt::format("/never?n={}", n)));
  }
  start({6881});
  ASSERT_TRUE(gateway_.answer_search(locations));
  ASSERT_TRUE(logged(fmt::format("description at {} is already being fetched", locations[0])));
  ASSERT_TRUE(logged(fmt::format("4 descriptions are being fetched, dropping {}", locations[5])));
  ASSERT_TRUE(poll_until([&] { return gateway_.http().requests_to("/never") == 4; }));
  std::vector<std::string> fetched;
  for (const auto& request : gateway_.requests_to("/never")) fetched.push_back(request.query);
  EXPECT_THAT(fetched, ::testing::UnorderedElementsAre("n=1", "n=2", "n=3", "n=4"));
}

}  // namespace
}  // namespace vezadivo::upnp
