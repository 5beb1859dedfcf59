// A session with a listen port against real peers on loopback: python3-libtorrent and transmission-cli
// leechers take a whole torrent it seeds, and its blocklist keeps a peer on 127.0.0.2 out both ways,
// at the listener and at the peer adder, while peers on 127.0.0.1 get through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "live_test_support.hpp"
#include "loopback_programs.hpp"
#include "lt_process.hpp"
#include "poll.hpp"
#include "session_test_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using lt_test::kPython;

constexpr auto kPeerStartLimit = 20s;
constexpr auto kTransferLimit = 60s;
// Transmission says `interested` only on its 10 s pulse and then sends about 1 MB/s.
constexpr auto kTransmissionLimit = 90s;
// Third-party programs end by themselves after this long should the test die without ending them.
constexpr const char* kSafetySeconds = "150";
constexpr std::size_t kLogTail = 60;
constexpr const char* kBlocked = "127.0.0.2";

constexpr const char* kTimeout = "/usr/bin/timeout";
constexpr const char* kStdbuf = "/usr/bin/stdbuf";
constexpr const char* kTransmission = "/usr/bin/transmission-cli";

// 6 MiB in 256 KiB pieces (24, the last one short), a file in a subfolder, file ends inside pieces.
live_test::TorrentShape libtorrent_shape() {
  live_test::TorrentShape shape;
  shape.piece_length = 256 * 1024;
  shape.files = {{{"a.bin"}, 2000003}, {{"sub", "b.bin"}, 3000017}, {{"c.bin"}, 1291465}};
  return shape;
}

// Smaller for transmission, which sends slowly: 3 MiB in 64 KiB pieces.
live_test::TorrentShape transmission_shape() {
  live_test::TorrentShape shape;
  shape.piece_length = 64 * 1024;
  shape.files = {{{"a.bin"}, 1000001}, {{"sub", "b.bin"}, 1500007}, {{"c.bin"}, 645720}};
  return shape;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The last lines of a peer's log, each repeated line (transmission's progress) once.
