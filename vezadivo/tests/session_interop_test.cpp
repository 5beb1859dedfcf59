// The whole engine against a real seeder (Debian's python3-libtorrent) on loopback: a magnet link
// added to a session resolves, downloads and verifies (also through the deferred disk writer);
// removal with files leaves nothing; a session built again on the same folders resumes without
// fetching verified pieces again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lt_process.hpp"
#include "poll.hpp"
#include "net_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"

namespace vezadivo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Bounds one wait, not a whole test. A poll ends as soon as its condition holds, so the length
// costs time in failing runs alone.
constexpr auto kPatience = 30s;


bool eventually(const std::function<bool()>& condition) { return ::vezadivo::test_support::poll_until(condition, kPatience); }

// Runs a coroutine on the runtime and blocks for its result. The result travels through the future
// in an optional, which the last line unwraps.
template <class T>
T run(core::Runtime& runtime, asio::awaitable<T> op) {
  auto future = asio::co_spawn(runtime.executor(), testing::as_optional(std::move(op)), asio::use_future);
  // Records a late result as a failure without leaving the function; get() below then goes on
  // waiting for it.
  EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready);
  return std::move(*future.get());
}

// Each test gets its own seeder process. SetUp starts it on the "seed" folder and reads its port
// and info hash from the line it prints; add_magnet() hands both to the session, which downloads
// into "downloads". Comparing the two folders then shows whether the payload arrived whole.
class SessionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << "python3-libtorrent is not installed";
    // The process id keeps test processes that run side by side out of each other's folders. An id
    // can come round again, so what an earlier run left there is removed first.
    dir_ = fs::temp_directory_path() / fmt::format("session-interop-{}", ::getpid());
    fs::remove_all(dir_);
    ASSERT_TRUE(seeder_.start({lt_test::kPython, lt_test::script_path("lt_seeder.py").string(), (dir_ / "seed").string(),
                               "90"}));
    // Nothing can be added before this line has come, because the port and the info hash are not
    // known until then.
    const auto line = seeder_.read_line(15s);
    ASSERT_TRUE(line) << "the seeder did not come up";
    auto ready = lt_test::parse_ready_line(*line);
    ASSERT_TRUE(ready) << *line;
    ready_ = *ready;
  }
  void TearDown() override {
    // The session goes first, while its seeder and its folders still exist; the folders go last,
    // when neither side uses them.
    session_.reset();
    seeder_.stop();
    fs::remove_all(dir_);
  }

  // Uses the same folders on each call, so a second call in one test picks up where the first
  // session stopped. Without a budget, pieces do not go through the deferred writer.
  std::shared_ptr<TorrentSession> start_session(std::optional<std::size_t> write_budget_mib = std::nullopt) {
    SessionSettings settings;
    settings.write_budget_mib = write_budget_mib;
    settings.dht_disabled = true;
    settings.fastresume = true;
    settings.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{dir_ / "store"}};
    auto session = run(runtime_, new_session_boxed(SessionRuntime::of(runtime_), dir_ / "downloads", std::move(settings)));
    EXPECT_TRUE(session) << session.error().chain_text();
    // Null after a failure, which the EXPECT has already recorded; callers assert on the pointer.
    return session ? *session : nullptr;
  }

  std::shared_ptr<TorrentController> add_magnet() {
    AddTorrentSettings settings;
    // The link is a bare info hash without trackers and the DHT is off, so this address is the one
    // way to a peer, for the metainfo as well as for the pieces.
    settings.initial_peers = std::vector<tcp::endpoint>{{asio::ip::make_address("127.0.0.1"), ready_.port}};
    auto added = run(runtime_, add_torrent(session_, TorrentSource::link(core::hash_id_hex(ready_.info_hash)),
                                           std::move(settings)));
    EXPECT_TRUE(added) << added.error().chain_text();
    if (!added) return nullptr;
    const auto* created = std::get_if<AddOutcome::Created>(&added->value);
    // Null as well when the torrent was already there, as the tests mean to start from a new one.
    return created ? created->torrent : nullptr;
  }

  void expect_same_payload() {
    for (const char* name : {"a.bin", "b.bin"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(lt_test::read_file(dir_ / "downloads" / "payload" / name), lt_test::read_file(dir_ / "seed" / "payload" / name));
    }
  }

  core::Runtime runtime_{2, 2};
  lt_test::ChildProcess seeder_;
  lt_test::ReadyLine ready_{};
  fs::path dir_;
  // Declared last and so destroyed first, before the runtime.
  std::shared_ptr<TorrentSession> session_;
};

