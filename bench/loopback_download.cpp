// Downloads one torrent from given peers through the torrent controller (initial check, then live)
// and prints {"bytes":..,"seconds":..,"mib_per_s":..}: the transfer benchmark's client. A test
// tool: its session is a small in-memory one (no fast resume, no limits, no blocklist).
//
// usage: loopback_download --torrent FILE --out DIR --peer HOST:PORT [--peer HOST:PORT ...]
//                          [--seed-seconds N] [--timeout SECONDS]
// Exit status 0 only when every piece is verified.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/limits.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo/torrent_state/initializing.hpp"
#include "vezadivo/torrent_state/live/peer.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/peer_id.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace {

using namespace vezadivo;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Engine tasks are light (one peer); the blocking pool writes and hashes.
constexpr std::size_t kWorkerThreads = 1;
constexpr std::size_t kBlockingThreads = 1;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Lets the tasks see the cancellation and unwind before the runtime goes.
constexpr auto kShutdownGrace = std::chrono::milliseconds(100);

// The session as one torrent sees it: nothing blocked, no limits, no stored bitfields.
class BenchSession final : public SessionServices {
 public:
  explicit BenchSession(core::CancellationToken token) : token_(std::move(token)) {}

  [[nodiscard]] core::CancellationToken cancellation_token() const override { return token_; }
  [[nodiscard]] std::shared_ptr<SessionCounters> counters() const override { return counters_; }
  [[nodiscard]] const TransferLimits& rate_limits() const override { return *limits_; }
  [[nodiscard]] bool blocklist_contains(const boost::asio::ip::address&) const override { return false; }
  [[nodiscard]] core::Semaphore initial_check_semaphore() const override { return check_permits_; }
  [[nodiscard]] std::shared_ptr<HaveBitfieldStore> have_bitfield_store() const override { return store_; }

 private:
  core::CancellationToken token_;
  std::shared_ptr<SessionCounters> counters_ = std::make_shared<SessionCounters>();
  std::unique_ptr<TransferLimits> limits_ = make_transfer_limits(0, 0);
  core::Semaphore check_permits_{kConcurrentInitialChecks};
  std::shared_ptr<HaveBitfieldStore> store_ = std::make_shared<NoopHaveBitfieldStore>();
};

// Errors and warnings only, to stderr.
class StderrSink final : public core::LogSink {
 public:
  void on_event(const core::Event& event) override {
    std::string line = fmt::format("{} {}: {}", core::level_name(event.level), event.target, event.message);
    for (const auto& field : event.fields) line += fmt::format(" {}={}", field.name, field.value);
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
};

struct Options {
  std::filesystem::path torrent;
  std::filesystem::path out;
  std::vector<tcp::endpoint> peers;
  double seed_seconds = 0;
  double timeout_seconds = 600;
};

constexpr std::string_view kUsage =
    "usage: loopback_download --torrent FILE --out DIR --peer HOST:PORT [--peer HOST:PORT ...] "
    "[--seed-seconds N] [--timeout SECONDS]";

std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// "127.0.0.1:6881" or "[::1]:6881".
std::optional<tcp::endpoint> parse_peer(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return std::nullopt;
  boost::system::error_code bad;
  const auto address = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--torrent") {
      options.torrent = value;
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--peer") {
      auto peer = parse_peer(value);
      if (!peer) return fail(fmt::format("bad peer address {}", value));
      options.peers.push_back(*peer);
    } else if (arg == "--seed-seconds" || arg == "--timeout") {
      auto seconds = parse_seconds(value);
      if (!seconds) return fail(fmt::format("bad number of seconds {}", value));
      (arg == "--seed-seconds" ? options.seed_seconds : options.timeout_seconds) = *seconds;
    } else {
      return fail(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.torrent.empty() || options.out.empty() || options.peers.empty()) return fail("missing argument");
  return options;
}

Result<std::shared_ptr<const std::string>> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  auto bytes = std::make_shared<const std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return bytes;
}

