// AddPortMapping requests against a scripted gateway on loopback, and their renewal on the manual clock.
#include "vezadivo_upnp/port_mapping.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http_test_server.hpp"
#include "loopback_programs.hpp"
#include "poll.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using core::http_testing::LoopbackHttp;
using test_support::poll_until;

// The client address the gateway tests map to; its text form must also turn up in the local_ip log
// field.
const ip::address kLocalIp = ip::make_address("192.168.1.20");
// Sent once with status 200 and elsewhere with 500, so the tests can tell that the status decides
// the outcome and the body does not.
constexpr std::string_view kFault =
    "<s:Envelope><s:Body><s:Fault><faultstring>UPnPError</faultstring><detail><UPnPError>"
    "<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription>"
    "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";

// Whitespace counts here: the leading newline, the indentation and the four spaces after the last
// line break are part of the expected body. The single port argument fills both the external and
// the internal port, and the last argument becomes the lease duration.
TEST(PortMappingBody, is_the_soap_request_byte_for_byte) {
  EXPECT_EQ(add_port_mapping_body(kLocalIp, 6881, 60),
            "\n"
            "        <s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
            "            s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "            <s:Body>\n"
            "                <u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
            "                    <NewRemoteHost></NewRemoteHost>\n"
            "                    <NewExternalPort>6881</NewExternalPort>\n"
            "                    <NewProtocol>TCP</NewProtocol>\n"
            "                    <NewInternalPort>6881</NewInternalPort>\n"
            "                    <NewInternalClient>192.168.1.20</NewInternalClient>\n"
            "                    <NewEnabled>1</NewEnabled>\n"
            "                    <NewPortMappingDescription>Orvalstream</NewPortMappingDescription>\n"
            "                    <NewLeaseDuration>60</NewLeaseDuration>\n"
            "                </u:AddPortMapping>\n"
            "            </s:Body>\n"
            "        </s:Envelope>\n"
            "    ");
}

TEST(PortMappingBody, names_an_ipv6_client_in_its_compressed_form_without_scope) {
  const struct {
    const char* given;
    unsigned long scope;
    const char* sent;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 0, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", 0, "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", 0, "2001:db8:0:1:1:1:1:1"},  // a lone zero stays
      {"FE80::ABCD", 3, "fe80::abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto v6 = ip::make_address_v6(c.given);
    // The scope is set apart from the text, as the table's addresses carry none. Asio's own text
    // form appends a nonzero scope after a percent sign, so fe80::abcd with scope 3 shows that the
    // body leaves it out.
    v6.scope_id(c.scope);
    const std::string body = add_port_mapping_body(v6, 1, 1);
    // Matching the whole element, tags included, makes any extra text after the address fail.
    EXPECT_NE(body.find(fmt::format("<NewInternalClient>{}</NewInternalClient>\n", c.sent)), std::string::npos)
        << body;
  }
}

// Half of an odd count of nanoseconds is rounded down: 3s + 3ns is 3000000003 ns, whose half of
// 1500000001.5 becomes 1500ms + 1ns. By the same rule 1ns gives a period of zero.
TEST(PortMappingRenewal, comes_every_half_lease_exactly) {
  const struct {
    core::Duration lease;
    core::Duration period;
  } cases[] = {
      {60s, 30s},
      {61s, 30500ms},
      {1s, 500ms},
      {3s + 3ns, 1500ms + 1ns},
      {2ns, 1ns},
      {1ns, 0ns},  // too short to renew
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lease.count());
    EXPECT_EQ(port_mapping_renewal_period(c.lease), c.period);
  }
}

// Joins a log sink with a scripted HTTP server whose io context also runs the code under test. A
// test scripts a reply, runs a request, then compares the outcome, the requests the server
// recorded and the captured events.
class PortMappingTest : public ::testing::Test {
 protected:
  // Trace is needed because the "AddPortMapping response" event is logged at that level.
  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  void TearDown() override { core::set_log_sink(nullptr); }

  // Runs one request to its end and blocks the test thread meanwhile, so the server's io context
  // has to be driven by another thread. A request that hangs comes back as a failed Result after
  // 10 seconds instead of stalling the test run.
  Result<void> map_once(std::string url, core::Duration lease = 60s) {
    auto done = asio::co_spawn(asio::make_strand(http_.io()), add_port_mapping(std::move(url), kLocalIp, 6881, lease),
                               asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) return fail("test: no outcome in time");
    // An exception that escaped the coroutine is rethrown here, through the future.
    return done.get();
  }