std::string last_lines(const fs::path& path, std::size_t count) {
  std::string text = lt_test::read_file(path);
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || lt_test::is_lt_socket_noise(line)) continue;
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// One generated torrent named "live" (its metainfo in dir_/live.torrent), our session, and the
// third-party peers of a test; everything is ended in TearDown, pass or fail.
class ListenerInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lt_test::python_has_libtorrent()) GTEST_SKIP() << kPython << " cannot import libtorrent (python3-libtorrent)";
    static int counter = 0;
    dir_ = fs::temp_directory_path() / fmt::format("listener-interop-{}-{}", ::getpid(), counter++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    core::set_log_sink(sink_, core::Level::Debug);
  }

  void TearDown() override {
    torrent_.reset();
    session_.reset();
    for (auto* peer : {&peer_a_, &peer_b_}) peer->stop();
    core::set_log_sink(nullptr);
    if (HasFailure()) print_logs();
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  void make_torrent(const live_test::TorrentShape& shape) {
    shape_ = shape;
    content_ = live_test::content_of(shape_);
    std::string hashes;
    for (std::size_t at = 0; at < content_.size(); at += shape_.piece_length) {
      const auto digest = sha1::sha1_of(std::string_view(content_).substr(at, shape_.piece_length));
      hashes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    metainfo_ = std::make_shared<const std::string>("d4:info" + live_test::info_dict_bytes(shape_, std::move(hashes)) + "e");
    write_bytes(torrent_path(), *metainfo_);
  }

  [[nodiscard]] fs::path torrent_path() const { return dir_ / "live.torrent"; }

  // Each file of the torrent, its path inside the torrent's folder and its bytes.
  void each_file(const std::function<void(const fs::path&, std::string_view)>& f) const {
    std::uint64_t offset = 0;
    for (const auto& file : shape_.files) {
      fs::path relative;
      for (const auto& part : file.path) relative /= part;
      f(relative, std::string_view(content_).substr(offset, file.length));
      offset += file.length;
    }
  }

  void write_payload(const fs::path& folder) const {
    each_file([&](const fs::path& relative, std::string_view bytes) { write_bytes(folder / relative, bytes); });
  }

  [[nodiscard]] bool has_payload(const fs::path& folder) const {
    bool all = true;
    each_file([&](const fs::path& relative, std::string_view bytes) {
      all = all && lt_test::read_file(folder / relative) == bytes;
    });
    return all;
  }

  // No byte of the payload in the folder: its files are missing, or hold only zeros (sparse).
  [[nodiscard]] bool has_no_payload_bytes(const fs::path& folder) const {
    bool none = true;
    each_file([&](const fs::path& relative, std::string_view) {
      const std::string bytes = lt_test::read_file(folder / relative);
      none = none && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
    });
    return none;
  }

  // Our session with a listener on a range that starts at a port free now, and a blocklist of
  // 127.0.0.2 when asked; no DHT.
  void start_session(bool blocklist) {
    SessionSettings settings;
    settings.dht_disabled = true;
    settings.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{dir_ / "store"}};
    const std::uint16_t first = test_programs::free_loopback_port();
    settings.listen_ports = PortRange{first, static_cast<std::uint16_t>(std::min<std::uint32_t>(first + 16u, 65535u))};
    if (blocklist) {
      const fs::path list = dir_ / "blocklist.txt";
      write_bytes(list, fmt::format("# loopback peers kept out\nsecond loopback address:{0}-{0}\n", kBlocked));
      settings.blocklist_source = "file://" + list.string();
    }
    auto session = session_test::run_to_end(
        runtime_, new_session_boxed(SessionRuntime::of(runtime_), dir_ / "downloads", std::move(settings)));
    ASSERT_TRUE(session) << session.error().chain_text();
    session_ = *session;
    ASSERT_TRUE(session_->listen_port()) << "the session does not listen";
  }

  [[nodiscard]] std::string listener_address() const { return fmt::format("127.0.0.1:{}", *session_->listen_port()); }

  // Our torrent over `folder`: seeding once its check has found every piece when the payload is
  // there, downloading from `peers` otherwise.
  void add_ours(const fs::path& folder, std::vector<tcp::endpoint> peers = {}) {
    AddTorrentSettings settings;
    settings.output_folder = folder.string();
    settings.allow_overwrite = true;
    if (!peers.empty()) settings.initial_peers = std::move(peers);
    auto added = session_test::run_to_end(runtime_, add_torrent(session_, TorrentSource::metainfo(metainfo_), std::move(settings)));
    ASSERT_TRUE(added) << added.error().chain_text();
    const auto* created = std::get_if<AddOutcome::Created>(&added->value);
    ASSERT_TRUE(created) << "the torrent was not created";
    torrent_ = created->torrent;
  }

  [[nodiscard]] TorrentStatus status() const { return torrent_status(*torrent_); }

  void seed_ours() {
    const fs::path folder = dir_ / "ours" / "live";
    write_payload(folder);
    ASSERT_NO_FATAL_FAILURE(add_ours(folder));
    ASSERT_TRUE(test_support::poll_until([&] { return status().finished; }, kPeerStartLimit))
        << "our check did not find every piece: " << status().progress_bytes << " of " << status().total_bytes;
  }

  // lt_peer.py for our torrent in dir_/<name>: bound to `interface`, and dialling `connect` when given.
  void start_lt(lt_test::ChildProcess& peer, const char* role, const std::string& name, const char* interface,
                const std::optional<std::string>& connect = {}) {
    const fs::path dir = dir_ / name;
    if (std::string_view(role) == "seed") write_payload(dir / "live");
    std::vector<std::string> args = {kPython,       lt_test::script_path("lt_peer.py").string(),
                                     role,          dir.string(),
                                     "--torrent",   torrent_path().string(),
                                     "--interface", interface,
                                     "--safety",    kSafetySeconds};
    if (connect) {
      args.push_back("--connect");
      args.push_back(*connect);
    }
    ASSERT_TRUE(peer.start(args)) << "cannot start lt_peer.py";
    const auto line = peer.read_line(kPeerStartLimit);
    ASSERT_TRUE(line) << "the libtorrent " << role << " on " << interface << " printed no ready line";
    auto ready = lt_test::parse_ready_line(*line);
    ASSERT_TRUE(ready) << "bad ready line: " << *line;
    logs_.push_back(dir / "lt.log");
    ports_.push_back(ready->port);
  }

  // The line a libtorrent leecher prints once it has every piece, or its first other line.
  static std::optional<std::string> leecher_outcome(lt_test::ChildProcess& leecher) {
    std::optional<std::string> line;
    (void)test_support::poll_until(
        [&] {
          line = leecher.read_line(50ms);
          return line || leecher.exited();
        },
        kTransferLimit);
    return line;
  }

  [[nodiscard]] bool logged(std::string_view text) const {
    return sink_->wait_until(
        [&](const std::vector<core::CapturedEvent>& events) {
          return std::any_of(events.begin(), events.end(),
                             [&](const auto& e) { return e.message.find(text) != std::string::npos; });
        },
        kPeerStartLimit);
  }

  void print_logs() const {
    std::vector<std::string> ours;
    for (const auto& e : sink_->events()) {
      if (e.message != "still running") ours.push_back(lt_test::captured_event_line(e));
    }
    std::string text = fmt::format("---- our log (last {} of {} events)\n", std::min(kLogTail, ours.size()), ours.size());
    for (std::size_t i = ours.size() > kLogTail ? ours.size() - kLogTail : 0; i < ours.size(); ++i) text += ours[i] + "\n";
    for (const auto& log : logs_) text += fmt::format("---- {}\n{}", log.string(), last_lines(log, kLogTail));
    std::fputs(text.c_str(), stderr);
  }

  std::shared_ptr<core::CapturingSink> sink_ = std::make_shared<core::CapturingSink>();
  core::Runtime runtime_{2, 2};
  fs::path dir_;
  live_test::TorrentShape shape_;
  std::string content_;
  std::shared_ptr<const std::string> metainfo_;
  std::shared_ptr<TorrentSession> session_;
  std::shared_ptr<TorrentController> torrent_;
  lt_test::ChildProcess peer_a_;
  lt_test::ChildProcess peer_b_;
  std::vector<fs::path> logs_;
  std::vector<std::uint16_t> ports_;
};

