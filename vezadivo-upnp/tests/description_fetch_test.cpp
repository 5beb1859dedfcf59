// Fetching descriptions from a scripted HTTP server on loopback: what is read, what fails and how it
// is logged, and which locations are never fetched.
#include "vezadivo_upnp/description.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http_test_server.hpp"
#include "loopback_programs.hpp"
#include "vezadivo_core/capturing_sink.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using core::http_testing::kPatience;
using core::http_testing::LoopbackHttp;

// Holds the fields the reader insists on and little else. The first test compares the logged body
// with this text byte for byte, so a change here changes both sides of that check.
constexpr std::string_view kDescription =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<friendlyName>Loopback gateway</friendlyName><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<controlURL>/ctl/IPConn</controlURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></root>";

// Each test gets its own fixture object from GoogleTest, and so a fresh sink and a fresh server:
// event counts and request counts start at zero.
class DescriptionFetchTest : public ::testing::Test {
 protected:
  // Trace is let through because the received body is logged at that level, and the first test
  // checks it.
  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  // Takes this test's sink out of the logger, so that nothing logged later lands in it.
  void TearDown() override { core::set_log_sink(nullptr); }

  // A reply from the server's own address, as a gateway on loopback would send it.
  SsdpResponse reply_for(std::string_view location, std::string_view from = "127.0.0.1") const {
    // 1900 is the SSDP port a reply comes from. The address is the part that matters, as the fetch
    // compares it with the location's host; the default matches the loopback server.
    return {boost::urls::url(location), udp::endpoint(asio::ip::make_address(from), 1900)};
  }

  // Runs the coroutine on the server's io context and blocks the test thread for the result, so
  // that context has to be run by another thread. The span plays the part of the caller's, and its
  // name is what the tests look for in the events.
  Result<GatewayDescription> fetch(SsdpResponse response) {
    const core::Span span = VEZADIVO_SPAN(core::Level::Error, kUpnpTarget, "parse endpoint", core::Span(),
                                          core::field("location", response.location.buffer()));
    // The span has read the location by now, so the response can be moved into the coroutine.
    auto future = asio::co_spawn(asio::make_strand(http_.io()), fetch_root_description(std::move(response), span),
                                 asio::use_future);
    // A fetch that hangs becomes a failed result with a text of its own, rather than a test run
    // that never ends.
    if (future.wait_for(kPatience) != std::future_status::ready) return fail("test: no outcome in time");
    return future.get();
  }

  // Leaves out the Trace events, so the failure tests can count the Debug ones exactly whether or
  // not a body was received and traced first.
  std::vector<core::CapturedEvent> debug_events() const {
    std::vector<core::CapturedEvent> out;
    for (auto& e : sink_->events()) {
      if (e.level == core::Level::Debug) out.push_back(std::move(e));
    }
    return out;
  }

  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  // Declared after the sink and therefore destroyed before it.
  LoopbackHttp http_;
};

TEST_F(DescriptionFetchTest, reads_the_description_and_keeps_the_reply) {
  http_.server().put_file("/rootDesc.xml", std::string(kDescription));
  const auto response = reply_for(http_.server().url("/rootDesc.xml"));
  // Passes a copy, as the fetch takes its argument by value; the original is still needed for the
  // comparison below.
  const auto description = fetch(response);
  ASSERT_TRUE(description) << description.error().chain_text();
  EXPECT_EQ(description->response, response);
  ASSERT_EQ(description->root.device.size(), 1u);
  EXPECT_EQ(description->root.device[0].friendly_name, "Loopback gateway");

  const auto events = sink_->events();
  // Exactly one event also shows that a successful fetch logs nothing at Debug or above.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::Level::Trace);
  EXPECT_EQ(events[0].message, fmt::format("received from {}: {}", response.location.buffer(), kDescription));
  EXPECT_THAT(events[0].spans, ::testing::ElementsAre("parse endpoint"));
}

TEST_F(DescriptionFetchTest, reads_any_status_and_fails_only_on_what_is_not_a_description) {
  // The page is well-formed XML once the stray byte is repaired, so the failure is about a missing
  // field and not about syntax. That the message does not mention "html" shows that the root
  // element's name is not what gets it refused.
  const std::string page = "<html><body><h1>404 Not Found</h1>\xff</body></html>";
  http_.server().put_reply("/missing.xml", 404, page);
  const auto description = fetch(reply_for(http_.server().url("/missing.xml")));
  ASSERT_FALSE(description);
  EXPECT_EQ(description.error().chain_text(),
            "failed to parse response body as xml: missing field `device` in struct RootDesc");

  // The body as text: the stray byte became U+FFFD.
  const std::string text = "<html><body><h1>404 Not Found</h1>\xEF\xBF\xBD</body></html>";
  const auto debug = debug_events();
  // The order counts: the parser first logs the document with its error, then the fetch logs the
  // outcome. Both carry the same error chain.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].message, fmt::format("failed to parse this XML: {}. Error: {}", text,
                                          description.error().chain_text()));
  EXPECT_EQ(debug[1].message, "error parsing endpoint: " + description.error().chain_text());
  EXPECT_THAT(debug[1].spans, ::testing::ElementsAre("parse endpoint"));
}

