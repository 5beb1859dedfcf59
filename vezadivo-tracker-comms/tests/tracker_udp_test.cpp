// The UDP tracker hub and monitor against a scripted tracker on loopback, on the manual clock: how
// replies are routed, what each exchange fails with, connection-id reuse, and the pauses.
#include "vezadivo_tracker/tracker_comms_udp.hpp"

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor_test_support.hpp"
#include "poll.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo::tracker {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test_support::poll_until;
using namespace monitor_testing;
using Bytes = std::vector<std::uint8_t>;

// Real time, not clock_ time: advancing the manual clock does not shorten it. Waits return as soon
// as their datagram, event or result arrives, so only a failing test uses it up.
constexpr auto kPatience = 20s;

// Appends the low `width` bytes of the value, most significant first: 1800 with width 4 is shifted
// by 24, 16, 8 and 0 and gives 00 00 07 08. Width may be at most 8, since a shift by 64 is
// undefined.
void put_be(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The inverse of put_be. Going through at() makes a datagram that is too short throw
// std::out_of_range, which fails the test instead of reading past the end; the empty Datagram a
// failed helper returns ends the same way.
std::uint64_t get_be(const Bytes& in, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | in.at(at + static_cast<std::size_t>(i));
  return v;
}

// 16 bytes: action 0, the echoed transaction id, the connection id.
Bytes connect_reply(std::uint32_t tid, std::uint64_t connection_id) {
  Bytes out;
  put_be(out, 0, 4);
  put_be(out, tid, 4);
  put_be(out, connection_id, 8);
  return out;
}
// The header, the interval and two fixed counts take 20 bytes, then each port adds a 6-byte peer
// at 10.0.0.1. An empty list is a valid reply without peers.
Bytes announce_reply(std::uint32_t tid, std::uint32_t interval, const std::vector<std::uint16_t>& ports) {
  Bytes out;
  put_be(out, 1, 4);
  put_be(out, tid, 4);
  put_be(out, interval, 4);
  put_be(out, 2, 4);
  put_be(out, 5, 4);
  for (const auto port : ports) {
    put_be(out, 0x0a000001, 4);
    put_be(out, port, 2);
  }
  return out;
}
// The text runs to the end of the datagram, with neither a length nor a closing zero.
Bytes error_reply(std::uint32_t tid, std::string_view text) {
  Bytes out;
  put_be(out, 3, 4);
  put_be(out, tid, 4);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Both kinds of request share this layout: 8 bytes that are the protocol id in a connect and the
// connection id in an announce, then the action at 8 and the transaction id at 12. That lets one
// accessor tell them apart before their size is known.
struct Datagram {
  Bytes bytes;
  udp::endpoint from;
  [[nodiscard]] std::uint32_t action() const { return static_cast<std::uint32_t>(get_be(bytes, 8, 4)); }
  [[nodiscard]] std::uint32_t tid() const { return static_cast<std::uint32_t>(get_be(bytes, 12, 4)); }
};

// A tracker played by the test thread on its own socket.
class ScriptedUdpTracker {
 public:
  // Port 0 lets the system pick a free one, which port() reads back, so parallel runs do not
  // collide.
  explicit ScriptedUdpTracker(std::string_view address = "127.0.0.1")
      : socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)) {}

  [[nodiscard]] std::uint16_t port() const { return socket_.local_endpoint().port(); }

  // Waits in poll() first because receive_from alone would block without a limit. No datagram
  // within the patience, or a failed poll, gives nullopt; 0ms only asks whether one is already
  // queued.
  std::optional<Datagram> receive(std::chrono::milliseconds patience = kPatience) {
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(patience.count())) != 1) return std::nullopt;
    Datagram d;
    // Room for more than either request (16 and 98 bytes). The second resize cuts the buffer to
    // what arrived, so tests can check the exact size.
    d.bytes.resize(2048);
    d.bytes.resize(socket_.receive_from(asio::buffer(d.bytes), d.from));
    return d;
  }
  void send(const Bytes& bytes, const udp::endpoint& to) { socket_.send_to(asio::buffer(bytes), to); }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

core::HashId20 filled(std::uint8_t byte) {
  core::HashId20 id;
  id.bytes.fill(byte);
  return id;
}

