// The tracker peer stream and the HTTP monitor against a scripted tracker on loopback, on the manual
// clock: what each announce carries, how long the monitor waits after each outcome, back-pressure,
// and what dropping the stream stops.
#include "vezadivo_tracker/tracker_comms.hpp"
#include "vezadivo_tracker/tracker_comms_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_test_server.hpp"
#include "monitor_test_support.hpp"
#include "poll.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/percent_encoding.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo::tracker {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using core::http_testing::LoopbackHttp;
using test_support::poll_until;
using namespace monitor_testing;

// Copies id.bytes.size() bytes whatever the length of the argument, so a caller must pass at least
// 20.
core::HashId20 id_of(std::string_view bytes) {
  core::HashId20 id;
  std::memcpy(id.bytes.data(), bytes.data(), id.bytes.size());
  return id;
}

// The explicit length is needed because the first byte is zero, which would otherwise end the
// string at once. The literal is split after \xff because the letters a to f that follow would be
// read as more hex digits. Five bytes plus fifteen letters make the 20.
const core::HashId20 kInfoHash = id_of(std::string_view("\x00\x01 ~\xff" "abcdefghijklmno", 20));
const core::HashId20 kPeerId = id_of("-Tv5310-abcdefghijkl");

std::string compact_reply(std::uint64_t interval, const std::vector<std::uint16_t>& ports) {
  std::string peers;
  for (const std::uint16_t port : ports) {
    // The length 4 keeps the zero bytes inside the address.
    peers += std::string("\x0a\x00\x00\x01", 4);
    peers += static_cast<char>(port >> 8);
    peers += static_cast<char>(port & 0xff);
  }
  return fmt::format("d8:completei1e10:incompletei2e8:intervali{}e5:peers{}:{}e", interval, peers.size(), peers);
}

// key=value pairs of a query in the order sent.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view query) {
  // Nothing is decoded, so tests see the escapes as they were sent. "passkey=s3cret&x" gives
  // {passkey, s3cret} and {x, ""}: a key without '=' gets an empty value.
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return out;
}

std::vector<std::string> keys_of(std::string_view query) {
  std::vector<std::string> keys;
  for (auto& [k, v] : pairs_of(query)) keys.push_back(k);
  return keys;
}

// Returns the first match. The marker for a missing key differs from the empty string, which a key
// that was sent without a value returns.
std::string value_of(std::string_view query, std::string_view key) {
  for (auto& [k, v] : pairs_of(query)) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Fixture that puts a scripted server, a captured log and a hand-driven clock around the monitors.
// Waits between announces pass only when a test advances the clock, while network traffic runs in
// real time on the runtime's threads; tests therefore synchronise through wait_parked and
// poll_until before they count anything.
class TrackerStreamTest : public ::testing::Test {
 protected:
  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  LoopbackHttp http_;
  std::shared_ptr<core::HttpClient> client_ = core::make_http_client().value();
  // Declared last, so it is destroyed first, while the clock, the server and the sink still exist.
  core::Runtime runtime_{2, 2};

  void SetUp() override { core::set_log_sink(sink_, core::Level::Trace); }
  void TearDown() override {
    // A stream's loop holds the client until it has ended; the runtime must not go before that.
    const std::weak_ptr<core::HttpClient> client = client_;
    // The fixture's own reference has to go first, or the client could never expire. Streams and
    // monitors local to the test body are already destroyed here, so what remains are references
    // held by loops still unwinding.
    client_.reset();
    EXPECT_TRUE(poll_until([&] { return client.expired(); }));
    core::set_log_sink(nullptr);
  }

  // Covers the whole test so far, in the order the server recorded the requests. Tests with
  // several cases take the size beforehand and compare against it.
  std::vector<std::string> queries_to(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : http_.server().requests()) {
      if (r.path == path) out.push_back(r.query);
    }
    return out;
  }

  // Each comparison adds 0 or 1. The sink is not emptied between cases, so the count is cumulative
  // as well.
  std::size_t events_with(core::Level level, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.level == level && std::string_view(e.message).starts_with(prefix);
    return n;
  }

  std::unique_ptr<MonitorRun> start_monitor(std::string url, std::optional<core::Duration> forced = std::nullopt,
                                            AnnounceStats stats = {}, std::optional<std::uint16_t> port = std::nullopt,
                                            core::Duration timeout = kTrackerRequestTimeout) {
    // Both lambdas capture by reference, which works because run_monitor calls them before it
    // returns. The context they build then lives in the MonitorRun, whose destructor waits for the
    // monitor that uses it.
    return run_monitor(
        runtime_.executor(),
        [&](core::Sender<tcp::endpoint> addresses) {
          return TrackerStreamContext{
              .forced_interval = forced,
              .stats = std::make_unique<FixedStats>(stats),
              .addresses = std::move(addresses),
              .http_client = client_,
              .listen_port = port,
              .info_hash = kInfoHash,
              .peer_id = kPeerId,
              .request_timeout = timeout,
          };
        },
        [&](const TrackerStreamContext& context) { return monitor_http_tracker(context, url); });
  }
};