TEST_F(DescriptionFetchTest, refuses_an_over_long_body) {
  // One byte over the limit. Spaces would not parse as a description either, so the error's prefix
  // is what shows that the size stopped the read before any parsing.
  http_.server().put_file("/huge.xml", std::string(kMaxDescriptionBytes + 1, ' '));
  const auto description = fetch(reply_for(http_.server().url("/huge.xml")));
  ASSERT_FALSE(description);
  EXPECT_THAT(description.error().chain_text(), ::testing::StartsWith("failed to read response body: "));
  const auto debug = debug_events();
  // A single event, as the body never reached the parser and there is no document to log.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "error parsing endpoint: " + description.error().chain_text());
}

TEST_F(DescriptionFetchTest, fetches_only_http_from_the_address_that_answered) {
  http_.server().put_file("/rootDesc.xml", std::string(kDescription));
  // The locations below use the live server's port, so a request sent by mistake would arrive and
  // be counted.
  const auto port = http_.server().port();
  struct Case {
    std::string name;
    SsdpResponse response;
    std::string error;
  };
  // Each case breaks one condition: the scheme in the first two, the host in the others.
  // "localhost" would lead to the same server, but the host has to be the answering address
  // itself, so a name is refused.
  const std::vector<Case> cases{
      {"https", reply_for(fmt::format("https://127.0.0.1:{}/rootDesc.xml", port)), "only http locations"},
      {"other_scheme", reply_for(fmt::format("ftp://127.0.0.1:{}/rootDesc.xml", port)), "only http locations"},
      {"another_address", reply_for(fmt::format("http://127.0.0.1:{}/rootDesc.xml", port), "127.0.0.2"),
       "its host is not 127.0.0.2"},
      {"a_host_name", reply_for(fmt::format("http://localhost:{}/rootDesc.xml", port)), "its host is not 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps the events of earlier cases, so each case checks that it added exactly one.
    const std::size_t before = debug_events().size();
    const auto description = fetch(c.response);
    ASSERT_FALSE(description);
    EXPECT_THAT(description.error().chain_text(), ::testing::StartsWith("refused location "));
    EXPECT_THAT(description.error().chain_text(), ::testing::HasSubstr(c.error));
    const auto debug = debug_events();
    ASSERT_EQ(debug.size(), before + 1);
    EXPECT_EQ(debug.back().message, "error parsing endpoint: " + description.error().chain_text());
  }
  // Has to come before the fetch below, which does request the file.
  EXPECT_EQ(http_.server().requests_to("/rootDesc.xml"), 0u);

  // The same location from the address it names is fetched.
  EXPECT_TRUE(fetch(reply_for(fmt::format("http://127.0.0.1:{}/rootDesc.xml", port))));
}

TEST_F(DescriptionFetchTest, does_not_follow_a_redirect) {
  http_.server().put_file("/rootDesc.xml", std::string(kDescription));
  const auto target = http_.server().url("/rootDesc.xml");
  // The redirect reply is taken as the description itself, since the fetch accepts any status, and
  // its body fails to parse. The zero count shows that the target was never asked for.
  const auto description = fetch(reply_for(http_.server().url("/redirect?to=" + target)));
  ASSERT_FALSE(description);
  EXPECT_THAT(description.error().chain_text(), ::testing::StartsWith("failed to parse response body as xml: "));
  EXPECT_EQ(http_.server().requests_to("/rootDesc.xml"), 0u);
}

TEST_F(DescriptionFetchTest, a_gateway_that_does_not_answer_fails_the_send) {
  // Nothing is received here, so the failure comes from the send step, and its prefix differs from
  // the read and parse failures above.
  const test_programs::RefusingPort closed;
  const auto description = fetch(reply_for(fmt::format("http://127.0.0.1:{}/rootDesc.xml", closed.port())));
  ASSERT_FALSE(description);
  EXPECT_THAT(description.error().chain_text(), ::testing::StartsWith("failed to send GET request: "));
}

}  // namespace
}  // namespace vezadivo::upnp