// The test thread plays the tracker while the hub and the monitors run on the runtime's threads,
// and their timers move only when a test advances clock_. Member order matters: clock_ is built
// first and destroyed last, and hub_ goes away before the runtime whose executor it was given.
class UdpTrackerTest : public ::testing::Test {
 protected:
  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 2};
  core::CancellationToken token_;
  std::shared_ptr<UdpTrackerHub> hub_;
  ScriptedUdpTracker tracker_;

  void SetUp() override {
    // Tests learn from logged events that a datagram was dropped or a pause has begun, so the sink
    // goes in before the hub starts and takes every level.
    core::set_log_sink(sink_, core::Level::Trace);
    auto hub = new_udp_tracker_hub(runtime_.executor(), token_);
    ASSERT_TRUE(hub) << hub.error().chain_text();
    hub_ = *hub;
  }
  void TearDown() override {
    // Runs before the members are destroyed. Resetting the global sink keeps later tests from
    // logging into this fixture's.
    token_.cancel();
    core::set_log_sink(nullptr);
  }

  // The hub's reader beats on the manual clock too: its one wait comes on top of the monitor's.
  bool settled(std::size_t waits) const { return clock_.wait_parked(waits + 1); }
  // The monitor has begun its next pause: a wait that only advance() ends.
  bool asleep() {
    // Events pile up over the whole test, so each call asks for one more "sleeping" than the last
    // and an earlier pause cannot satisfy it. The event alone is not enough: the wait must also be
    // parked before advance() can end it.
    ++sleeps_;
    return poll_until([&] { return events_exactly("sleeping") >= sleeps_; }) && settled(1);
  }
  // Counts whole-message matches, unlike events(), which accepts any message that begins with the
  // text.
  std::size_t events_exactly(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }
  std::size_t sleeps_ = 0;

  UdpTarget target() const { return {"127.0.0.1", tracker_.port()}; }
  udp::endpoint hub_address() const {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), udp_tracker_hub_endpoint(*hub_).port());
  }

  // Runs the request on its own strand and returns at once, leaving the test thread free to answer
  // as the tracker. An unanswered exchange ends only when the test advances the clock.
  std::future<Result<UdpTrackerReply>> exchange(UdpTrackerRequest request) {
    return asio::co_spawn(asio::make_strand(runtime_.executor()), udp_tracker_request(hub_, std::move(request), target()),
                          asio::use_future);
  }

  // The count covers the whole test and does not restart, so a later check for the same message
  // has to ask for a higher number.
  std::size_t events(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += std::string_view(e.message).starts_with(prefix);
    return n;
  }
  // Polls because the events are logged on the runtime's threads, some time after the datagram was
  // sent.
  bool event_soon(std::string_view prefix, std::size_t count = 1) const {
    return poll_until([&] { return events(prefix) >= count; });
  }

  // The info hash and peer id get different fill bytes so that a swap shows up in the announce.
  // Without `forced` the pause is left to the tracker's replies and the monitor's own rules.
  std::unique_ptr<MonitorRun> start_monitor(std::string url, AnnounceStats stats = {},
                                            std::optional<core::Duration> forced = std::nullopt,
                                            std::optional<std::uint16_t> port = std::nullopt) {
    return run_monitor(
        runtime_.executor(),
        [&](core::Sender<tcp::endpoint> addresses) {
          return TrackerStreamContext{
              .forced_interval = forced,
              .stats = std::make_unique<FixedStats>(stats),
              .addresses = std::move(addresses),
              .http_client = nullptr,
              .listen_port = port,
              .info_hash = filled(0xaa),
              .peer_id = filled(0xbb),
          };
        },
        [&](const TrackerStreamContext& context) { return monitor_udp_tracker(context, url, hub_); });
  }

  std::string url() const { return fmt::format("udp://127.0.0.1:{}/announce", tracker_.port()); }

  // Answers a connect request with the id, then expects the announce and answers it.
  Datagram serve_connect(std::uint64_t connection_id) {
    auto connect = tracker_.receive();
    EXPECT_TRUE(connect);
    // An EXPECT does not stop the test, hence the return before the dereference; ASSERT cannot be
    // used in a function that returns a value. Only the connect is answered here: the announce
    // that follows is read by expect_announce.
    if (!connect) return {};
    EXPECT_EQ(connect->bytes.size(), kUdpConnectRequestSize);
    tracker_.send(connect_reply(connect->tid(), connection_id), connect->from);
    return *connect;
  }
  // Checks the size, the connection id and the action but sends nothing back. The caller answers
  // with the returned tid and address, or stays silent to provoke a timeout.
  Datagram expect_announce(std::uint64_t connection_id) {
    auto announce = tracker_.receive();
    EXPECT_TRUE(announce);
    if (!announce) return {};
    EXPECT_EQ(announce->bytes.size(), kUdpAnnounceRequestSize);
    EXPECT_EQ(get_be(announce->bytes, 0, 8), connection_id);
    EXPECT_EQ(announce->action(), 1u);
    return *announce;
  }
};