TEST_F(SessionInterop, a_magnet_link_downloads_verifies_and_is_removed_with_its_files) {
  session_ = start_session();
  ASSERT_TRUE(session_);
  auto torrent = add_magnet();
  ASSERT_TRUE(torrent);
  ASSERT_TRUE(eventually([&] { return torrent_status(*torrent).finished; }));
  expect_same_payload();

  // A pause and a resume on a finished torrent, so that the removal below meets one that has been
  // through both.
  auto paused = run(runtime_, pause_registered_torrent(*session_, torrent));
  ASSERT_TRUE(paused) << paused.error().chain_text();
  auto resumed = run(runtime_, unpause_torrent(session_, torrent));
  ASSERT_TRUE(resumed) << resumed.error().chain_text();

  // The last argument asks for the files to be deleted too. The torrent's own folder must go,
  // while the session's download folder around it stays.
  auto removed = run(runtime_, delete_torrent(*session_, TorrentKey::id(torrent->id()), true));
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_FALSE(fs::exists(dir_ / "downloads" / "payload"));
  EXPECT_TRUE(fs::exists(dir_ / "downloads"));
  const auto hex = core::hash_id_hex(ready_.info_hash);
  EXPECT_FALSE(fs::exists(dir_ / "store" / (hex + ".torrent")));
  EXPECT_FALSE(fs::exists(dir_ / "store" / (hex + ".bitv")));
}

TEST_F(SessionInterop, a_session_built_again_resumes_with_what_it_had_verified) {
  session_ = start_session();
  ASSERT_TRUE(session_);
  auto torrent = add_magnet();
  ASSERT_TRUE(torrent);
  ASSERT_TRUE(eventually([&] { return torrent_status(*torrent).finished; }));
  // The pause is stored, so the rebuilt session brings the torrent back paused and does not go
  // looking for the seeder.
  ASSERT_TRUE(run(runtime_, pause_registered_torrent(*session_, torrent)));
  // The test's own pointer has to go before the session, or the old torrent would live on beside
  // its successor.
  torrent.reset();
  session_.reset();

  session_ = start_session();
  ASSERT_TRUE(session_);
  auto again = get_torrent(*session_, TorrentKey::info_hash(ready_.info_hash));
  ASSERT_TRUE(again);
  // Paused is reached once the initial check is over, so the status below is final.
  ASSERT_TRUE(eventually([&] { return again->phase_kind() == TorrentPhaseKind::Paused; }));
  const auto status = torrent_status(*again);
  // A paused torrent downloads nothing, so being complete here has to come from the data on disk.
  EXPECT_TRUE(status.finished);
  EXPECT_EQ(status.progress_bytes, status.total_bytes);
  expect_same_payload();
}

// Installed for the test's length.
struct CapturedLog {
  // The sink is a member with an initializer, so it exists before this body runs although it is
  // declared below.
  CapturedLog() { core::set_log_sink(sink, core::Level::Debug); }
  ~CapturedLog() { core::set_log_sink(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::shared_ptr<core::CapturingSink> sink = std::make_shared<core::CapturingSink>();
};

TEST_F(SessionInterop, with_a_write_budget_every_piece_is_written_and_verified_by_the_disk_writer) {
  // Comes before the session, so that no event of the download is missed.
  CapturedLog log;
  // A budget of one MiB is what turns the deferred writer on.
  session_ = start_session(1);
  ASSERT_TRUE(session_);
  auto torrent = add_magnet();
  ASSERT_TRUE(torrent);
  EXPECT_TRUE(torrent->common()->disk_write_tx) << "the torrent writes through the session's queue";
  ASSERT_TRUE(eventually([&] { return torrent_status(*torrent).finished; }));
  expect_same_payload();

  std::size_t verified = 0;
  std::size_t by_writer = 0;
  for (const auto& event : log.sink->events()) {
    if (!event.message.ends_with("successfully downloaded and verified")) continue;
    ++verified;
    // The first span names the task that logged the event, which tells the writer's verifications
    // from those made elsewhere.
    if (!event.spans.empty() && event.spans.front() == "deferred_write") ++by_writer;
  }
  // Without this the next check would also pass on an empty log, with zero equal to zero.
  EXPECT_GT(verified, 1u) << "several pieces";
  EXPECT_EQ(by_writer, verified);
}

}  // namespace
}  // namespace vezadivo
