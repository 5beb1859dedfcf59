// The session's start-up: settings and their defaults, the order of its steps and their errors, its
// background tasks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "poll.hpp"
#include "upnp_test_gateway.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_upnp/port_mapping.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;

// Records what the session asks of its neighbours; fails a step when told to.
class FakeBackends final : public SessionBackends {
 public:
  struct DhtCall {
    bool persistent = false;
    std::vector<std::string> routers;
    core::CancellationToken token;
  };

  class Node final : public DhtNode {
   public:
    std::size_t node_count() const override { return 7; }
    PeerAddressStream get_peers(core::HashId20, std::optional<std::uint16_t>) override {
      return core::channel<tcp::endpoint>(1).second;
    }
  };

  asio::awaitable<Result<std::shared_ptr<DhtNode>>> dht_start(const asio::any_io_executor&, std::vector<std::string> routers,
                                                             core::CancellationToken token) override {
    record({false, std::move(routers), std::move(token)});
    if (fail_dht) co_return fail("no socket");
    co_return std::make_shared<Node>();
  }
  asio::awaitable<Result<std::shared_ptr<DhtNode>>> dht_start_persistent(const asio::any_io_executor&, DhtPersistenceSettings,
                                                                        std::vector<std::string> routers,
                                                                        core::CancellationToken token) override {
    record({true, std::move(routers), std::move(token)});
    if (fail_dht) co_return fail("no socket");
    co_return std::make_shared<Node>();
  }
  asio::awaitable<Result<std::shared_ptr<UdpTrackerHub>>> udp_tracker_hub(const asio::any_io_executor& executor,
                                                                        core::CancellationToken token) override {
    if (fail_udp) co_return fail(Error("address in use").context("error binding UDP for tracker"));
    co_return co_await SessionBackends::udp_tracker_hub(executor, std::move(token));
  }
  asio::awaitable<Result<void>> run_gateway_port_mapper(std::vector<std::uint16_t> ports, core::Span) override {
    {
      std::lock_guard lock(mutex_);
      mapped_ports_ = ports;
    }
    ++mapper_runs;
    co_await core::CancellationToken().cancelled();  // runs until the session's token stops it
    co_return Result<void>{};
  }

  std::vector<DhtCall> dht_calls() const {
    std::lock_guard lock(mutex_);
    return dht_calls_;
  }
  std::vector<std::uint16_t> mapped_ports() const {
    std::lock_guard lock(mutex_);
    return mapped_ports_;
  }

  bool fail_dht = false;
  bool fail_udp = false;
  std::atomic<int> mapper_runs{0};

 private:
  void record(DhtCall call) {
    std::lock_guard lock(mutex_);
    dht_calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<DhtCall> dht_calls_;
  std::vector<std::uint16_t> mapped_ports_;
};

bool eventually(const std::function<bool()>& condition) { return ::vezadivo::test_support::poll_until(condition, kPatience); }

bool has_event(const core::CapturingSink& sink, core::Level level, std::string_view message) {
  for (const auto& event : sink.events()) {
    if (event.level == level && event.message == message) return true;
  }
  return false;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : folder_(std::filesystem::temp_directory_path() / fmt::format("session-test-{}", ::getpid())) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    core::set_log_sink(sink_, core::Level::Trace);
  }
  ~SessionTest() override {
    core::set_log_sink(nullptr);
    std::filesystem::remove_all(folder_);
  }

  SessionSettings settings() {
    SessionSettings s;
    s.backends = backends_;
    return s;
  }

  Result<std::shared_ptr<TorrentSession>> start(SessionSettings s) {
    auto future = asio::co_spawn(runtime_.executor(),
                                 new_session_boxed(SessionRuntime::of(runtime_), folder_ / "downloads", std::move(s)),
                                 asio::use_future);
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "start-up did not finish";
      return fail("timeout");
    }
    return future.get();
  }

  std::vector<std::string> start_error(SessionSettings s) {
    auto session = start(std::move(s));
    EXPECT_FALSE(session.has_value());
    return session ? std::vector<std::string>{} : session.error().chain();
  }

  core::Runtime runtime_{2, 2};
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  std::shared_ptr<FakeBackends> backends_ = std::make_shared<FakeBackends>();
  std::filesystem::path folder_;
};

