// A session finds its only seeder through an HTTP tracker: Debian's opentracker on loopback, with a
// python3-libtorrent seeder announcing to it, and a torrent added from its metainfo file with no
// peers given and no DHT.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "loopback_programs.hpp"
#include "lt_process.hpp"
#include "poll.hpp"
#include "session_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// The tracker is reached over HTTP or over UDP.
class TrackerInterop : public ::testing::TestWithParam<bool> {
 protected:
  [[nodiscard]] std::string tracker_url() const {
    return GetParam() ? tracker_->udp_announce_url() : tracker_->announce_url();
  }

  void SetUp() override {
    if (access(test_programs::kOpentracker, X_OK) != 0) GTEST_SKIP() << "opentracker is not installed";
    if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
    dir_ = fs::temp_directory_path() / fmt::format("tracker-interop-{}", ::getpid());
    fs::remove_all(dir_);
    tracker_.emplace(dir_ / "tracker", std::set<std::string>{});
    ASSERT_TRUE(tracker_->ready()) << "opentracker did not come up";
    ASSERT_TRUE(seeder_.start({lt_test::kPython, lt_test::script_path("lt_seeder.py").string(),
                               (dir_ / "seed").string(), "90", tracker_url()}));
    const auto line = seeder_.read_line(15s);
    ASSERT_TRUE(line) << "the seeder did not come up";
    auto ready = lt_test::parse_ready_line(*line);
    ASSERT_TRUE(ready) << *line;
    ready_ = *ready;
    // The hash is known only now; the seeder keeps announcing until the tracker takes it.
    tracker_->allow(core::hash_id_hex(ready_.info_hash));
    ASSERT_EQ(seeder_.read_line(15s), std::optional<std::string>("announced"));
  }
  void TearDown() override {
    session_.reset();
    seeder_.stop();
    tracker_.reset();
    fs::remove_all(dir_);
  }

  core::Runtime runtime_{2, 2};
  std::optional<test_programs::Opentracker> tracker_;
  lt_test::ChildProcess seeder_;
  lt_test::ReadyLine ready_{};
  fs::path dir_;
  std::shared_ptr<TorrentSession> session_;
};

// We do not listen, so the tracker also lists our own announce with port 0.
TEST_P(TrackerInterop, a_metainfo_file_downloads_from_the_seeder_its_tracker_names) {
  SessionSettings settings;
  settings.dht_disabled = true;
  auto session = session_test::run_to_end(
      runtime_, new_session_boxed(SessionRuntime::of(runtime_), dir_ / "downloads", std::move(settings)));
  ASSERT_TRUE(session) << session.error().chain_text();
  session_ = *session;

  auto added = session_test::run_to_end(
      runtime_, add_torrent(session_, TorrentSource::metainfo(std::make_shared<const std::string>(
                                          lt_test::read_file(ready_.torrent_path))),
                            std::nullopt));
  ASSERT_TRUE(added) << added.error().chain_text();
  const auto* created = std::get_if<AddOutcome::Created>(&added->value);
  ASSERT_TRUE(created);
  const auto torrent = created->torrent;

  const bool finished = test_support::poll_until([&] { return torrent_status(*torrent).finished; }, 60s);
  const auto status = torrent_status(*torrent);
  ASSERT_TRUE(finished) << status.progress_bytes << " of " << status.total_bytes << " bytes, "
                        << (status.live_status ? status.live_status->seen_peer_count() : 0) << " peers seen";
  EXPECT_EQ(status.progress_bytes, status.total_bytes);
  for (const char* name : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lt_test::read_file(dir_ / "downloads" / "payload" / name), lt_test::read_file(dir_ / "seed" / "payload" / name));
  }
}

INSTANTIATE_TEST_SUITE_P(Scheme, TrackerInterop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "udp" : "http"; });

}  // namespace
}  // namespace vezadivo
