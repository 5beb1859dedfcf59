// The persistent node: where its state file lives, starting from it (or afresh when it is missing or
// unreadable), the periodic dump on the manual clock, and the fall-back from a port now taken.
#include "vezadivo_dht/dht.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "poll.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/quoted.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_dht/persistence.hpp"

namespace vezadivo::dht {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using namespace std::chrono_literals;
using test_support::poll_until;

// Starts real nodes on a threaded runtime while a manual clock holds their timers, so the tests
// keep in step with them by polling the captured log for exact messages. The fixture gives each
// test a folder of its own, counts the nodes it starts and, at the end, cancels their token and
// waits until their tasks have logged their end. State files are written with the serializer and
// read back with the loader, so no test depends on the text of a valid document. The last test
// needs neither fixture nor runtime and calls the dump directly.
constexpr std::string_view kPtTarget = "vezadivo_dht::persistence";

core::HashId20 pt_id(std::uint8_t byte) {
  core::HashId20 id;
  id.bytes.fill(byte);
  return id;
}

SocketAddr pt_loopback(std::uint16_t port) { return SocketAddr(asio::ip::make_address("127.0.0.1"), port); }

// A file that cannot be opened reads as an empty string, just like an empty one, so tests that
// care about presence ask fs::exists as well.
std::string pt_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary and closes at the end of the statement, so the whole text is on file
// before a node is started from it. An earlier file at the path is replaced.
void pt_write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A state file of a node with the id 0x11.., three known nodes and one handed-out token.
std::string pt_document(const SocketAddr& addr, bool with_peer_store) {
  RoutingTable table = routing_table_new(pt_id(0x11), 512);
  // Gives the ids 0x81.., 0x82.. and 0x83.. at ports 7001 to 7003. The outcomes are dropped here;
  // the tests that load the document expect a node count of 3.
  for (std::uint8_t i = 1; i <= 3; ++i) (void)routing_table_insert(table, pt_id(0x80 + i), pt_loopback(7000 + i));
  PeerStoreSnapshot peers;
  peers.self_id = pt_id(0x11);
  peers.tokens.push_back(StoredToken{.token = {}, .node_id = pt_id(0x22), .addr = pt_loopback(7100)});
  // A null peer store yields a document without one, the second case of the restart test.
  return dht_serialize(addr, table, with_peer_store ? &peers : nullptr, core::EngineClock::now());
}

// A loopback port free at the moment of asking.
std::uint16_t pt_free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The temporary socket closes once its port has been read, which
  // leaves the port for the node to bind.
  return udp::socket(io, pt_loopback(0)).local_endpoint().port();
}