  // Copies of the events whose message is exactly this text, in the order they were captured.
  // Messages that end in an error chain need a prefix match instead, as the warning test does.
  std::vector<core::CapturedEvent> events(std::string_view message) const {
    std::vector<core::CapturedEvent> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  std::vector<core::CapturedEvent> events_with_level(core::Level level) const {
    std::vector<core::CapturedEvent> out;
    for (auto& e : sink_->events()) {
      if (e.level == level) out.push_back(e);
    }
    return out;
  }

  // The marker for a missing field differs from an empty value. Without it, a response event
  // lacking its text field would pass for the 299 case, whose body is empty.
  static std::string field(const core::CapturedEvent& e, std::string_view name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return f.value;
    }
    return "<absent>";
  }

  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  LoopbackHttp http_;
};

TEST_F(PortMappingTest, posts_the_soap_request_with_its_two_headers_in_order) {
  http_.server().put_reply("/ctl/IPConn", 200, "");
  const auto got = map_once(http_.server().url("/ctl/IPConn"), 61s);
  ASSERT_TRUE(got) << got.error().chain_text();

  const auto requests = http_.server().requests();
  // Fatal, because the element access below needs a recorded request.
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/ctl/IPConn");
  EXPECT_EQ(seen.body, add_port_mapping_body(kLocalIp, 6881, 61));
  EXPECT_EQ(seen.headers.at("content-type"), "text/xml");
  EXPECT_EQ(seen.headers.at("soapaction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
  const auto& names = seen.header_names;
  const auto content_type = std::ranges::find(names, "content-type");
  const auto soap_action = std::ranges::find(names, "soapaction");
  ASSERT_NE(soap_action, names.end());
  // This also catches a missing content-type: find would then return the end, which is not before
  // soap_action.
  EXPECT_LT(content_type, soap_action);
  // A second content-type, such as a default added next to the explicit one, would fail here.
  EXPECT_EQ(std::ranges::count(names, "content-type"), 1);
}

// Scripted cases give a status and get a response event whether they succeed or fail. Cases with
// status 0 break in transport, either while the body is read or while connecting, and must log
// nothing, so the event is tied to a fully read response.
TEST_F(PortMappingTest, any_2xx_maps_and_anything_else_fails_with_its_reason) {
  const test_programs::RefusingPort closed;
  const struct {
    const char* name;
    std::string url;
    int status;  // 0: no reply to script
    std::string body;
    std::string error;  // the chain's start; empty: success
  } cases[] = {
      {"200 whatever the body says", "/a", 200, std::string(kFault), ""},
      {"299", "/b", 299, "", ""},
      {"500 with a soap fault", "/c", 500, std::string(kFault), "failed port forwarding: 500 Internal Server Error"},
      {"a status without a phrase", "/d", 599, "", "failed port forwarding: 599 <unknown status code>"},
      {"a body that breaks off", "/body?len=100&mode=cut", 0, "", "error reading response text: error fetching"},
      {"no gateway listening", fmt::format("http://127.0.0.1:{}/ctl", closed.port()), 0, "",
       "error sending: error fetching"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps the events of earlier cases, so the count taken before the request marks
    // where this case's own events begin.
    const auto before = sink_->events().size();
    if (c.status != 0) http_.server().put_reply(c.url, c.status, c.body);
    // A path is resolved against the scripted server; the refusing port needs a full URL of its
    // own.
    const auto got = map_once(c.url.starts_with("/") ? http_.server().url(c.url) : c.url);
    std::vector<core::CapturedEvent> logged = sink_->events();
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));

    std::vector<std::string> messages;
    for (const auto& e : logged) messages.push_back(e.message);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().chain_text();
      // The exact list fixes both the order and the absence of other events, and makes index 1
      // valid below.
      ASSERT_EQ(messages, (std::vector<std::string>{"AddPortMapping response", "successfully port forwarded"}));
      EXPECT_EQ(logged[1].level, core::Level::Debug);
      EXPECT_EQ(field(logged[1], "local_ip"), "192.168.1.20");
      EXPECT_EQ(field(logged[1], "port"), "6881");
    } else {
      ASSERT_FALSE(got);
      // Only the start of the chain is compared, which leaves the wording of the underlying
      // transport error open.
      EXPECT_TRUE(got.error().chain_text().starts_with(c.error)) << got.error().chain_text();
      if (c.status == 0) {
        EXPECT_TRUE(messages.empty());
      }
    }
    if (c.status != 0) {
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged[0].message, "AddPortMapping response");
      EXPECT_EQ(logged[0].level, core::Level::Trace);
      EXPECT_EQ(logged[0].target, "vezadivo_upnp");
      EXPECT_EQ(field(logged[0], "status"), std::to_string(c.status));
      EXPECT_EQ(field(logged[0], "text"), c.body);
    }
  }
}

// The renewal loop on the manual clock; requests go to the scripted gateway in real time.
class KeepPortMappedTest : public PortMappingTest {
 protected:
  // The order matters: a loop waiting on the manual clock would not end by itself, so the token is
  // cancelled first, then each run is awaited, and the sink is detached only after that.
  void TearDown() override {
    token_.cancel();
    for (auto& run : runs_) EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
    PortMappingTest::TearDown();
  }