TEST_F(SessionTest, default_settings_start_a_persistent_dht_and_nothing_else) {
  auto session = start(settings());
  ASSERT_TRUE(session.has_value()) << session.error().chain_text();
  const TorrentSession& s = **session;
  EXPECT_FALSE(s.listen_port());
  EXPECT_EQ(s.persistence(), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<NoopHaveBitfieldStore>(s.have_bitfield_store()), nullptr);
  EXPECT_FALSE(s.connector()->proxy());
  EXPECT_FALSE(s.disk_write_tx());
  EXPECT_EQ(s.initial_check_semaphore().available_permits(), 3u);
  EXPECT_EQ(s.rate_limits().download.load(), nullptr);
  EXPECT_EQ(s.rate_limits().upload.load(), nullptr);
  EXPECT_FALSE(s.blocklist_contains(asio::ip::make_address("10.0.0.1")));
  EXPECT_EQ(s.registry().size(), 0u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(s.peer_id().bytes.data()), 8), "-Tv8110-");
  ASSERT_NE(s.dht_node(), nullptr);
  EXPECT_EQ(s.dht_node()->node_count(), 7u);

  const auto calls = backends_->dht_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].persistent);
  EXPECT_EQ(calls[0].routers, default_dht_routers());
  // The persistent node gets the session's own token, not a child.
  s.cancellation_token().cancel();
  EXPECT_TRUE(calls[0].token.is_cancelled());
  for (const auto& event : sink_->events()) EXPECT_FALSE(event.message.starts_with("will use")) << event.message;
}

TEST_F(SessionTest, dht_choice_follows_the_flags) {
  {
    auto s = settings();
    s.dht_disabled = true;
    s.dht_persistence_disabled = true;
    auto session = start(std::move(s));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->dht_node(), nullptr);
    EXPECT_TRUE(backends_->dht_calls().empty());
  }
  {
    auto s = settings();
    s.dht_persistence_disabled = true;
    s.dht_routers = {"127.0.0.1:1"};
    auto session = start(std::move(s));
    ASSERT_TRUE(session.has_value());
    const auto calls = backends_->dht_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].persistent);
    EXPECT_EQ(calls[0].routers, std::vector<std::string>{"127.0.0.1:1"});
    // A child token: stopping the node leaves the session alone, stopping the session stops the node.
    calls[0].token.cancel();
    EXPECT_FALSE((*session)->cancellation_token().is_cancelled());
    auto call_token = calls[0].token;
    session->reset();
    EXPECT_TRUE(call_token.is_cancelled());
  }
}

TEST_F(SessionTest, a_failed_step_ends_start_up_with_its_context) {
  struct Case {
    std::string name;
    std::function<void(SessionSettings&, FakeBackends&)> setup;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"empty port range", [](SessionSettings& s, FakeBackends&) { s.listen_ports = PortRange{6881, 6881}; },
       {"error listening on TCP", "no free TCP ports in range 6881..6881"}},
      {"persistent DHT", [](SessionSettings&, FakeBackends& b) { b.fail_dht = true; },
       {"error initializing persistent DHT", "no socket"}},
      {"plain DHT",
       [](SessionSettings& s, FakeBackends& b) {
         b.fail_dht = true;
         s.dht_persistence_disabled = true;
       },
       {"error initializing DHT", "no socket"}},
      {"proxy of another scheme", [](SessionSettings& s, FakeBackends&) { s.proxy_url = "http://127.0.0.1:3128"; },
       {"error parsing proxy url http://127.0.0.1:3128", "proxy URL should have socks5 scheme"}},
      {"UDP tracker socket", [](SessionSettings&, FakeBackends& b) { b.fail_udp = true; },
       {"error creating UDP tracker client", "error binding UDP for tracker", "address in use"}},
      {"write budget of 0", [](SessionSettings& s, FakeBackends&) { s.write_budget_mib = 0; },
       {"invalid session settings", "write_budget_mib must be at least 1"}},
      {"initial check limit of 0", [](SessionSettings& s, FakeBackends&) { s.initial_check_limit = 0; },
       {"invalid session settings", "initial_check_limit must be at least 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backends_ = std::make_shared<FakeBackends>();
    auto s = settings();
    c.setup(s, *backends_);
    EXPECT_EQ(start_error(std::move(s)), c.chain);
  }
}

TEST_F(SessionTest, a_proxy_password_never_reaches_an_error) {
  auto s = settings();
  s.proxy_url = "socks5://user:hunter2@127.0.0.1";  // no port
  const auto chain = start_error(std::move(s));
  ASSERT_FALSE(chain.empty());
  for (const auto& message : chain) EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

TEST_F(SessionTest, a_start_that_fails_after_the_dht_stops_the_node_it_started) {
  backends_->fail_udp = true;
  (void)start_error(settings());
  const auto calls = backends_->dht_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].token.is_cancelled());
}