TEST_F(TrackerStreamTest, each_outcome_of_an_announce_sets_the_wait_before_the_next) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<core::Duration> forced;
    core::Duration wait;
    const char* error;  // the logged failure, if any
  };
  // A forced interval replaces the tracker's own after a success, 5 s instead of 1800 s, but does
  // not shorten the 60 s wait after a failure. A reply that cannot be parsed and a refusal sent
  // with status 200 count as failures too.
  const Case cases[] = {
      {"interval 1800", 200, compact_reply(1800, {}), std::nullopt, 1800s, nullptr},
      {"forced interval", 200, compact_reply(1800, {}), 5s, 5s, nullptr},
      {"interval 0 is raised", 200, compact_reply(0, {}), std::nullopt, 60s, nullptr},
      {"503", 503, "busy", std::nullopt, 60s, "tracker responded with 503"},
      {"503, forced interval", 503, "busy", 5s, 60s, "tracker responded with 503"},
      {"no complete", 200, "d10:incompletei2e8:intervali1800e5:peers0:e", std::nullopt, 60s,
       "missing field `complete`"},
      {"failure reply", 200, "d14:failure reason9:not todaye", std::nullopt, 60s, "tracker returned failure. Failure reason: not today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_.server().put_reply("/announce", c.status, c.body);
    const std::size_t before = queries_to("/announce").size();
    const std::size_t errors_before = c.error ? events_with(core::Level::Debug, "error calling the tracker") : 0;
    auto monitor = start_monitor(http_.server().url("/announce"), c.forced);
    // One parked timer means that the announce is over and the monitor has begun its wait, so the
    // request and any error are already recorded.
    ASSERT_TRUE(clock_.wait_parked(1));
    ASSERT_EQ(queries_to("/announce").size(), before + 1);
    if (c.error) {
      ASSERT_EQ(events_with(core::Level::Debug, "error calling the tracker"), errors_before + 1);
      bool found = false;
      for (const auto& e : sink_->events()) found |= e.message.ends_with(c.error);
      EXPECT_TRUE(found);
    }
    // Brackets the wait to the millisecond: for 1800 s the clock moves 1799.999 s and no second
    // request may appear, then the last millisecond must bring it.
    clock_.advance(c.wait - 1ms);
    ASSERT_TRUE(clock_.wait_parked(1));
    EXPECT_EQ(queries_to("/announce").size(), before + 1);
    clock_.advance(1ms);
    ASSERT_TRUE(poll_until([&] { return queries_to("/announce").size() == before + 2; }));
    const auto second = queries_to("/announce").back();
    // "started" until the first success.
    EXPECT_EQ(value_of(second, "event"), c.error ? "started" : "<absent>");
    // Stops and waits before the next case; a monitor left over would add its own parked timer and
    // requests to that case's counts.
    monitor->stop();
  }
}