Result<std::shared_ptr<const ResolvedMetadata>> load_metadata(const std::filesystem::path& path, core::HashId20& info_hash) {
  auto torrent_bytes = read_file(path);
  if (!torrent_bytes) return fail(std::move(torrent_bytes.error()));
  auto decoded = core::decode_torrent_metainfo(std::string_view(**torrent_bytes));
  if (!decoded) return fail(std::move(decoded.error()).context("error decoding " + path.string()));
  info_hash = decoded->meta.info_hash;
  auto info = core::info_to_owned(decoded->meta.info, *torrent_bytes);
  auto info_bytes = std::make_shared<const std::string>(decoded->info_bytes);
  auto metadata = build_torrent_metadata(std::move(info), *torrent_bytes, std::move(info_bytes));
  if (!metadata) return fail(std::move(metadata.error()));
  return std::make_shared<const ResolvedMetadata>(std::move(*metadata));
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Polls the controller until every selected piece is verified while live; the error text otherwise.
Result<std::uint64_t> wait_until_finished(const TorrentController& controller, double timeout_seconds,
                                          Clock::time_point started) {
  for (;;) {
    const TorrentStatus status = torrent_status(controller);
    if (status.state == StatusState::Error) return fail(status.error_text.value_or("torrent failed"));
    if (status.state == StatusState::Live && status.finished) {
      return status.live_status ? status.live_status->counters.verified_bytes : std::uint64_t{0};
    }
    if (seconds_since(started) > timeout_seconds) {
      return fail(fmt::format("not finished within {} s: {} of {} bytes", timeout_seconds, status.progress_bytes,
                              status.total_bytes));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

int run(const Options& options) {
  core::HashId20 info_hash;
  auto metadata = load_metadata(options.torrent, info_hash);
  if (!metadata) {
    std::fprintf(stderr, "error: %s\n", metadata.error().chain_text().c_str());
    return 1;
  }

  const Clock::time_point started = Clock::now();
  core::Runtime runtime(kWorkerThreads, kBlockingThreads);
  core::CancellationToken root;
  auto session = std::make_shared<BenchSession>(root);

  auto common = std::make_shared<TorrentCommon>();
  common->id = 1;
  common->info_hash = info_hash;
  common->peer_id = core::generate_peer_id(core::kClientCode, core::kPeerIdVersion);
  common->options.storage = TorrentStorageOptions{options.out, true};
  common->options.initial_peers = options.peers;
  common->session = session;
  common->storage_factory = std::make_shared<FilesystemStorageFactory>();
  common->span = VEZADIVO_SPAN(core::Level::Error, kTorrentStateTarget, "torrent", core::Span(), core::field("id", 1));
  common->connection.blocking = BlockingSectionPolicy{true, runtime.blocking_executor()};
  common->executor = runtime.executor();
  common->timer_executor = runtime.timer_executor();
  const std::shared_ptr<const TorrentCommon> shared_common = common;

  auto storage =
      FilesystemStorageFactory().create_filesystem_backend(shared_common->options.storage, (*metadata)->file_list);
  if (!storage) {
    std::fprintf(stderr, "error: %s\n", storage.error().chain_text().c_str());
    return 1;
  }
  auto init = std::make_shared<InitializingTorrent>(std::nullopt, std::move(*storage), shared_common, *metadata, false);
  auto controller = std::make_shared<TorrentController>(shared_common, *metadata, init, std::nullopt, false);

  auto [peers_tx, peers_rx] = core::unbounded_channel<tcp::endpoint>();
  for (const auto& peer : options.peers) (void)peers_tx.send(peer);
  int exit_status = 0;
  if (auto started_torrent = torrent_start(controller, std::move(peers_rx), false); !started_torrent) {
    std::fprintf(stderr, "error: %s\n", started_torrent.error().chain_text().c_str());
    exit_status = 1;
  } else if (auto bytes = wait_until_finished(*controller, options.timeout_seconds, started); !bytes) {
    std::fprintf(stderr, "error: %s\n", bytes.error().chain_text().c_str());
    exit_status = 1;
  } else {
    const double seconds = seconds_since(started);
    const double rate = seconds > 0 ? static_cast<double>(*bytes) / (1024.0 * 1024.0) / seconds : 0.0;
    std::printf("{\"bytes\":%llu,\"seconds\":%.3f,\"mib_per_s\":%.1f}\n", static_cast<unsigned long long>(*bytes),
                seconds, rate);
    std::fflush(stdout);
    if (options.seed_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(options.seed_seconds));
  }

  root.cancel();
  std::this_thread::sleep_for(kShutdownGrace);
  (void)torrent_pause(*controller);
  return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "error: %s\n%s\n", options.error().chain_text().c_str(), kUsage.data());
    return 2;
  }
  core::set_log_sink(std::make_shared<StderrSink>(), core::Level::Error);
  if (auto limit = vezadivo::raise_open_file_limit(); !limit) {
    std::fprintf(stderr, "warning: %s\n", limit.error().chain_text().c_str());
  }
  const int status = run(*options);
  core::set_log_sink(nullptr);
  return status;
}