TEST_F(SessionTest, the_listener_takes_the_first_free_port_of_the_range) {
  // Two consecutive ports: the first taken by someone else, the second free.
  asio::io_context io;
  std::optional<tcp::acceptor> taken;
  std::uint16_t first = 0;
  for (int attempt = 0; attempt < 50 && !taken; ++attempt) {
    tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
    const auto port = probe.local_endpoint().port();
    if (port > 65530) continue;
    boost::system::error_code ec;
    tcp::acceptor next(io);
    next.open(tcp::v4());
    next.bind(tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port + 1)), ec);
    if (ec) continue;
    next.close();
    probe.listen();
    taken.emplace(std::move(probe));
    first = port;
  }
  ASSERT_TRUE(taken);

  auto s = settings();
  s.listen_ports = PortRange{first, static_cast<std::uint16_t>(first + 3)};
  s.upnp_port_forwarding = true;
  auto session = start(std::move(s));
  ASSERT_TRUE(session.has_value()) << session.error().chain_text();
  EXPECT_EQ((*session)->listen_port(), first + 1);
  bool debug_for_first = false;
  for (const auto& event : sink_->events()) {
    if (event.level == core::Level::Debug &&
        event.message.starts_with(fmt::format("error listening on port {}: ", first))) {
      debug_for_first = true;
    }
  }
  EXPECT_TRUE(debug_for_first);
  EXPECT_TRUE(has_event(*sink_, core::Level::Info,
                        fmt::format("Listening on 0.0.0.0:{} for incoming peer connections", first + 1)));
  ASSERT_TRUE(eventually([&] { return backends_->mapper_runs.load() == 1; }));
  EXPECT_EQ(backends_->mapped_ports(), std::vector<std::uint16_t>{static_cast<std::uint16_t>(first + 1)});
}

TEST_F(SessionTest, upnp_maps_the_listen_port_on_a_gateway) {
  upnp_testing::LoopbackUpnpGateway gateway;
  upnp::GatewayPortMapperOptions upnp;
  upnp.search_addresses = {.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                           .destination = gateway.ssdp_endpoint()};
  asio::io_context io;
  const auto first = tcp::acceptor(io, tcp::endpoint(tcp::v4(), 0)).local_endpoint().port();
  auto s = settings();
  s.backends = default_session_backends(std::move(upnp));
  s.dht_disabled = true;
  s.listen_ports = PortRange{first, static_cast<std::uint16_t>(std::min(first + 20, 65535))};
  s.upnp_port_forwarding = true;
  auto session = start(std::move(s));
  ASSERT_TRUE(session.has_value()) << session.error().chain_text();
  const auto port = (*session)->listen_port();
  ASSERT_TRUE(port);

  ASSERT_TRUE(gateway.answer_search());
  constexpr auto kControlPath = upnp_testing::LoopbackUpnpGateway::kControlPath;
  ASSERT_TRUE(eventually([&] { return !gateway.requests_to(kControlPath).empty(); }));
  const auto mapping = gateway.requests_to(kControlPath).front();
  EXPECT_EQ(mapping.body, upnp::add_port_mapping_body(asio::ip::make_address("127.0.0.1"), *port, 60));
  ASSERT_TRUE(sink_->wait_until(
      [](const auto& events) {
        return std::ranges::any_of(events, [](const core::CapturedEvent& e) {
          return e.message == "successfully port forwarded" && !e.spans.empty() && e.spans.back() == "upnp_forward";
        });
      },
      kPatience));

  // The mapper's coroutines stop over several turns of the runtime, which must outlive them.
  session->reset();
  EXPECT_TRUE(sink_->wait_until(
      [](const auto& events) {
        return std::ranges::any_of(events, [](const core::CapturedEvent& e) {
          return e.message == "task cancelled" && !e.spans.empty() && e.spans.back() == "upnp_forward";
        });
      },
      kPatience));
}

TEST_F(SessionTest, upnp_runs_only_with_a_listener) {
  auto s = settings();
  s.upnp_port_forwarding = true;
  auto session = start(std::move(s));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(backends_->mapper_runs.load(), 0);
}