// Every case asks with a connect request, even the one answered by an announce reply: the exchange
// hands back whatever reply carries its transaction id, and checking the kind is left to the
// caller.
TEST_F(UdpTrackerTest, an_exchange_ends_with_the_reply_or_says_why_not) {
  struct Case {
    const char* name;
    // Builds the answer from the request's id, since the hub would not route a reply with another
    // one; nullopt means the tracker stays silent.
    std::optional<Bytes> (*reply)(std::uint32_t tid);
    const char* error;  // null: the reply comes back
  };
  // In the scrape case r[3] is the low byte of the big-endian action, so setting it to 2 turns a
  // connect reply into action 2. The bare header keeps only the 8 bytes of action and transaction
  // id.
  const Case cases[] = {
      {"connect", [](std::uint32_t tid) -> std::optional<Bytes> { return connect_reply(tid, 42); }, nullptr},
      {"announce", [](std::uint32_t tid) -> std::optional<Bytes> { return announce_reply(tid, 1800, {6881}); }, nullptr},
      {"tracker error", [](std::uint32_t tid) -> std::optional<Bytes> { return error_reply(tid, "go away"); },
       "remote errored: go away"},
      {"scrape reply", [](std::uint32_t tid) -> std::optional<Bytes> { auto r = connect_reply(tid, 1); r[3] = 2; return r; },
       "remote replied with something we could not parse"},
      // What a tracker sends for a torrent it does not track: a bare header.
      {"bare announce header",
       [](std::uint32_t tid) -> std::optional<Bytes> { auto r = announce_reply(tid, 0, {}); r.resize(8); return r; },
       "remote replied with something we could not parse"},
      {"silence", [](std::uint32_t) -> std::optional<Bytes> { return std::nullopt; }, "timeout connecting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = exchange(UdpConnectRequest{});
    auto request = tracker_.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->bytes.size(), kUdpConnectRequestSize);
    if (auto reply = c.reply(request->tid())) {
      tracker_.send(*reply, request->from);
    } else {
      // The timeout must be parked before the clock moves. A timer started after the advance would
      // count its 10 s from the new time, and nothing would move the clock again.
      ASSERT_TRUE(settled(1));
      clock_.advance(10s);
    }
    // get() on its own would block forever if the exchange hung.
    ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
    auto result = outcome.get();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain_text(), c.error);
    } else {
      ASSERT_TRUE(result) << result.error().chain_text();
    }
  }
}

TEST_F(UdpTrackerTest, only_the_first_reply_from_the_asked_address_is_delivered) {
  ScriptedUdpTracker impostor("127.0.0.2");
  auto outcome = exchange(UdpConnectRequest{});
  auto request = tracker_.receive();
  ASSERT_TRUE(request);
  // Another host that guessed the id is not heard, and the exchange still waits.
  impostor.send(connect_reply(request->tid(), 666), request->from);
  // Waiting for the drop to be logged gives the next check its meaning: an outcome still pending
  // before the hub had read the datagram would prove nothing.
  ASSERT_TRUE(event_soon("nowhere to send response"));
  EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
  // Not a header: dropped before routing.
  tracker_.send(Bytes{0, 0, 0}, request->from);
  ASSERT_TRUE(event_soon("error parsing UDP response: can't parse action: expected 4 bytes"));
  tracker_.send(connect_reply(request->tid(), 42), request->from);
  // Same transaction id, different connection id: the result below must hold 42, which shows that
  // the first reply ended the exchange.
  tracker_.send(connect_reply(request->tid(), 43), request->from);
  ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
  auto result = outcome.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<UdpTrackerReply::Connect>(result->value).connection_id, 42u);
  // The duplicate finds nobody waiting.
  EXPECT_TRUE(event_soon("nowhere to send response", 2));

  // A reply after the exchange gave up is dropped the same way.
  auto late = exchange(UdpConnectRequest{});
  auto second = tracker_.receive();
  ASSERT_TRUE(second);
  ASSERT_TRUE(settled(1));
  clock_.advance(10s);
  ASSERT_EQ(late.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(late.get().error().chain_text(), "timeout connecting");
  // The third drop in this test, after the impostor's reply and the duplicate.
  tracker_.send(connect_reply(second->tid(), 7), second->from);
  EXPECT_TRUE(event_soon("nowhere to send response", 3));
}

