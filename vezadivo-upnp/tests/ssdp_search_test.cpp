// The search loop against a gateway played on loopback, on the manual clock: when cycles run, what
// each sends, which replies are handed over, and what is logged.
#include "vezadivo_upnp/ssdp.hpp"

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "poll.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using test_support::poll_until;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A gateway played by the test thread: it reads the searches and answers them.
class LoopbackResponder {
 public:
  LoopbackResponder() : socket_(io_, udp::endpoint(kLoopback, 0)) {}

  [[nodiscard]] udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // The next search, within the patience (zero: only one already there).
  std::optional<std::pair<std::string, udp::endpoint>> receive(std::chrono::milliseconds patience = 20s) {
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    std::string bytes(4096, '\0');
    udp::endpoint from;
    bytes.resize(socket_.receive_from(asio::buffer(bytes), from));
    return std::pair{bytes, from};
  }
  void send(const std::string& bytes, const udp::endpoint& to) { socket_.send_to(asio::buffer(bytes), to); }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

std::string reply(std::string_view location) {
  return fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {}\r\nLOCATION: {}\r\n\r\n",
                     kWanIpConnectionService, location);
}

asio::awaitable<Result<void>> search_forever(core::UnboundedSender<SsdpResponse> sender,
                                             SsdpSearchAddresses addresses) {
  co_await ssdp_search_loop(60s, 10s, std::move(sender), addresses);
  co_return Result<void>{};
}

class SsdpSearchTest : public ::testing::Test {
 protected:
  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 1};
  core::CancellationToken stop_;
  LoopbackResponder gateway_;
  std::optional<core::Receiver<SsdpResponse>> locations_;
  std::future<Result<void>> loop_;

  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  void TearDown() override {
    stop_.cancel();
    if (loop_.valid()) {
      EXPECT_EQ(loop_.wait_for(20s), std::future_status::ready);
    }
    core::set_log_sink(nullptr);
  }

  void start(SsdpSearchAddresses addresses) {
    auto [sender, receiver] = core::unbounded_channel<SsdpResponse>();
    locations_.emplace(std::move(receiver));
    auto loop = core::cancellable_task(stop_, search_forever(std::move(sender), addresses));
    loop_ = asio::co_spawn(asio::make_strand(runtime_.executor()), std::move(loop), asio::use_future);
  }
  void start() { start({.bind = udp::endpoint(kLoopback, 0), .destination = gateway_.endpoint()}); }

  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }
  bool logged(std::string_view message, std::size_t times = 1) const {
    return poll_until([&] { return count(message) >= times; });
  }
  std::vector<std::string> received_locations(std::size_t expected) {
    std::vector<std::string> out;
    poll_until([&] {
      while (auto r = locations_->try_receive()) out.emplace_back(r->location.buffer());
      return out.size() >= expected;
    });
    return out;
  }
  // Whether a search reaches the gateway without the clock moving.
  bool searched_now() { return gateway_.receive().has_value(); }
  // Nothing is under way: the loop waits on a timer and no search has come.
  bool quiet() { return clock_.wait_parked(1) && !gateway_.receive(0ms); }
};

