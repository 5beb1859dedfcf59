// A session finds its only seeder through the DHT: three python3-libtorrent DHT nodes on loopback,
// one of them seeding; the session is given only a magnet link (no trackers, no peers) and one of
// those nodes as its router. Its node's state file brings the same node back after a restart.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "lt_process.hpp"
#include "poll.hpp"
#include "session_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_dht/persistence.hpp"

namespace vezadivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;



// The node id in the state file, once the file reads.
std::optional<core::HashId20> stored_node_id(const fs::path& file) {
  auto state = dht::dht_deserialize(lt_test::read_file(file), core::EngineClock::now());
  if (!state) return std::nullopt;
  return state->table.id;
}

class SessionDhtInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
    dir_ = fs::temp_directory_path() / fmt::format("dht-session-interop-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "seed");
    ASSERT_TRUE(nodes_.start({lt_test::kPython, lt_test::script_path("lt_dht_nodes.py").string(), "90",
                              (dir_ / "seed").string()}));
    for (int i = 0; i < 1000 && (routers_.empty() || info_hash_.empty()); ++i) {
      const auto line = nodes_.read_line(30s);
      ASSERT_TRUE(line) << "the libtorrent nodes did not come up";
      if (auto ready = lt_test::words_after(*line, "ready "); !ready.empty()) routers_ = ready;
      if (auto seeding = lt_test::words_after(*line, "seeding "); !seeding.empty()) info_hash_ = seeding[0];
    }
    ASSERT_EQ(routers_.size(), 3u);
  }
  void TearDown() override {
    session_.reset();
    nodes_.stop();
    fs::remove_all(dir_);
  }

  Result<std::shared_ptr<TorrentSession>> start_session() {
    SessionSettings settings;
    settings.dht_routers = {routers_[0]};
    settings.dht_state = DhtPersistenceSettings{dir_ / "dht" / "dht.json", 1s};
    return session_test::run_to_end(runtime_,
                                    new_session_boxed(SessionRuntime::of(runtime_), dir_ / "downloads", std::move(settings)));
  }

  core::Runtime runtime_{2, 2};
  lt_test::ChildProcess nodes_;
  std::vector<std::string> routers_;
  std::string info_hash_;
  fs::path dir_;
  std::shared_ptr<TorrentSession> session_;
};

TEST_F(SessionDhtInterop, a_magnet_link_downloads_from_a_seeder_found_only_through_the_dht) {
  auto session = start_session();
  ASSERT_TRUE(session) << session.error().chain_text();
  session_ = *session;

  // Adding a magnet link waits for its metadata, which comes only once a lookup has found the seeder:
  // on a loaded machine that is the slow part of the test.
  auto added = session_test::run_to_end(
      runtime_, add_torrent(session_, TorrentSource::link("magnet:?xt=urn:btih:" + info_hash_), std::nullopt), 60s);
  ASSERT_TRUE(added) << added.error().chain_text();
  const auto* created = std::get_if<AddOutcome::Created>(&added->value);
  ASSERT_TRUE(created);
  const auto torrent = created->torrent;
  const bool finished = test_support::poll_until([&] { return torrent_status(*torrent).finished; }, 60s);
  const auto status = torrent_status(*torrent);
  ASSERT_TRUE(finished) << status.progress_bytes << " of " << status.total_bytes << " bytes";
  for (const char* name : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lt_test::read_file(dir_ / "downloads" / "payload" / name), lt_test::read_file(dir_ / "seed" / "payload" / name));
  }

  // The node's state is in its file; a new session comes back as the same node.
  const fs::path state_file = dir_ / "dht" / "dht.json";
  ASSERT_TRUE(test_support::poll_until([&] { return stored_node_id(state_file).has_value(); }, 20s));
  const auto id = *stored_node_id(state_file);
  session_.reset();
  auto again = start_session();
  ASSERT_TRUE(again) << again.error().chain_text();
  session_ = *again;
  const auto first_write = fs::last_write_time(state_file);
  ASSERT_TRUE(test_support::poll_until([&] { return fs::last_write_time(state_file) != first_write; }, 20s));
  EXPECT_EQ(stored_node_id(state_file), id);
}

}  // namespace
}  // namespace vezadivo