TEST_F(ListenerInterop, a_libtorrent_leecher_that_dials_our_listener_downloads_the_whole_torrent) {
  make_torrent(libtorrent_shape());
  ASSERT_NO_FATAL_FAILURE(start_session(false));
  ASSERT_NO_FATAL_FAILURE(seed_ours());

  ASSERT_NO_FATAL_FAILURE(start_lt(peer_a_, "leech", "lt", "127.0.0.1", listener_address()));
  EXPECT_EQ(leecher_outcome(peer_a_), std::optional<std::string>("finished"));
  EXPECT_TRUE(has_payload(dir_ / "lt" / "leech" / "live"));
  EXPECT_GE(status().uploaded_bytes, content_.size());
}

// Transmission ignores loopback peers it hears of (tracker, PEX, magnet x.pe) but takes their
// connections, so here our session dials it.
TEST_F(ListenerInterop, a_transmission_leecher_downloads_the_whole_torrent_from_our_session) {
  for (const char* program : {kTimeout, kStdbuf, kTransmission}) {
    if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is missing (transmission-cli, coreutils)";
  }
  make_torrent(transmission_shape());
  ASSERT_NO_FATAL_FAILURE(start_session(false));

  const std::uint16_t port = test_programs::free_loopback_port();
  const fs::path config = dir_ / "transmission";
  write_bytes(config / "settings.json", lt_test::transmission_settings_json(port));
  const fs::path leech = dir_ / "trx";
  fs::create_directories(leech);
  const fs::path log = dir_ / "transmission.log";
  logs_.push_back(log);
  // Unbuffered, so its progress lines reach the log as they come.
  ASSERT_TRUE(peer_a_.start({kTimeout, kSafetySeconds, kStdbuf, "-o0", kTransmission, "-g", config.string(), "-w",
                             leech.string(), "-p", std::to_string(port), "-M", "-et", torrent_path().string()},
                            log));
  // Its first progress line comes once it has checked its (absent) files and the torrent runs.
  ASSERT_TRUE(test_support::poll_until(
      [&] { return peer_a_.ended() || lt_test::read_file(log).find("Progress: ") != std::string::npos; },
      kPeerStartLimit))
      << "transmission-cli did not start its torrent";
  ASSERT_FALSE(peer_a_.ended()) << "transmission-cli exited";

  const fs::path folder = dir_ / "ours" / "live";
  write_payload(folder);
  ASSERT_NO_FATAL_FAILURE(add_ours(folder, {{make_address("127.0.0.1"), port}}));

  // Its files are read back a few times a second, not at every poll.
  auto next_look = std::chrono::steady_clock::now();
  const auto done = [&] {
    if (peer_a_.ended() || std::chrono::steady_clock::now() < next_look) return peer_a_.ended();
    next_look = std::chrono::steady_clock::now() + 200ms;
    return has_payload(leech / "live");
  };
  ASSERT_TRUE(test_support::poll_until(done, kTransmissionLimit))
      << "transmission-cli did not have every file within " << kTransmissionLimit.count() << " s";
  ASSERT_FALSE(peer_a_.ended()) << "transmission-cli exited";
  EXPECT_GE(status().uploaded_bytes, content_.size());
}