// Members are destroyed in reverse order, so the runtime goes before the log sink and the clock
// that its tasks use.
class DhtPersistentTest : public ::testing::Test {
 protected:
  // Installed before any timer exists.
  core::ManualClock clock_;
  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 2};
  core::CancellationToken token_;
  fs::path dir_;
  // Nodes started successfully in this test. Each logs "task cancelled" twice when it ends, so
  // three nodes make the teardown wait for six.
  std::size_t started_ = 0;

  void SetUp() override {
    std::string pattern = "/tmp/dht-persistent-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the string then holds
    // the folder's real name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    core::set_log_sink(sink_, core::Level::Trace);
  }
  void TearDown() override {
    token_.cancel();
    // The main loop and the dump task of every node unwind before the runtime goes.
    EXPECT_TRUE(poll_until([&] { return count("task cancelled") >= 2 * started_; }));
    // Only after the wait, which counts messages in this very sink.
    core::set_log_sink(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Blocks the test's thread until the start has succeeded or failed on the runtime's threads.
  // Without settings the node chooses the place of its state file itself.
  Result<DhtHandle> start(std::optional<DhtPersistenceSettings> settings) {
    // No routers: the bootstrap fails and waits for its retry, and nothing leaves the machine.
    auto node = asio::co_spawn(runtime_.executor(),
                               dht_start_persistent(runtime_.executor(), std::move(settings), token_,
                                                    std::vector<std::string>{}),
                               asio::use_future)
                    .get();
    // Adds 1 for a node and 0 for an error, so a failed start does not raise the number of endings
    // the teardown waits for.
    started_ += node.has_value();
    return node;
  }
  Result<DhtHandle> start_at(const fs::path& state_file) {
    // No interval is given, so the default applies, which the log shows as "sleeping for 3s".
    return start(DhtPersistenceSettings{.state_file = state_file, .dump_interval = std::nullopt});
  }

  // Compares whole messages, so "dumped DHT" does not count "dumped DHT to ...". The log covers
  // the whole test, hence tests that start several nodes compare with a count taken before.
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) n += e.message == message;
    return n;
  }
  std::vector<core::CapturedEvent> ours(core::Level level) const {
    std::vector<core::CapturedEvent> out;
    for (auto& e : sink_->events()) {
      if (e.target == kPtTarget && e.level == level) out.push_back(std::move(e));
    }
    return out;
  }

  // Once the dump task sleeps (the node's own timers parked beside it), one interval passes.
  void pass_interval(core::Duration interval = 3s) {
    ASSERT_TRUE(poll_until([&] { return count("sleeping for 3s") >= 1; }));
    // The message alone does not prove that the sleep is parked. If the clock moved first, the
    // sleep would be measured from the later time and the dump would not come. The number fits a
    // node with an empty table, so this is for fresh starts.
    ASSERT_TRUE(clock_.wait_parked(kParkedWithDumpTask));
    clock_.advance(interval);
  }
  // An empty node's timers: its bootstrap retry, pinger and refresher, one heartbeat for each of its
  // two tasks, and the dump task's sleep.
  static constexpr std::size_t kParkedWithDumpTask = 6;
};