TEST_F(SsdpSearchTest, searches_at_once_and_hands_over_each_acceptable_reply) {
  start();
  const auto search = gateway_.receive();
  ASSERT_TRUE(search);
  EXPECT_EQ(search->first, format_msearch(kWanIpConnectionService));

  // Replies count per datagram, the same gateway twice included; one that does not parse is skipped.
  gateway_.send(reply("http://127.0.0.1:5000/rootDesc.xml"), search->second);
  gateway_.send("HTTP/1.1 404 Not Found\r\n\r\n", search->second);
  gateway_.send(reply("http://127.0.0.1:5000/rootDesc.xml"), search->second);
  EXPECT_THAT(received_locations(2), ::testing::ElementsAre("http://127.0.0.1:5000/rootDesc.xml",
                                                            "http://127.0.0.1:5000/rootDesc.xml"));
  ASSERT_TRUE(logged("failed to parse SSDP response"));
  const auto events = sink_->events();
  const auto warning = std::ranges::find(events, "failed to parse SSDP response", &core::CapturedEvent::message);
  EXPECT_EQ(warning->level, core::Level::Warn);
  EXPECT_EQ(warning->target, "vezadivo_upnp");
  ASSERT_EQ(warning->fields.size(), 2u);
  EXPECT_EQ(warning->fields[0].name, "error");
  EXPECT_EQ(warning->fields[0].value, "bad response code Some(404), expected 200");
  EXPECT_EQ(warning->fields[1].name, "response");
  EXPECT_EQ(warning->fields[1].value, R"("HTTP/1.1 404 Not Found\r\n\r\n")");

  // The cycle ends when its collection time is up.
  ASSERT_TRUE(clock_.wait_parked(1));
  EXPECT_EQ(count("discovered 2 endpoints"), 0u);
  clock_.advance(10s);
  ASSERT_TRUE(logged("discovered 2 endpoints"));
}

TEST_F(SsdpSearchTest, searches_again_each_interval_and_catches_up_missed_ticks) {
  start();
  ASSERT_TRUE(searched_now());  // t = 0
  ASSERT_TRUE(clock_.wait_parked(1));
  clock_.advance(10s);
  ASSERT_TRUE(logged("discovered 0 endpoints"));
  clock_.advance(49s);  // t = 59: the next tick is not due
  EXPECT_TRUE(quiet());
  clock_.advance(1s);  // t = 60
  ASSERT_TRUE(searched_now());

  // The clock jumps past the end of this cycle and two more ticks (120, 180): both cycles still run,
  // one after the other, each collecting for its full time.
  ASSERT_TRUE(clock_.wait_parked(1));
  clock_.advance(130s);  // t = 190
  ASSERT_TRUE(searched_now());
  ASSERT_TRUE(clock_.wait_parked(1));
  clock_.advance(10s);  // t = 200
  ASSERT_TRUE(searched_now());
  ASSERT_TRUE(clock_.wait_parked(1));
  clock_.advance(10s);  // t = 210
  ASSERT_TRUE(logged("discovered 0 endpoints", 4));
  clock_.advance(29s);  // t = 239
  EXPECT_TRUE(quiet());
  clock_.advance(1s);  // t = 240
  EXPECT_TRUE(searched_now());
}

enum class Failing { Bind, Send };

class SsdpSearchFailure : public SsdpSearchTest, public ::testing::WithParamInterface<Failing> {};

TEST_P(SsdpSearchFailure, is_logged_and_the_next_tick_tries_again) {
  // The responder holds its port, so binding there fails; an IPv4 socket cannot send to ::1.
  const bool bind = GetParam() == Failing::Bind;
  start({.bind = bind ? gateway_.endpoint() : udp::endpoint(kLoopback, 0),
         .destination = bind ? gateway_.endpoint() : udp::endpoint(asio::ip::make_address("::1"), 9)});
  const std::string warning = bind ? "failed to run discovery: failed to bind UDP socket: "
                                   : "failed to run discovery: failed to send SSDP search request: ";
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.level == core::Level::Warn && e.message.starts_with(warning);
    return n;
  };
  ASSERT_TRUE(poll_until([&] { return warnings() == 1; }));
  ASSERT_TRUE(clock_.wait_parked(1));
  clock_.advance(60s);
  ASSERT_TRUE(poll_until([&] { return warnings() == 2; }));
  EXPECT_TRUE(quiet());
}

INSTANTIATE_TEST_SUITE_P(Cycles, SsdpSearchFailure, ::testing::Values(Failing::Bind, Failing::Send),
                         [](const auto& info) { return info.param == Failing::Bind ? "bind" : "send"; });

}  // namespace
}  // namespace vezadivo::upnp