TEST_F(SessionTest, given_settings_are_used_as_given) {
  core::HashId20 id;
  std::fill(id.bytes.begin(), id.bytes.end(), 0x42);
  core::CancellationToken token;
  auto s = settings();
  s.peer_id = id;
  s.cancellation_token = token;
  s.download_limit_bps = 100000;
  s.upload_limit_bps = 50000;
  s.initial_check_limit = 5;
  s.write_budget_mib = 1;
  s.proxy_url = "socks5://user:pw@127.0.0.1:1080";
  s.fastresume = true;  // without persistence: nothing is kept
  auto session = start(std::move(s));
  ASSERT_TRUE(session.has_value()) << session.error().chain_text();
  const TorrentSession& t = **session;
  EXPECT_EQ(t.peer_id(), id);
  ASSERT_NE(t.rate_limits().download.load(), nullptr);
  EXPECT_EQ(t.rate_limits().download.load()->burst(), 100000u);
  EXPECT_EQ(t.rate_limits().upload.load()->burst(), 50000u);
  EXPECT_EQ(t.initial_check_semaphore().available_permits(), 5u);
  EXPECT_TRUE(t.disk_write_tx());
  ASSERT_TRUE(t.connector()->proxy());
  EXPECT_EQ(t.connector()->proxy()->port, 1080);
  EXPECT_NE(std::dynamic_pointer_cast<NoopHaveBitfieldStore>(t.have_bitfield_store()), nullptr);
  session->reset();
  // The token given is the session's: dropping the session cancels it. The speed estimator may hold
  // the session for its tick at this moment, so the last holder can be that task.
  EXPECT_TRUE(eventually([&] { return token.is_cancelled(); }));
}

TEST_F(SessionTest, the_write_budget_sets_the_queue_capacity) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{1, 62}, {16, 1005}, {2, 125}};
  for (const auto& [mib, slots] : cases) {
    SCOPED_TRACE(mib);
    auto capacity = disk_write_queue_capacity(mib);
    ASSERT_TRUE(capacity.has_value());
    EXPECT_EQ(*capacity, slots);
  }
  EXPECT_FALSE(disk_write_queue_capacity(0).has_value());
  EXPECT_FALSE(disk_write_queue_capacity(std::numeric_limits<std::size_t>::max()).has_value());
}

TEST_F(SessionTest, json_persistence_with_fast_resume_serves_as_the_bitfield_store) {
  auto s = settings();
  s.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{folder_ / "store"}};
  s.fastresume = true;
  auto session = start(std::move(s));
  ASSERT_TRUE(session.has_value()) << session.error().chain_text();
  ASSERT_NE((*session)->persistence(), nullptr);
  EXPECT_EQ(std::static_pointer_cast<HaveBitfieldStore>((*session)->persistence()),
            (*session)->have_bitfield_store());
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "store"));
  EXPECT_TRUE(has_event(*sink_, core::Level::Info,
                        fmt::format("will use JSON database: \"{}\" for session persistence",
                                    (folder_ / "store").string())));
}

TEST_F(SessionTest, the_default_store_folder_is_the_session_data_folder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
  auto s = settings();
  s.persistence = PersistenceSetting{};
  auto session = start(std::move(s));
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(session.has_value()) << session.error().chain_text();
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "data" / "com.tovik.session"));
  // Fast resume off: the store keeps no bitfields.
  EXPECT_NE(std::dynamic_pointer_cast<NoopHaveBitfieldStore>((*session)->have_bitfield_store()), nullptr);
}

TEST_F(SessionTest, a_store_that_cannot_open_fails_the_start_up) {
  std::ofstream(folder_ / "not-a-folder") << "x";
  auto s = settings();
  s.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{folder_ / "not-a-folder" / "store"}};
  const auto chain = start_error(std::move(s));
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], "error initializing session persistence store");
  EXPECT_EQ(chain[1], "error initializing JsonSessionPersistenceStore");
}

TEST_F(SessionTest, the_speed_estimator_samples_every_second_and_ends_with_the_session) {
  core::ManualClock clock;
  auto session = start(settings());
  ASSERT_TRUE(session.has_value());
  SessionStats& stats = (*session)->stats();
  // The first sample is taken at once; the task then waits for its next tick (and its spawner's
  // heartbeat for its next beat, as does the UDP tracker socket's reader).
  ASSERT_TRUE(clock.wait_parked(3));
  stats.counters->received_bytes += 3000;
  stats.counters->uploaded_bytes += 1000;
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_parked(3));
  EXPECT_EQ(stats.download_speed.bytes_per_second(), 3000u);
  EXPECT_EQ(stats.upload_speed.bytes_per_second(), 1000u);

  session->reset();
  ASSERT_TRUE(sink_->wait_until([](const std::vector<core::CapturedEvent>& events) {
    for (const auto& event : events) {
      if (!event.spans.empty() && event.spans.front() == "speed_estimator" &&
          (event.message == "task cancelled" || event.message.starts_with("finished with error: session is dead"))) {
        return true;
      }
    }
    return false;
  }));
}