TEST_F(DhtPersistentTest, a_fresh_start_keeps_its_state_in_the_cache_folder_and_dumps_it_one_interval_later) {
  const char* old = std::getenv("XDG_CACHE_HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ASSERT_EQ(::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1), 0);
  auto node = start(std::nullopt);
  // The variable belongs to the whole process, so it is put back before the first assertion that
  // could leave the test. One that was not set is removed, not set to an empty text.
  if (saved) {
    ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  ASSERT_TRUE(node) << node.error().chain_text();

  const fs::path state_file = dir_ / "cache" / "com.tovik.dht" / "dht.json";
  const auto infos = ours(core::Level::Info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].message, "will store DHT routing table periodically");
  ASSERT_EQ(infos[0].fields.size(), 1u);
  EXPECT_EQ(infos[0].fields[0].value, core::quoted(state_file.native()));
  EXPECT_TRUE(ours(core::Level::Warn).empty());
  // The start makes the folder; the file itself appears only with the first dump.
  EXPECT_TRUE(fs::is_directory(state_file.parent_path()));
  EXPECT_FALSE(fs::exists(state_file));

  pass_interval();
  ASSERT_TRUE(poll_until([&] { return count("dumped DHT") == 1; }));
  auto stored = dht_load_state(pt_read_file(state_file), clock_.now());
  ASSERT_TRUE(stored) << stored.error().chain_text();
  EXPECT_EQ(stored->table.id, (*node)->id);
  EXPECT_EQ(stored->addr, (*node)->listen_addr);
  ASSERT_NE(stored->peer_store, nullptr);
}

TEST_F(DhtPersistentTest, a_restart_comes_back_with_the_stored_id_port_table_and_peer_store) {
  for (const bool with_peer_store : {true, false}) {
    SCOPED_TRACE(with_peer_store);
    token_.cancel();
    // In the first round nothing has started and this holds at once. In the second it waits for
    // two endings, so the first node is gone before its state file is rewritten.
    ASSERT_TRUE(poll_until([&] { return count("task cancelled") >= 2 * started_; }));
    token_ = core::CancellationToken();

    const fs::path state_file = dir_ / "dht.json";
    const std::uint16_t port = pt_free_port();
    pt_write_file(state_file, pt_document(pt_loopback(port), with_peer_store));
    // The second round finds one such message already there and expects two.
    const std::size_t loaded_before = count("loaded DHT routing table from");
    auto node = start_at(state_file);
    ASSERT_TRUE(node) << node.error().chain_text();

    EXPECT_EQ(count("loaded DHT routing table from"), loaded_before + 1);
    EXPECT_EQ((*node)->id, pt_id(0x11));
    EXPECT_EQ((*node)->listen_addr, pt_loopback(port));
    EXPECT_EQ(dht_counters(**node).node_count, 3u);
    ASSERT_NE((*node)->peer_store, nullptr);
    EXPECT_EQ((*node)->peer_store->self_id, pt_id(0x11));
    // The node is already running on other threads, so its tokens are read under their lock.
    // Without a stored peer store the node has an empty one under the same id.
    std::shared_lock lock((*node)->peer_store->tokens_lock);
    EXPECT_EQ((*node)->peer_store->tokens.size(), with_peer_store ? 1u : 0u);
  }
}

TEST_F(DhtPersistentTest, an_unreadable_file_is_warned_of_and_the_node_starts_afresh) {
  const std::string whole = pt_document(pt_loopback(pt_free_port()), true);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"empty", ""}, {"cut short", whole.substr(0, whole.size() / 2)}, {"malformed", "{\"addr\": ]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The nodes of earlier cases are still running, so each case has a state file of its own.
    const fs::path state_file = dir_ / c.name / "dht.json";
    fs::create_directories(state_file.parent_path());
    pt_write_file(state_file, c.text);
    const std::size_t warnings = ours(core::Level::Warn).size();
    auto node = start_at(state_file);
    ASSERT_TRUE(node) << node.error().chain_text();

    const auto warned = ours(core::Level::Warn);
    ASSERT_EQ(warned.size(), warnings + 1);
    EXPECT_TRUE(warned.back().message.starts_with("cannot deserialize routing table: ")) << warned.back().message;
    ASSERT_EQ(warned.back().fields.size(), 1u);
    EXPECT_EQ(warned.back().fields[0].value, core::quoted(state_file.native()));
    // The cut-short file begins as a document of node 0x11, yet nothing of it may be taken over:
    // the id is new and the table empty.
    EXPECT_NE((*node)->id, pt_id(0x11));
    EXPECT_EQ(dht_counters(**node).node_count, 0u);
    // Untouched until the first dump replaces it.
    EXPECT_EQ(pt_read_file(state_file), c.text);
  }
  EXPECT_EQ(count("loaded DHT routing table from"), 0u);
}

TEST_F(DhtPersistentTest, missing_folders_are_made_and_the_dump_goes_through_a_temporary_named_by_the_process) {
  const fs::path state_file = dir_ / "a" / "b" / "state.json";
  auto node = start_at(state_file);
  ASSERT_TRUE(node) << node.error().chain_text();
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));

  pass_interval();
  ASSERT_TRUE(poll_until([&] { return count("dumped DHT") == 1; }));
  // The temporary lies beside the state file, but its name starts with "dht.json" even though the
  // state file here is state.json. Process 42 would write dht.json.tmp.42.
  const fs::path temporary = dir_ / "a" / "b" / ("dht.json.tmp." + std::to_string(::getpid()));
  EXPECT_EQ(count("dumped DHT to " + core::quoted(temporary.native())), 1u);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(dht_load_state(pt_read_file(state_file), clock_.now()));
}