TEST_F(ListenerInterop, our_listener_refuses_a_blocklisted_leecher_and_serves_another) {
  make_torrent(libtorrent_shape());
  ASSERT_NO_FATAL_FAILURE(start_session(true));
  ASSERT_NO_FATAL_FAILURE(seed_ours());

  ASSERT_NO_FATAL_FAILURE(start_lt(peer_a_, "leech", "blocked", kBlocked, listener_address()));
  ASSERT_TRUE(logged(fmt::format("Incoming ip {} is in blocklist", kBlocked)));
  ASSERT_NO_FATAL_FAILURE(start_lt(peer_b_, "leech", "allowed", "127.0.0.1", listener_address()));
  EXPECT_EQ(leecher_outcome(peer_b_), std::optional<std::string>("finished"));
  EXPECT_TRUE(has_payload(dir_ / "allowed" / "leech" / "live"));

  // Still refused after the other one's whole download: it has printed nothing (a line it printed
  // would be waiting in the pipe already).
  EXPECT_EQ(peer_a_.read_line(100ms), std::nullopt);
  EXPECT_FALSE(peer_a_.exited());
  EXPECT_TRUE(has_no_payload_bytes(dir_ / "blocked" / "leech" / "live"));
}

TEST_F(ListenerInterop, a_blocklisted_seeder_is_never_dialled_while_the_download_completes_from_another) {
  make_torrent(libtorrent_shape());
  ASSERT_NO_FATAL_FAILURE(start_session(true));
  ASSERT_NO_FATAL_FAILURE(start_lt(peer_a_, "seed", "blocked", kBlocked));
  ASSERT_NO_FATAL_FAILURE(start_lt(peer_b_, "seed", "allowed", "127.0.0.1"));

  const fs::path folder = dir_ / "ours" / "live";
  ASSERT_NO_FATAL_FAILURE(add_ours(folder, {{make_address(kBlocked), ports_[0]}, {make_address("127.0.0.1"), ports_[1]}}));
  ASSERT_TRUE(test_support::poll_until([&] { return status().finished; }, kTransferLimit))
      << "not finished: " << status().progress_bytes << " of " << status().total_bytes;
  EXPECT_TRUE(logged(fmt::format("Outgoing ip {} for peer is in blocklist skipping", kBlocked)));
  EXPECT_TRUE(has_payload(folder));
  // Their alerts show each connection they took.
  EXPECT_EQ(lt_test::read_file(logs_[0]).find("incoming connection"), std::string::npos);
  EXPECT_NE(lt_test::read_file(logs_[1]).find("incoming connection"), std::string::npos);
}

}  // namespace
}  // namespace vezadivo