// A store whose record updates fail; everything else is unused here.
class FailingStore final : public PersistenceStore {
 public:
  asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_have_bitfield(TorrentKey) override {
    co_return std::unique_ptr<HaveBitmap>();
  }
  asio::awaitable<Result<void>> clear_have_bitfield(TorrentKey) override { co_return Result<void>{}; }
  asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_initial_check(TorrentKey, BitVec bits) override {
    co_return std::make_unique<InMemoryHaveBitmap>(std::move(bits));
  }
  std::string debug_text() const override { return "failing store"; }
  asio::awaitable<Result<std::size_t>> next_id() override { co_return 0; }
  asio::awaitable<Result<void>> store(std::size_t, std::shared_ptr<TorrentController>) override {
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> delete_torrent(std::size_t) override { co_return Result<void>{}; }
  asio::awaitable<Result<SerializedTorrent>> get(std::size_t) override { co_return fail("no torrent found"); }
  asio::awaitable<Result<void>> update_metadata(std::size_t id, std::shared_ptr<TorrentController>) override {
    updated_ids.push_back(id);
    co_return fail(Error("disk full").context("error writing \"session.json.tmp\""));
  }
  std::unique_ptr<StoredTorrentStream> stream_stored() override { return nullptr; }

  std::vector<std::size_t> updated_ids;
};

TEST_F(SessionTest, a_failed_record_update_is_logged_and_not_returned) {
  auto session = start(settings());
  ASSERT_TRUE(session.has_value());
  auto common = std::make_shared<TorrentCommon>();
  common->id = 4;
  auto torrent = std::make_shared<TorrentController>(common, nullptr, nullptr, std::nullopt, true);

  // Without a store nothing happens.
  auto none = asio::co_spawn(runtime_.executor(), update_persistence_metadata(**session, torrent), asio::use_future);
  ASSERT_EQ(none.wait_for(kPatience), std::future_status::ready);

  auto store = std::make_shared<FailingStore>();
  const TorrentSession with_store(TorrentSession::Parts{
      .runtime = SessionRuntime::of(runtime_),
      .persistence = store,
      .stats = std::make_unique<SessionStats>(core::EngineClock::now()),
      .transfer_limits = make_transfer_limits(0, 0),
  });
  auto done = asio::co_spawn(runtime_.executor(), update_persistence_metadata(with_store, torrent), asio::use_future);
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(store->updated_ids, std::vector<std::size_t>{4});
  bool warned = false;
  for (const auto& event : sink_->events()) {
    if (event.level != core::Level::Warn || event.message != "error updating metadata") continue;
    warned = true;
    ASSERT_EQ(event.fields.size(), 2u);
    EXPECT_EQ(event.fields[0].name, "storage");
    EXPECT_EQ(event.fields[0].value, "failing store");
    EXPECT_EQ(event.fields[1].name, "error");
    EXPECT_EQ(event.fields[1].value, "error writing \"session.json.tmp\": disk full");
  }
  EXPECT_TRUE(warned);
}

class DiskWriterTest : public ::testing::Test {
 protected:
  core::Runtime runtime_{2, 2};
};

TEST_F(DiskWriterTest, runs_jobs_one_at_a_time_in_queue_order_and_ends_when_drained) {
  auto [tx, rx] = core::channel<DiskJob>(8);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 6; ++i) {
    auto sent = tx.try_send([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
    });
    ASSERT_TRUE(sent.has_value());
  }
  { auto closing = std::move(tx); }  // closed with jobs still waiting
  auto done = asio::co_spawn(runtime_.executor(),
                             disk_writer(std::move(rx), BlockingSectionPolicy{true, runtime_.blocking_executor()}),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(overlapped);
}

TEST_F(DiskWriterTest, jobs_still_queued_when_the_token_fires_are_dropped_unrun) {
  auto [tx, rx] = core::channel<DiskJob>(8);
  core::CancellationToken token;
  std::promise<void> first_started;
  std::promise<void> release_first;
  auto release = release_first.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(tx.try_send([&] {
                  first_started.set_value();
                  release.wait();
                  ++ran;
                }).has_value());
  ASSERT_TRUE(tx.try_send([&] { ++ran; }).has_value());
  auto started = first_started.get_future();
  const auto task = core::spawn_traced_task(runtime_.executor(), core::Span(), token,
                                            disk_writer(std::move(rx), BlockingSectionPolicy{true, runtime_.blocking_executor()}));
  ASSERT_EQ(started.wait_for(kPatience), std::future_status::ready);
  token.cancel();
  release_first.set_value();
  auto ended = asio::co_spawn(runtime_.executor(), task.wait(), asio::use_future);
  ASSERT_EQ(ended.wait_for(kPatience), std::future_status::ready);
  // The running job finished; the one behind it never ran.
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace vezadivo