TEST_F(DhtPersistentTest, a_stored_port_now_taken_falls_back_to_any_port_keeping_id_and_table) {
  asio::io_context io;
  // Holds the port until the test ends, so the node cannot bind the stored address.
  udp::socket holder(io, pt_loopback(0));
  const SocketAddr taken = holder.local_endpoint();
  const fs::path state_file = dir_ / "dht.json";
  pt_write_file(state_file, pt_document(taken, false));

  auto node = start_at(state_file);
  ASSERT_TRUE(node) << node.error().chain_text();
  EXPECT_EQ((*node)->id, pt_id(0x11));
  // Only the port is given up; the stored address is kept.
  EXPECT_EQ((*node)->listen_addr.address(), taken.address());
  EXPECT_NE((*node)->listen_addr.port(), taken.port());
  EXPECT_EQ(dht_counters(**node).node_count, 3u);
  const auto warned = ours(core::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("error binding socket"), std::string::npos) << warned[0].message;
}

TEST_F(DhtPersistentTest, a_failed_dump_is_logged_and_the_task_goes_on) {
  const fs::path state_file = dir_ / "gone" / "dht.json";
  auto node = start_at(state_file);
  ASSERT_TRUE(node) << node.error().chain_text();
  // The folder was made at the start and the dump does not make it again, so opening the temporary
  // fails.
  fs::remove_all(dir_ / "gone");

  pass_interval();
  ASSERT_TRUE(poll_until([&] { return !ours(core::Level::Error).empty(); }));
  const auto errors = ours(core::Level::Error);
  const fs::path temporary = dir_ / "gone" / ("dht.json.tmp." + std::to_string(::getpid()));
  EXPECT_TRUE(errors[0].message.starts_with("error dumping DHT: error opening " + core::quoted(temporary.native()) +
                                            ": No such file or directory"))
      << errors[0].message;
  // The task goes on to its next sleep.
  EXPECT_TRUE(poll_until([&] { return count("sleeping for 3s") == 2; }));
}

TEST_F(DhtPersistentTest, cancelling_the_token_ends_the_task_without_a_dump) {
  const fs::path state_file = dir_ / "dht.json";
  auto node = start_at(state_file);
  ASSERT_TRUE(node) << node.error().chain_text();
  // Makes sure that the cancellation meets the dump task in its sleep, not before it.
  ASSERT_TRUE(poll_until([&] { return count("sleeping for 3s") == 1; }));

  token_.cancel();
  ASSERT_TRUE(poll_until([&] { return count("task cancelled") == 2; }));
  // Well past the 3 s interval, and moved only after both tasks have ended, so a dump still
  // pending would show.
  clock_.advance(10s);
  EXPECT_FALSE(fs::exists(state_file));
  EXPECT_EQ(count("dumped DHT"), 0u);
}

TEST(DhtDumpToFile, a_failed_rename_keeps_the_temporary_and_names_both_paths) {
  std::string pattern = "/tmp/dht-dump-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // A folder with something in it cannot be replaced by a file.
  const fs::path state_file = dir / "dht.json";
  fs::create_directories(state_file / "inside");
  // The caller names the temporary, so this test needs no process id.
  const fs::path temporary = dir / "dht.json.tmp.1";

  auto [node, outgoing] = dht_state_new(pt_id(0x11), pt_loopback(6881), routing_table_new(pt_id(0x11)),
                                        peer_store_new(pt_id(0x11)), nullptr, core::CancellationToken());
  auto dumped = dht_dump_to_file(*node, state_file, temporary);
  ASSERT_FALSE(dumped);
  // Compares the outermost message alone, without the system's reason that chain_text would add.
  EXPECT_EQ(dumped.error().message(), "error renaming " + core::quoted(temporary.native()) + " to " +
                                          core::quoted(state_file.native()));
  // The temporary is a complete document, so the state can still be read after the rename failed.
  auto written = dht_load_state(pt_read_file(temporary), core::EngineClock::now());
  ASSERT_TRUE(written) << written.error().chain_text();
  EXPECT_EQ(written->addr, pt_loopback(6881));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vezadivo::dht