// No case answers as the tracker or advances the clock, so a finished monitor shows that it
// returned the error without a retry or a pause.
TEST_F(UdpTrackerTest, a_url_the_monitor_cannot_use_ends_it_at_once) {
  const std::pair<std::string, std::string> cases[] = {
      {"udp://127.0.0.1/announce", "missing port"},
      {"udp://:6969/announce", "missing host"},
      {"udp://127.0.0.1.example.org:6969/announce", "invalid host"},
      {"http://127.0.0.1:6969/announce", "expected UDP scheme in http://127.0.0.1:6969/announce"},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    auto monitor = start_monitor(url);
    ASSERT_EQ(monitor->done.wait_for(kPatience), std::future_status::ready);
    auto result = monitor->done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(), error);
  }
}

// The connect is at 0 s. The announce at 30 s still carries id 42, while the one at exactly 60 s
// needs a new connect, so an id has expired once it is a full minute old. The forced 30 s
// overrides the 1800 s in the replies.
TEST_F(UdpTrackerTest, a_connection_id_is_reused_for_a_minute_then_renewed) {
  const AnnounceStats stats{.uploaded = 7, .downloaded = 1200, .total = 1000, .state = AnnounceState::Live};
  auto monitor = start_monitor(url(), stats, 30s, 6881);
  serve_connect(42);
  auto first = expect_announce(42);
  // Offsets follow the fixed layout: a 16-byte header, two 20-byte ids up to 56, three 8-byte
  // counters up to 80, then the event, with the port last at 96. Downloaded exceeds total here, so
  // a plain unsigned 1000 - 1200 would wrap to a huge `left`.
  EXPECT_EQ(std::vector<std::uint8_t>(first.bytes.begin() + 16, first.bytes.begin() + 36), Bytes(20, 0xaa));
  EXPECT_EQ(std::vector<std::uint8_t>(first.bytes.begin() + 36, first.bytes.begin() + 56), Bytes(20, 0xbb));
  EXPECT_EQ(get_be(first.bytes, 56, 8), 1200u);  // downloaded
  EXPECT_EQ(get_be(first.bytes, 64, 8), 0u);     // left: never below zero
  EXPECT_EQ(get_be(first.bytes, 72, 8), 7u);     // uploaded
  EXPECT_EQ(get_be(first.bytes, 80, 4), kUdpEventCompleted);
  EXPECT_EQ(get_be(first.bytes, 96, 2), 6881u);
  // A port-0 entry (an announcer without a listener) is not handed on.
  tracker_.send(announce_reply(first.tid(), 1800, {0, 51413}), first.from);
  // The entry with port 0 came first in the reply, so had it been passed on it would be the one
  // received below.
  ASSERT_TRUE(poll_until([&] { return monitor->addresses.len() == 1; }));
  EXPECT_EQ(monitor->addresses.try_receive(), tcp::endpoint(asio::ip::make_address("10.0.0.1"), 51413));

  // 30 s after the connect: the cached id.
  ASSERT_TRUE(asleep());
  clock_.advance(30s);
  auto second = expect_announce(42);
  tracker_.send(announce_reply(second.tid(), 1800, {}), second.from);
  // 60 s after it: a new connect first.
  ASSERT_TRUE(asleep());
  clock_.advance(30s);
  serve_connect(43);
  auto third = expect_announce(43);
  tracker_.send(announce_reply(third.tid(), 1800, {}), third.from);
  ASSERT_TRUE(asleep());

  // Another torrent on the same tracker within the minute shares the id.
  auto other = start_monitor(url(), stats);
  // There is no serve_connect before this: a connect from the second monitor would arrive here and
  // fail the size check. The first monitor is asleep, so the datagram can only be the new one's.
  expect_announce(43);
}

