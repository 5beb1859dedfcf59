// The live torrent against Debian's python3-libtorrent on loopback: a whole multi-file download
// from a libtorrent seeder and a whole upload to a libtorrent leecher.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live_test_support.hpp"
#include "lt_process.hpp"
#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/chunk_tracker.hpp"
#include "vezadivo/file_ops.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/peer_id.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/sync/oneshot.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using lt_test::kPython;

constexpr auto kPeerStartLimit = std::chrono::seconds(20);
constexpr auto kTransferLimit = std::chrono::seconds(60);
constexpr auto kTaskEndLimit = std::chrono::seconds(5);
// The peer script exits by itself after this long should the test die without killing it.
constexpr const char* kPeerSafetySeconds = "120";
// Odd sizes in 32 KiB pieces: 47 pieces, the last one 16963 bytes, file ends inside pieces, and a
// file in a subfolder.
constexpr const char* kFiles = "a.bin:300001,b.bin:524287,sub/c.bin:700003";
constexpr const char* kPieceLength = "32768";
constexpr std::size_t kLogTail = 80;

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string event_text(const core::CapturedEvent& e) {
  std::string text = fmt::format("{} {}", core::level_name(e.level), e.target);
  for (auto span = e.spans.rbegin(); span != e.spans.rend(); ++span) text += ":" + *span;
  text += ": " + e.message;
  for (const auto& field : e.fields) text += fmt::format(" {}={}", field.name, field.value);
  return text;
}

// Lines of libtorrent's log about socket calls and buffers say nothing about the protocol.
bool is_io_noise(const std::string& line) {
  for (const char* noise : {"ASYNC_READ", "ON_RECEIVE_DATA", "<<< READ [", "AVAILABLE [", "SYNC_READ", "ASYNC_WRITE",
                            "ON_SEND_DATA", "*** WROTE", "CORKED_WRITE", "SEND_BUFFER_WATERMARK", "UPDATE LIST"}) {
    if (line.find(noise) != std::string::npos) return true;
  }
  return false;
}