  // Gives the loop, which yields no value, the Result type that the futures in runs_ hold. The URL
  // is taken by value so that the coroutine frame owns it after start() has returned.
  static asio::awaitable<Result<void>> keep(std::string url, core::Duration lease) {
    co_await keep_port_mapped(std::move(url), kLocalIp, 6881, lease);
    co_return Result<void>{};
  }

  // Returns without waiting. Each loop gets a strand of its own, and its future is kept for
  // TearDown to wait on.
  void start(std::string url, core::Duration lease) {
    runs_.push_back(asio::co_spawn(asio::make_strand(http_.io()),
                                   core::cancellable_task(token_, keep(std::move(url), lease)), asio::use_future));
  }

  // True only for exactly n requests: the poll ends at n or more, and the second check then
  // rejects a surplus. With n = 4 and five requests recorded, the result is false.
  bool requests_reach(std::size_t n) {
    return poll_until([&] { return http_.server().requests().size() >= n; }, 10s) &&
           http_.server().requests().size() == n;
  }

  // Installed before any timer exists.
  core::ManualClock clock_;
  // Shared by all runs of a test, so one cancel ends them together.
  core::CancellationToken token_;
  std::vector<std::future<Result<void>>> runs_;
};

TEST_F(KeepPortMappedTest, maps_at_once_then_every_half_lease) {
  http_.server().put_reply("/ctl", 200, "");
  start(http_.server().url("/ctl"), 61s);
  ASSERT_TRUE(requests_reach(1));
  // The loop must be parked on its timer before the clock moves, so that the advance is measured
  // against a deadline already set.
  ASSERT_TRUE(clock_.wait_parked(1));

  // A 61 s lease gives a period of 30.5 s, and this stops one nanosecond short of it.
  clock_.advance(30500ms - 1ns);
  EXPECT_EQ(clock_.parked(), 1u);  // not due yet
  clock_.advance(1ns);
  ASSERT_TRUE(requests_reach(2));
  ASSERT_TRUE(clock_.wait_parked(1));
  for (const auto& r : http_.server().requests()) EXPECT_EQ(r.body, add_port_mapping_body(kLocalIp, 6881, 61));
}

// With a 60 s lease the ticks fall at 0, 30, 60 and 90 s. One jump to 90 s makes three due
// together, and each still sends its request: 1 + 3 = 4.
TEST_F(KeepPortMappedTest, catches_up_ticks_that_fell_due_meanwhile) {
  http_.server().put_reply("/ctl", 200, "");
  start(http_.server().url("/ctl"), 60s);
  ASSERT_TRUE(requests_reach(1));
  ASSERT_TRUE(clock_.wait_parked(1));

  clock_.advance(90s);  // three periods at once
  ASSERT_TRUE(clock_.wait_parked(1));
  EXPECT_TRUE(requests_reach(4));
  // The next tick is due at 120 s, so one nanosecond earlier the loop is still parked.
  clock_.advance(30s - 1ns);
  EXPECT_EQ(clock_.parked(), 1u);
}

TEST_F(KeepPortMappedTest, warns_at_every_tick_that_fails) {
  const test_programs::RefusingPort closed;
  const struct {
    const char* name;
    std::string url;
    std::string warning;
  } cases[] = {
      {"a soap fault", http_.server().url("/fault"),
       "failed to forward port: failed port forwarding: 500 Internal Server Error"},
      {"no gateway listening", fmt::format("http://127.0.0.1:{}/ctl", closed.port()),
       "failed to forward port: error sending: error fetching"},
  };
  // Scripted before the loops start, as their first request goes out at once.
  http_.server().put_reply("/fault", 500, std::string(kFault));
  for (const auto& c : cases) start(c.url, 60s);

  const auto warnings = [&](const std::string& prefix) {
    std::size_t n = 0;
    // Adds one for each warning that starts with the prefix, since the comparison converts to 0 or
    // 1.
    for (const auto& e : events_with_level(core::Level::Warn)) n += e.message.starts_with(prefix);
    return n;
  };
  // The first tick needs no clock movement. The second comes after 30 s, half the lease, and shows
  // that a failure does not end the loop.
  for (const std::size_t ticks : {1u, 2u}) {
    SCOPED_TRACE(ticks);
    if (ticks > 1) {
      // Both loops have to be parked, or the advance could come before one of them has set its
      // timer.
      ASSERT_TRUE(clock_.wait_parked(2));
      clock_.advance(30s);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(poll_until([&] { return warnings(c.warning) == ticks; }, 10s));
    }
  }
  // Only the loop with the scripted fault gets a response to log; the refused one contributes no
  // such event.
  for (const auto& e : events("AddPortMapping response")) EXPECT_EQ(field(e, "text"), kFault);
}

}  // namespace
}  // namespace vezadivo::upnp
