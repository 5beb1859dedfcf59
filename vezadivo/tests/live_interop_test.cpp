// A torrent, from its initial check through its controller, against real peers on loopback: a whole
// multi-file download from a python3-libtorrent seeder (also one paused and resumed again and again)
// and whole uploads to a libtorrent leecher and to transmission-cli leechers, empty and partly filled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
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
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "live_test_support.hpp"
#include "lt_process.hpp"
#include "net_test_support.hpp"
#include "vezadivo/file_ops.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/peer_id.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using lt_test::kPython;

constexpr auto kPeerStartLimit = std::chrono::seconds(20);
constexpr auto kTransferLimit = std::chrono::seconds(60);
constexpr auto kTaskEndLimit = std::chrono::seconds(20);
// The peer script exits by itself after this long should the test die without killing it.
constexpr const char* kPeerSafetySeconds = "120";
// Odd sizes in 32 KiB pieces: 47 pieces, the last one 16963 bytes, file ends inside pieces, and a
// file in a subfolder.
constexpr const char* kFiles = "a.bin:300001,b.bin:524287,sub/c.bin:700003";
constexpr const char* kPieceLength = "32768";
// One block per piece: every block that arrives completes a piece and starts its hash check. A larger
// payload, so that there are many live periods to pause.
constexpr std::uint64_t kSmallPiece = 16384;
constexpr const char* kManySmallPieces = "a.bin:1000001,b.bin:1500007,sub/c.bin:1700003";
constexpr std::size_t kLogTail = 80;

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A third-party peer of a generated payload, and our torrent over a folder, run through its
// controller from the initial check on. Everything is ended in TearDown, pass or fail.
class LoopbackInterop : public ::testing::Test {
 protected:
  void SetUp() override {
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
  void start_peer(const char* role, const std::string& piece_length = kPieceLength, const char* files = kFiles) {
    const std::string script = lt_test::script_path("lt_peer.py").string();
    ASSERT_TRUE(peer_.start({kPython, script, role, dir_.string(), "--files", files, "--piece-length", piece_length,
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

  // Our torrent over `folder`, as the session adds it: decoded, files opened, a controller in the
  // Initializing phase, started with the peer as its peer stream; waits until the check is done
  // and the torrent is live.
  void start_ours(const fs::path& folder) {
    auto bytes = read_whole_file(ready_.torrent_path);
    ASSERT_TRUE(bytes) << "cannot read " << ready_.torrent_path;
    auto torrent_bytes = std::make_shared<const std::string>(std::move(*bytes));
    auto decoded = core::decode_torrent_metainfo(std::string_view(*torrent_bytes));
    ASSERT_TRUE(decoded) << decoded.error().chain_text();
    ASSERT_EQ(decoded->meta.info_hash, ready_.info_hash) << "the peer's info hash is not the .torrent's";
    auto info_bytes = std::make_shared<const std::string>(decoded->info_bytes);
    auto built = build_torrent_metadata(core::info_to_owned(decoded->meta.info, torrent_bytes), torrent_bytes,
                                        info_bytes);
    ASSERT_TRUE(built) << built.error().chain_text();
    metadata_ = std::make_shared<const ResolvedMetadata>(std::move(*built));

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

    auto storage =
        common_->storage_factory->create_filesystem_backend(common_->options.storage, metadata_->file_list);
    ASSERT_TRUE(storage) << storage.error().chain_text();
    auto init = std::make_shared<InitializingTorrent>(std::nullopt, std::move(*storage), common_, metadata_, false);
    controller_ = std::make_shared<TorrentController>(common_, metadata_, init, std::nullopt, false);

    ASSERT_NO_FATAL_FAILURE(go_live(kTransferLimit));
  }

  // Starts (or resumes) the torrent with the peer as its peer stream and waits until it is live.
  void go_live(std::chrono::milliseconds limit) {
    auto [peers_tx, peers_rx] = core::unbounded_channel<tcp::endpoint>();
    ASSERT_TRUE(peers_tx.send(peer_address()));
    peers_tx_.emplace(std::move(peers_tx));
    auto started = torrent_start(controller_, std::move(peers_rx), false);
    ASSERT_TRUE(started) << started.error().chain_text();
    ASSERT_TRUE(wait_until([&] { return controller_->phase_kind() == TorrentPhaseKind::Live; }, limit))
        << "not live: " << torrent_phase_name(controller_->phase_kind());
    live_ = live_torrent_if_live(*controller_);
    ASSERT_TRUE(live_);
  }

  [[nodiscard]] TorrentStatus status() const { return torrent_status(*controller_); }

  [[nodiscard]] std::uint64_t total_length() const { return metadata_->lengths.total_length(); }

  // Why the controller stopped the torrent, if it did.
  [[nodiscard]] std::optional<std::string> fatal_error() const {
    if (!controller_ || controller_->phase_kind() != TorrentPhaseKind::Error) return std::nullopt;
    return status().error_text.value_or("");
  }

  // Polls every `step` until `done` holds; stops early on a fatal error.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                  std::chrono::microseconds step = 10ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (auto fatal = fatal_error()) {
        ADD_FAILURE() << "fatal error: " << *fatal;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(step);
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

  // The peer's own log, for a failing test to show: a title and its lines.
  [[nodiscard]] virtual std::pair<std::string, std::vector<std::string>> peer_log() const = 0;

  lt_test::ChildProcess peer_;
  lt_test::ReadyLine ready_;
  fs::path dir_;
  std::shared_ptr<const ResolvedMetadata> metadata_;
  std::shared_ptr<TorrentController> controller_;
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
    controller_.reset();
    runtime_.reset();
  }

  void print_logs() const {
    std::vector<std::string> ours;
    for (const auto& e : sink_->events()) {
      if (e.message != "still running") ours.push_back(lt_test::captured_event_line(e));
    }
    const auto [title, theirs] = peer_log();
    const auto print_tail = [](const char* title, const std::vector<std::string>& lines) {
      const std::size_t first = lines.size() > kLogTail ? lines.size() - kLogTail : 0;
      std::string text = fmt::format("---- {} (last {} of {} lines)\n", title, lines.size() - first, lines.size());
      for (std::size_t i = first; i < lines.size(); ++i) text += lines[i] + "\n";
      std::fputs(text.c_str(), stderr);
    };
    print_tail("our log", ours);
    print_tail(title.c_str(), theirs);
  }

  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::CancellationToken root_;
  std::unique_ptr<core::Runtime> runtime_;
  std::shared_ptr<live_test::FakeSession> session_;
  std::shared_ptr<const TorrentCommon> common_;
  // Kept open, as the session's peer sources are while the torrent runs.
  std::optional<core::UnboundedSender<tcp::endpoint>> peers_tx_;
};

// A libtorrent peer (lt_peer.py).
class LiveInterop : public LoopbackInterop {
 protected:
  void SetUp() override {
    if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << kPython << " cannot import libtorrent (python3-libtorrent)";
    LoopbackInterop::SetUp();
  }

  [[nodiscard]] std::pair<std::string, std::vector<std::string>> peer_log() const override {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "lt.log");
    for (std::string line; std::getline(in, line);) {
      if (!lt_test::is_lt_socket_noise(line)) lines.push_back(line);
    }
    return {"libtorrent's alerts", std::move(lines)};
  }
};

TEST_F(LiveInterop, downloads_every_file_from_a_libtorrent_seeder) {
  ASSERT_NO_FATAL_FAILURE(start_peer("seed"));
  const fs::path ours = dir_ / "ours";
  fs::create_directories(ours);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_ours(ours));

  ASSERT_TRUE(wait_until([&] { return status().finished; }, kTransferLimit))
      << "not finished within " << kTransferLimit.count() << " s: " << progress_text();
  std::printf("downloaded %llu bytes from libtorrent in %.3f s\n", static_cast<unsigned long long>(total_length()),
              seconds_since(started));

  const auto counters = live_counter_snapshot(*live_);
  EXPECT_EQ(counters.verified_pieces, metadata_->lengths.total_pieces());
  EXPECT_EQ(counters.verified_bytes, total_length());
  EXPECT_GE(counters.received_bytes, total_length());
  auto paused = torrent_pause(*controller_);
  ASSERT_TRUE(paused) << paused.error().chain_text();
  const auto after = status();
  EXPECT_EQ(after.state, StatusState::Paused);
  EXPECT_EQ(after.progress_bytes, total_length());
  EXPECT_EQ(after.total_bytes, total_length());
  take_storage_for_removal(*controller_).reset();  // closes our files
  expect_same_files(ours, dir_ / "payload");
}

// Pauses land at random moments of the transfer (after a random count of received bytes, a
// reproducible sequence), so some fall while a piece is written or its hash checked: no piece may
// be lost by any of them, and the download still finishes with every piece verified.
TEST_F(LiveInterop, a_download_paused_and_resumed_many_times_at_random_moments_finishes_and_verifies) {
  constexpr int kPauses = 300;
  constexpr auto kPhaseLimit = std::chrono::seconds(10);
  constexpr auto kFinishLimit = std::chrono::seconds(30);
  ASSERT_NO_FATAL_FAILURE(start_peer("seed", std::to_string(kSmallPiece), kManySmallPieces));
  const fs::path ours = dir_ / "ours";
  fs::create_directories(ours);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_ours(ours));

  std::mt19937_64 random(0x6f72766c);
  std::uniform_int_distribution<std::uint64_t> received_before_pause(0, 2 * kSmallPiece);
  int pauses = 0;
  for (; pauses < kPauses && !status().finished; ++pauses) {
    const std::uint64_t threshold = received_before_pause(random);
    const auto enough = [&] {
      return status().finished || live_counter_snapshot(*live_).received_bytes >= threshold;
    };
    ASSERT_TRUE(wait_until(enough, kPhaseLimit, 50us))
        << "stalled before pause " << pauses << ": nothing received within " << kPhaseLimit.count() << " s with "
        << status().progress_bytes << " of " << total_length() << " B had: " << progress_text();
    auto paused = torrent_pause(*controller_);
    ASSERT_TRUE(paused) << paused.error().chain_text();
    ASSERT_NO_FATAL_FAILURE(go_live(kPhaseLimit));
  }
  ASSERT_TRUE(wait_until([&] { return status().finished; }, kFinishLimit))
      << "not finished within " << kFinishLimit.count() << " s after " << pauses
      << " pauses: " << status().progress_bytes << " of " << total_length() << " B had; " << progress_text();
  std::printf("downloaded %llu bytes with %d pauses in %.3f s\n", static_cast<unsigned long long>(total_length()),
              pauses, seconds_since(started));

  auto paused = torrent_pause(*controller_);
  ASSERT_TRUE(paused) << paused.error().chain_text();
  EXPECT_EQ(status().progress_bytes, total_length());
  take_storage_for_removal(*controller_).reset();  // closes our files
  expect_same_files(ours, dir_ / "payload");
}

TEST_F(LiveInterop, uploads_every_file_to_a_libtorrent_leecher) {
  ASSERT_NO_FATAL_FAILURE(start_peer("leech"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(start_ours(dir_ / "payload"));
  ASSERT_TRUE(status().finished) << "the check found every piece";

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

  EXPECT_GE(status().uploaded_bytes, total_length());
  auto paused = torrent_pause(*controller_);
  ASSERT_TRUE(paused) << paused.error().chain_text();
  expect_same_files(dir_ / "leech" / "payload", dir_ / "payload");
}

// ---- transmission-cli leechers ----

constexpr const char* kTimeout = "/usr/bin/timeout";
constexpr const char* kStdbuf = "/usr/bin/stdbuf";
constexpr const char* kTransmission = "/usr/bin/transmission-cli";
// Transmission is ended by `timeout` after this long should the test die without ending it.
constexpr const char* kTransmissionSafetySeconds = "120";

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Transmission (transmission-cli) as a leecher of a torrent named "live", downloading into
// dir_/leech/live; we seed it from dir_/payload and dial it, as it ignores loopback peers it hears
// of but takes their connections.
class TransmissionInterop : public LoopbackInterop {
 protected:
  void SetUp() override {
    for (const char* program : {kTimeout, kStdbuf, kTransmission}) {
      if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is missing (transmission-cli, coreutils)";
    }
    LoopbackInterop::SetUp();
    make_payload();
  }

  // Odd sizes in 64 KiB pieces, a file in a subfolder: 3.2 MB in 49 pieces. Transmission may send
  // no more than about 1 MB/s, after its first unchoke pass up to 10 s in.
  static live_test::TorrentShape shape() {
    live_test::TorrentShape shape;
    shape.piece_length = 64 * 1024;
    shape.files = {{{"a.bin"}, 1000001}, {{"sub", "b.bin"}, 1500007}, {{"c.bin"}, 700003}};
    return shape;
  }

  // The payload in dir_/payload and its trackerless torrent.
  void make_payload() {
    const auto layout = shape();
    content_ = live_test::content_of(layout);
    std::string hashes;
    for (std::size_t at = 0; at < content_.size(); at += layout.piece_length) {
      const auto digest = sha1::sha1_of(std::string_view(content_).substr(at, layout.piece_length));
      hashes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    const std::string info = live_test::info_dict_bytes(layout, std::move(hashes));
    ready_.torrent_path = dir_ / "live.torrent";
    write_file(ready_.torrent_path, "d4:info" + info + "e");
    ready_.info_hash.bytes = sha1::sha1_of(info);
    each_file(content_.size(), [&](const fs::path& relative, std::string_view bytes) {
      write_file(dir_ / "payload" / relative, bytes);
    });
  }

  // Each file's path and bytes, as far as the first `length` bytes of the payload reach.
  void each_file(std::uint64_t length, const std::function<void(const fs::path&, std::string_view)>& f) const {
    std::uint64_t offset = 0;
    for (const auto& file : shape().files) {
      if (offset >= length) return;
      fs::path relative;
      for (const auto& part : file.path) relative /= part;
      f(relative, std::string_view(content_).substr(offset, std::min(file.length, length - offset)));
      offset += file.length;
    }
  }

  [[nodiscard]] fs::path leech_folder() const { return dir_ / "leech" / "live"; }

  // Starts Transmission with a fresh config folder of its own on a free port, after the first
  // `had` bytes of the payload were put in its folder; waits until it has checked them and runs.
  void start_transmission(std::uint64_t had) {
    each_file(had, [&](const fs::path& relative, std::string_view bytes) { write_file(leech_folder() / relative, bytes); });
    fs::create_directories(dir_ / "leech");
    const std::uint16_t port = testing::free_loopback_port();
    const fs::path config = dir_ / "transmission";
    write_file(config / "settings.json", lt_test::transmission_settings_json(port));
    // On a loaded machine transmission-cli sometimes quits by itself before its torrent runs (it
    // seems to see it still stopped); a fresh start gets past that.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      fs::remove_all(config / "resume");
      fs::remove_all(config / "torrents");
      // Unbuffered, so its progress lines reach the log as they come.
      ASSERT_TRUE(peer_.start({kTimeout, kTransmissionSafetySeconds, kStdbuf, "-o0", kTransmission, "-g",
                               config.string(), "-w", (dir_ / "leech").string(), "-p", std::to_string(port), "-M",
                               "-et", ready_.torrent_path.string()},
                              transmission_log()))
          << "cannot start " << kTransmission;
      // Its first progress line comes once it has checked its files and the torrent runs.
      const auto running = [&] {
        return read_whole_file(transmission_log()).value_or("").find("Progress: ") != std::string::npos;
      };
      bool quit = false;
      ASSERT_TRUE(test_support::poll_until([&] { return running() || (quit = peer_.ended()); }, kPeerStartLimit))
          << "transmission-cli did not start its torrent";
      if (!quit) break;
      ASSERT_LT(attempt, kAttempts) << "transmission-cli exited " << kAttempts << " times before its torrent ran";
    }
    ready_.port = port;
  }

  // Every file complete in the leecher's folder, under its final name.
  [[nodiscard]] bool leecher_has_everything() const {
    bool all = true;
    each_file(content_.size(), [&](const fs::path& relative, std::string_view bytes) {
      all = all && read_whole_file(leech_folder() / relative) == bytes;
    });
    return all;
  }

  // Transmission leeching into dir_/leech with the first `had` bytes there before it starts; we seed
  // it until it has every file.
  void upload_to_transmission(std::uint64_t had) {
    ASSERT_NO_FATAL_FAILURE(start_transmission(had));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(start_ours(dir_ / "payload"));
    ASSERT_TRUE(status().finished) << "the check found every piece";

    // Its files are read back a few times a second, not at every poll.
    auto next_look = started;
    const auto done = [&] {
      if (peer_.ended()) return true;
      if (std::chrono::steady_clock::now() < next_look) return false;
      next_look = std::chrono::steady_clock::now() + 200ms;
      return leecher_has_everything();
    };
    ASSERT_TRUE(wait_until(done, kTransferLimit))
        << "the leecher did not finish within " << kTransferLimit.count() << " s: " << progress_text();
    ASSERT_FALSE(peer_.ended()) << "transmission-cli exited: " << progress_text();
    std::printf("uploaded %llu of %llu bytes to transmission-cli in %.3f s\n",
                static_cast<unsigned long long>(live_counter_snapshot(*live_).uploaded_bytes),
                static_cast<unsigned long long>(total_length()), seconds_since(started));
    EXPECT_GE(status().uploaded_bytes, total_length() - had);
    auto paused = torrent_pause(*controller_);
    ASSERT_TRUE(paused) << paused.error().chain_text();
    expect_same_files(leech_folder(), dir_ / "payload");
  }

  [[nodiscard]] fs::path transmission_log() const { return dir_ / "transmission.log"; }

  // Its messages and progress lines, each repeated line once.
  [[nodiscard]] std::pair<std::string, std::vector<std::string>> peer_log() const override {
    std::vector<std::string> lines;
    std::string text = read_whole_file(transmission_log()).value_or("");
    std::replace(text.begin(), text.end(), '\r', '\n');
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty() && (lines.empty() || lines.back() != line)) lines.push_back(line);
    }
    return {"transmission-cli's output", std::move(lines)};
  }

  std::string content_;
};

TEST_F(TransmissionInterop, uploads_every_file_to_an_empty_transmission_leecher) { upload_to_transmission(0); }

// It already has the first file and part of the second, about 40 % in whole pieces.
TEST_F(TransmissionInterop, uploads_the_rest_to_a_transmission_leecher_that_has_part_of_the_files) {
  upload_to_transmission(1000001 + 300000);
}

}  // namespace
}  // namespace vezadivo