// Intervals 0 and 3 are raised to 5 s and 0xffffffff seconds is cut to 24 h. A forced 2 s stays
// below that minimum, so the limits do not apply to it. A first announce that fails has no
// interval to go by and waits 60 s.
TEST_F(UdpTrackerTest, the_pause_follows_the_reply_the_forced_interval_or_the_first_failure) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> interval;  // none: the announce goes unanswered
    std::optional<core::Duration> forced;
    core::Duration pause;
  };
  const Case cases[] = {
      {"interval 0", 0, std::nullopt, 5s},
      {"interval 3", 3, std::nullopt, 5s},
      {"interval 1800", 1800, std::nullopt, 1800s},
      {"largest interval", 0xffffffffu, std::nullopt, 24h},
      {"forced interval", 1800, 2s, 2s},
      {"first announce unanswered", std::nullopt, std::nullopt, 60s},
  };
  // Each connect hands out a fresh number, so an announce that still used the previous case's id
  // would fail expect_announce.
  std::uint64_t connection_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an expired id, so each one connects.
    clock_.advance(61s);
    auto monitor = start_monitor(url(), {}, c.forced);
    serve_connect(++connection_id);
    auto announce = expect_announce(connection_id);
    EXPECT_EQ(get_be(announce.bytes, 80, 4), kUdpEventNone);  // a torrent the session does not know
    if (c.interval) {
      tracker_.send(announce_reply(announce.tid(), *c.interval, {}), announce.from);
    } else {
      // The unanswered announce must time out first. Its 10 s are not part of the pause, which
      // starts only after the failure is logged.
      ASSERT_TRUE(settled(1));
      clock_.advance(10s);
      ASSERT_TRUE(event_soon("error reading announce response: timeout connecting"));
    }
    ASSERT_TRUE(asleep());
    // Splitting the pause pins it to the millisecond: nothing may be sent 1 ms early. The
    // settled() check shows the monitor is still waiting, so the empty receive is not merely too
    // soon.
    clock_.advance(c.pause - 1ms);
    ASSERT_TRUE(settled(1));
    EXPECT_FALSE(tracker_.receive(0ms));
    clock_.advance(1ms);
    // The next announce (after a connect when the id has aged out).
    auto next = tracker_.receive();
    ASSERT_TRUE(next);
    // After pauses of 2 s or 5 s the id is still good and an announce arrives; after 60 s or more
    // a connect does. Either one proves that the pause ended.
    if (next->action() == 0) tracker_.send(connect_reply(next->tid(), ++connection_id), next->from);
    monitor->stop();
    // Drains what the monitor had already sent, such as the announce that follows the connect
    // reply above, so the next case's serve_connect does not read it as its own.
    while (tracker_.receive(0ms)) {
    }
  }
}

// The announce at 1800 s goes unanswered and times out at 1810 s. The next pause is again the 1800
// s of the earlier reply, not the 60 s used when no announce has succeeded yet.
TEST_F(UdpTrackerTest, a_failure_after_a_success_keeps_the_trackers_interval) {
  auto monitor = start_monitor(url());
  serve_connect(42);
  auto first = expect_announce(42);
  tracker_.send(announce_reply(first.tid(), 1800, {}), first.from);
  ASSERT_TRUE(asleep());
  clock_.advance(1800s);
  serve_connect(43);
  auto unanswered = expect_announce(43);
  ASSERT_TRUE(settled(1));
  clock_.advance(10s);
  ASSERT_TRUE(event_soon("error reading announce response: timeout connecting"));
  ASSERT_TRUE(asleep());
  // 60 s is the pause after a first failure, so silence at this point tells the two rules apart;
  // the remaining 1740 s then complete the tracker's interval.
  clock_.advance(60s);
  ASSERT_TRUE(settled(1));
  EXPECT_FALSE(tracker_.receive(0ms));
  clock_.advance(1800s - 60s);
  EXPECT_TRUE(tracker_.receive());
}

TEST_F(UdpTrackerTest, the_event_follows_the_torrents_state) {
  struct Case {
    AnnounceStats stats;
    std::uint32_t event;
  };
  // A live torrent reports completed only once downloaded reaches total; at 5 of 10 it reports
  // started, as one still initializing does.
  const Case cases[] = {
      {{.uploaded = 0, .downloaded = 10, .total = 10, .state = AnnounceState::Live}, kUdpEventCompleted},
      {{.uploaded = 0, .downloaded = 5, .total = 10, .state = AnnounceState::Live}, kUdpEventStarted},
      {{.uploaded = 0, .downloaded = 0, .total = 10, .state = AnnounceState::Initializing}, kUdpEventStarted},
      {{.uploaded = 0, .downloaded = 5, .total = 10, .state = AnnounceState::Paused}, kUdpEventStopped},
      {{.uploaded = 0, .downloaded = 5, .total = 10, .state = AnnounceState::Error}, kUdpEventNone},
  };
  // Only the first monitor connects. The clock stands still throughout, so id 42 does not age and
  // the later monitors announce with it at once; the unanswered announces do not time out either.
  bool connected = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto monitor = start_monitor(url(), c.stats);
    if (!connected) serve_connect(42);
    connected = true;
    auto announce = expect_announce(42);
    EXPECT_EQ(get_be(announce.bytes, 80, 4), c.event);
    // With a total of 10 the cases expect 0, 5, 10, 5 and 5 bytes left, whatever the state.
    EXPECT_EQ(get_be(announce.bytes, 64, 8), c.stats.total - c.stats.downloaded);
  }
}

}  // namespace
}  // namespace vezadivo::tracker