TEST_F(TrackerStreamTest, an_announce_carries_the_query_after_the_trackers_own) {
  http_.server().put_file("/announce", compact_reply(1800, {6881}));
  struct Case {
    AnnounceStats stats;
    std::optional<std::uint16_t> port;
    const char* left;
  };
  // left is total minus downloaded, so the first case expects 1000 - 200 = 800.
  const Case cases[] = {
      {{.uploaded = 7, .downloaded = 200, .total = 1000, .state = AnnounceState::Live}, 6881, "800"},
      // More downloaded than the torrent holds (pieces fetched twice): nothing left, never a wrap.
      {{.uploaded = 0, .downloaded = 1200, .total = 1000, .state = AnnounceState::Live}, std::nullopt, "0"},
      // A torrent the session cannot find.
      {{}, std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    const std::size_t before = queries_to("/announce").size();
    // The tracker's URL has a query of its own, including a bare key without '=', and both parts
    // must come through ahead of the announce's parameters.
    auto monitor = start_monitor(http_.server().url("/announce?passkey=s3cret&x"), std::nullopt, c.stats, c.port);
    ASSERT_TRUE(clock_.wait_parked(1));
    ASSERT_EQ(queries_to("/announce").size(), before + 1);
    const std::string query = queries_to("/announce").back();
    // Comparing the whole list pins the order and also rules out extra or repeated keys.
    EXPECT_EQ(keys_of(query), (std::vector<std::string>{"passkey", "x", "info_hash", "peer_id", "event", "port", "uploaded",
                                                          "downloaded", "left", "compact", "no_peer_id"}));
    EXPECT_EQ(value_of(query, "passkey"), "s3cret");
    // The bytes 00, 01, 20 and FF are escaped, while '~' and the letters are unreserved and stay
    // as they are.
    EXPECT_EQ(value_of(query, "info_hash"), "%00%01%20~%FFabcdefghijklmno");
    EXPECT_EQ(value_of(query, "peer_id"), core::percent_encode_bytes(kPeerId.bytes));
    EXPECT_EQ(value_of(query, "event"), "started");
    EXPECT_EQ(value_of(query, "port"), c.port ? fmt::format("{}", *c.port) : "0");
    EXPECT_EQ(value_of(query, "uploaded"), fmt::format("{}", c.stats.uploaded));
    EXPECT_EQ(value_of(query, "downloaded"), fmt::format("{}", c.stats.downloaded));
    EXPECT_EQ(value_of(query, "left"), c.left);
    EXPECT_EQ(value_of(query, "compact"), "1");
    EXPECT_EQ(value_of(query, "no_peer_id"), "0");
    // try_receive does not wait. The address is there because the monitor hands over its peers
    // before it parks on the clock, which wait_parked above has confirmed.
    EXPECT_EQ(monitor->addresses.try_receive(), tcp::endpoint(asio::ip::make_address("10.0.0.1"), 6881));
    monitor->stop();
  }
  // The per-user key never reaches the log.
  for (const auto& e : sink_->events()) {
    // The sink was installed at Trace level, so detailed messages are searched too, along with the
    // structured fields beside the text.
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << f.value;
  }
}

TEST_F(TrackerStreamTest, a_tracker_that_never_answers_times_out_and_is_retried_a_minute_later) {
  // The 200 ms timeout runs in real time: the manual clock is not moved until the request has
  // failed and the monitor is parked for its retry.
  auto monitor = start_monitor(http_.server().url("/never"), std::nullopt, {}, std::nullopt, 200ms);
  ASSERT_TRUE(clock_.wait_parked(1));
  EXPECT_EQ(http_.server().requests_to("/never"), 1u);
  EXPECT_EQ(events_with(core::Level::Debug, "error calling the tracker"), 1u);
  clock_.advance(60s);
  ASSERT_TRUE(poll_until([&] { return http_.server().requests_to("/never") == 2; }));
}

TEST_F(TrackerStreamTest, a_torrent_without_a_tracker_the_client_speaks_gets_no_stream) {
  // Three schemes that are not supported and one string that is no URL: each is logged and
  // dropped, which leaves an empty list and therefore no stream.
  auto stream = open_tracker_peer_stream(kInfoHash, kPeerId, {"wss://a.example/announce", "ws://b.example/", "dht://x", "not a url"},
                                         std::make_unique<FixedStats>(AnnounceStats{}), std::nullopt, std::nullopt,
                                         client_, nullptr, {runtime_.executor(), {}});
  EXPECT_FALSE(stream);
  EXPECT_EQ(events_with(core::Level::Debug, "unsuppoted tracker URL: "), 4u);
  EXPECT_EQ(events_with(core::Level::Debug, "trackers list is empty"), 1u);
}

TEST_F(TrackerStreamTest, a_stream_announces_only_once_read_and_holds_at_most_sixteen_addresses) {
  // 40 addresses are more than twice the 16 a stream holds, so the monitor has to stop and wait
  // for the reader in the middle of a reply.
  std::vector<std::uint16_t> ports;
  for (std::uint16_t p = 1; p <= 40; ++p) ports.push_back(p);
  http_.server().put_file("/announce", compact_reply(1800, ports));
  auto open = [&] {
    // The unsupported second URL is dropped without costing the stream its usable tracker.
    return open_tracker_peer_stream(kInfoHash, kPeerId, {http_.server().url("/announce"), "wss://a.example/"},
                                    std::make_unique<FixedStats>(AnnounceStats{}), std::nullopt, std::nullopt,
                                    client_, nullptr, {runtime_.executor(), {}});
  };
  // Stays open and unread to the end of the test, so the request counts below would show it if
  // opening alone caused an announce.
  auto unread = open();
  ASSERT_TRUE(unread);
  { auto dropped_unread = open(); }
  auto stream = open();
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->try_receive());  // the first receive starts the monitors
  ASSERT_TRUE(poll_until([&] { return stream->len() == 16; }));
  // No timer is parked: the monitor is held up delivering the seventeenth address and has not
  // begun its interval.
  ASSERT_TRUE(clock_.wait_parked(0));
  // Only the stream that was read has called the tracker.
  EXPECT_EQ(http_.server().requests_to("/announce"), 1u);
  std::vector<std::uint16_t> got;
  while (got.size() < 40) {
    // Each receive makes room for one more address. The real-time limit on the future turns a
    // stalled monitor into a failure instead of a hang.
    auto next = asio::co_spawn(runtime_.executor(), stream->async_receive(), asio::use_future);
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    auto addr = next.get();
    ASSERT_TRUE(addr);
    got.push_back(addr->port());
  }
  // Equality with the sent list shows that nothing was lost, repeated or reordered while the
  // channel was full.
  EXPECT_EQ(got, ports);
  // Then the monitor waits out the tracker's interval; nobody else has announced.
  ASSERT_TRUE(clock_.wait_parked(1));
  EXPECT_EQ(http_.server().requests_to("/announce"), 1u);
}