// A libtorrent peer (lt_peer.py) of a generated payload, and our live torrent over a folder, built
// as the controller builds it after a full check. Everything is ended in TearDown, pass or fail.
class LiveInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << kPython << " cannot import libtorrent (python3-libtorrent)";
    core::set_log_sink(sink_, core::Level::Trace);
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("orvalstream-live-lt-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    stop_ours();
    peer_.stop();
    core::set_log_sink(nullptr);
    if (HasFailure()) print_logs();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // "seed" or "leech"; the payload is in dir_/payload, a leecher's copy lands in dir_/leech/payload.
  void start_peer(const char* role) {
    const std::string script = lt_test::script_path("lt_peer.py").string();
    ASSERT_TRUE(peer_.start({kPython, script, role, dir_.string(), "--files", kFiles, "--piece-length", kPieceLength,
                             "--safety", kPeerSafetySeconds}))
        << "cannot start " << script;
    const std::string line = peer_.read_line(kPeerStartLimit).value_or("");
    ASSERT_FALSE(line.empty()) << "the " << role << " printed no ready line (script " << script << ")";
    auto ready = lt_test::parse_ready_line(line);
    ASSERT_TRUE(ready) << "bad ready line: " << line;
    ready_ = *ready;
  }

  [[nodiscard]] tcp::endpoint peer_address() const {
    return {boost::asio::ip::make_address("127.0.0.1"), ready_.port};
  }

  // Our torrent over `folder`: decoded, storage created, every piece checked (none or all of them
  // found, as `complete` says), every piece selected, started.
  void start_ours(const fs::path& folder, bool complete) {
    auto bytes = read_whole_file(ready_.torrent_path);
    ASSERT_TRUE(bytes) << "cannot read " << ready_.torrent_path;
    auto torrent_bytes = std::make_shared<const std::string>(std::move(*bytes));
    auto decoded = core::decode_torrent_metainfo(std::string_view(*torrent_bytes));
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    ASSERT_EQ(decoded->meta.info_hash, ready_.info_hash) << "the peer's info hash is not the .torrent's";

    auto info = core::info_to_owned(decoded->meta.info, torrent_bytes);
    auto info_bytes = std::make_shared<const std::string>(decoded->info_bytes);
    auto walk = core::iter_torrent_files(*info);
    ASSERT_TRUE(walk) << walk.error().chain_text();
    std::uint64_t total = 0;
    for (const auto& file : *walk) total += file.length;
    auto lengths = core::torrent_lengths_new(total, info->piece_length);
    ASSERT_TRUE(lengths) << lengths.error().chain_text();
    auto files = core::next_file_details(*walk, *lengths);
    ASSERT_TRUE(files) << files.error().chain_text();
    std::optional<std::string> name;
    if (info->name) name = std::string(*info->name);
    metadata_ = std::make_shared<const ResolvedMetadata>(
        ResolvedMetadata{info, torrent_bytes, info_bytes, *files, name, *lengths});

    runtime_ = std::make_unique<core::Runtime>(4, 4);
    session_ = std::make_shared<live_test::FakeSession>(root_);
    auto common = std::make_shared<TorrentCommon>();
    common->id = 1;
    common->info_hash = ready_.info_hash;
    common->peer_id = core::generate_peer_id(core::kClientCode, core::kPeerIdVersion);
    common->options.storage = TorrentStorageOptions{folder, true};
    common->session = session_;
    common->storage_factory = std::make_shared<FilesystemStorageFactory>();
    common->connection.blocking = BlockingSectionPolicy{true, runtime_->blocking_executor()};
    common->executor = runtime_->executor();
    common->timer_executor = runtime_->timer_executor();
    common_ = std::move(common);

    auto storage = FilesystemStorageFactory().create_filesystem_backend(common_->options.storage, metadata_->file_list);
    ASSERT_TRUE(storage) << storage.error().chain_text();
    std::atomic<std::uint64_t> progress{0};
    const FileOps ops{metadata_->info.get(), **storage, metadata_->file_list, metadata_->lengths};
    auto have = check_all_pieces(ops, progress, runtime_->blocking_executor());
    ASSERT_TRUE(have) << have.error().chain_text();
    ASSERT_EQ(have->count_ones(), complete ? metadata_->lengths.total_pieces() : 0)
        << "pieces found by the check in " << folder;

    BitVec selected(have->size());
    selected.set_range(0, metadata_->lengths.total_pieces(), true);
    auto chunks = chunk_progress_new(std::make_unique<InMemoryHaveBitmap>(std::move(*have)), std::move(selected),
                                     metadata_->lengths, metadata_->file_list);
    ASSERT_TRUE(chunks) << chunks.error().chain_text();

    auto [fatal_tx, fatal_rx] = core::oneshot<Error>();
    fatal_errors_.emplace(std::move(fatal_rx));
    auto live = live_torrent_new(
        PausedTorrent{std::move(*chunks), std::move(*storage), common_, metadata_, std::make_shared<StreamRegistry>()},
        std::move(fatal_tx), root_.child_token());
    ASSERT_TRUE(live) << live.error().chain_text();
    live_ = *live;
  }

  [[nodiscard]] std::uint64_t total_length() const { return metadata_->lengths.total_length(); }

  // What the torrent handed to its controller as fatal, if anything yet.
  [[nodiscard]] std::optional<std::string> fatal_error() const {
    if (!fatal_errors_) return std::nullopt;
    auto error = fatal_errors_->try_receive();
    if (!error) return std::nullopt;
    return error->chain_text();
  }

  // Polls until `done` holds; stops early on a fatal error.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (auto fatal = fatal_error()) {
        ADD_FAILURE() << "fatal error: " << *fatal;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  [[nodiscard]] std::string progress_text() const {
    if (!live_) return "no torrent";
    const auto c = live_counter_snapshot(*live_);
    return fmt::format(
        "received {} B, verified {} B in {} pieces, uploaded {} B; peers queued {} connecting {} live {} dead {} "
        "not needed {}",
        c.received_bytes, c.verified_bytes, c.verified_pieces, c.uploaded_bytes, c.queued, c.connecting, c.live,
        c.dead, c.not_needed);
  }

  // Every file of the torrent, byte for byte.
  void expect_same_files(const fs::path& got_folder, const fs::path& want_folder) const {
    for (const auto& file : metadata_->file_list) {
      const auto got = read_whole_file(got_folder / file.relative_filename);
      const auto want = read_whole_file(want_folder / file.relative_filename);
      ASSERT_TRUE(want) << "missing " << want_folder / file.relative_filename;
      ASSERT_EQ(want->size(), file.length);
      if (!got) {
        ADD_FAILURE() << "missing " << got_folder / file.relative_filename;
        continue;
      }
      EXPECT_EQ(got->size(), want->size()) << file.relative_filename;
      const auto diff = std::mismatch(got->begin(), got->end(), want->begin(), want->end());
      EXPECT_TRUE(diff.first == got->end() && diff.second == want->end())
          << file.relative_filename << " differs from byte " << (diff.first - got->begin());
    }
  }

  static double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  lt_test::ChildProcess peer_;
  lt_test::ReadyLine ready_;
  fs::path dir_;
  std::shared_ptr<const ResolvedMetadata> metadata_;
  std::shared_ptr<LiveTorrent> live_;

 private:
  // Tasks started through the spawner that have not logged their end yet.
  [[nodiscard]] std::ptrdiff_t tasks_running() const {
    std::ptrdiff_t running = 0;
    for (const auto& e : sink_->events()) {
      if (e.target != live_test::kSpawnTarget) continue;
      if (e.message == "started") ++running;
      if (e.message == "finished" || e.message == "task cancelled" || e.message.starts_with("finished with error")) {
        --running;
      }
    }
    return running;
  }

  // Cancels every task and lets them unwind before the runtime goes.
  void stop_ours() {
    root_.cancel();
    if (runtime_) {
      const auto deadline = std::chrono::steady_clock::now() + kTaskEndLimit;
      while (tasks_running() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_EQ(tasks_running(), 0) << "tasks still running " << kTaskEndLimit.count() << " s after cancelling";
    }
    live_.reset();
    runtime_.reset();
  }

  void print_logs() const {
    std::vector<std::string> ours;
    for (const auto& e : sink_->events()) {
      if (e.message != "still running") ours.push_back(event_text(e));
    }
    std::vector<std::string> theirs;
    std::ifstream in(dir_ / "lt.log");
    for (std::string line; std::getline(in, line);) {
      if (!is_io_noise(line)) theirs.push_back(line);
    }
    const auto print_tail = [](const char* title, const std::vector<std::string>& lines) {
      const std::size_t first = lines.size() > kLogTail ? lines.size() - kLogTail : 0;
      std::string text = fmt::format("---- {} (last {} of {} lines)\n", title, lines.size() - first, lines.size());
      for (std::size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
      std::fputs(text.c_str(), stderr);
    };
    print_tail("our log", ours);
    print_tail("libtorrent's alerts", theirs);
  }

  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::CancellationToken root_;
  std::unique_ptr<core::Runtime> runtime_;
  std::shared_ptr<live_test::FakeSession> session_;
  std::shared_ptr<const TorrentCommon> common_;
  std::optional<core::OneshotReceiver<Error>> fatal_errors_;
};

TEST_F(LiveInterop, downloads_every_file_from_a_libtorrent_seeder) {
  ASSERT_NO_FATAL_FAILURE(start_peer("seed"));
  const fs::path ours = dir_ / "ours";
  fs::create_directories(ours);
  ASSERT_NO_FATAL_FAILURE(start_ours(ours, false));
  ASSERT_FALSE(is_finished(*live_));

  const auto started = std::chrono::steady_clock::now();
  const auto added = add_peer_if_new(*live_, peer_address());
  ASSERT_TRUE(added && *added);
  ASSERT_TRUE(wait_until([&] { return is_finished(*live_); }, kTransferLimit))
      << "not finished within " << kTransferLimit.count() << " s: " << progress_text();
  std::printf("downloaded %llu bytes from libtorrent in %.3f s\n", static_cast<unsigned long long>(total_length()),
              seconds_since(started));

  const auto counters = live_counter_snapshot(*live_);
  EXPECT_EQ(counters.verified_pieces, metadata_->lengths.total_pieces());
  EXPECT_EQ(counters.verified_bytes, total_length());
  EXPECT_GE(counters.received_bytes, total_length());
  auto paused = pause_live_torrent(*live_);
  ASSERT_TRUE(paused) << paused.error().chain_text();
  EXPECT_EQ(paused->chunks.have_bytes(), total_length());
  EXPECT_EQ(paused->chunks.needed_bytes(), 0u);
  paused->storage.reset();  // closes our files
  expect_same_files(ours, dir_ / "payload");
}

TEST_F(LiveInterop, uploads_every_file_to_a_libtorrent_leecher) {
  ASSERT_NO_FATAL_FAILURE(start_peer("leech"));
  ASSERT_NO_FATAL_FAILURE(start_ours(dir_ / "payload", true));
  ASSERT_TRUE(is_finished(*live_));

  const auto started = std::chrono::steady_clock::now();
  const auto added = add_peer_if_new(*live_, peer_address());
  ASSERT_TRUE(added && *added);
  std::optional<std::string> line;
  ASSERT_TRUE(wait_until(
      [&] {
        line = peer_.read_line(50ms);
        return line || peer_.exited();
      },
      kTransferLimit))
      << "the leecher did not finish within " << kTransferLimit.count() << " s: " << progress_text();
  ASSERT_TRUE(line) << "the leecher exited: " << progress_text();
  ASSERT_EQ(*line, "finished") << progress_text();
  std::printf("uploaded %llu bytes to libtorrent in %.3f s\n", static_cast<unsigned long long>(total_length()),
              seconds_since(started));

  EXPECT_GE(live_counter_snapshot(*live_).uploaded_bytes, total_length());
  auto paused = pause_live_torrent(*live_);
  ASSERT_TRUE(paused) << paused.error().chain_text();
  expect_same_files(dir_ / "leech" / "payload", dir_ / "payload");
}

}  // namespace
}  // namespace vezadivo