TEST_F(TrackerStreamTest, dropping_a_stream_abandons_the_request_in_flight) {
  auto stream = open_tracker_peer_stream(kInfoHash, kPeerId, {http_.server().url("/never")},
                                         std::make_unique<FixedStats>(AnnounceStats{}), std::nullopt, std::nullopt,
                                         client_, nullptr, {runtime_.executor(), {}});
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->try_receive());
  // The request must have reached the server before the stream goes, or there would be nothing in
  // flight to abandon.
  ASSERT_TRUE(poll_until([&] { return http_.server().requests_to("/never") == 1; }));
  stream.reset();
  // The server counts a connection closed from the client's side, which shows that the request
  // itself was dropped and not merely its result ignored.
  ASSERT_TRUE(poll_until([&] { return http_.server().hung_up() == 1; }));
}

TEST_F(TrackerStreamTest, a_stream_whose_monitors_have_all_ended_ends) {
  // The udp scheme is enough for a stream to be opened, but its single monitor ends with an error
  // as soon as it runs.
  auto stream = open_tracker_peer_stream(kInfoHash, kPeerId, {"udp://127.0.0.1"},
                                         std::make_unique<FixedStats>(AnnounceStats{}), std::nullopt, std::nullopt,
                                         client_, nullptr, {runtime_.executor(), {}});
  ASSERT_TRUE(stream);
  // The second receive checks that the end is lasting: it must also finish with no address, not
  // wait for one that cannot come.
  for (int i = 0; i < 2; ++i) {
    auto next = asio::co_spawn(runtime_.executor(), stream->async_receive(), asio::use_future);
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(next.get());
  }
  // Exactly one error for two receives, so the second did not start the monitor again.
  EXPECT_EQ(events_with(core::Level::Debug, "error: "), 1u);
}

}  // namespace
}  // namespace vezadivo::tracker
