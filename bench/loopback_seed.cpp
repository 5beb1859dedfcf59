// Seeds one torrent through the session's listener: the transfer benchmark's engine-side seeder. Its
// session has a listen port range, and no DHT, persistence, limits or blocklist; the torrent is added
// over the files in DIR (the torrent's own folder) and checked. Once it seeds it prints
// "PORT INFO_HASH_HEX TORRENT_PATH" (the line the libtorrent seeder prints), and it runs until its
// stdin closes, SIGTERM or SIGINT, or the time-out; then it prints {"uploaded_bytes":..} and exits 0.
//
// usage: loopback_seed --torrent FILE --data DIR [--ports FIRST-LAST] [--timeout SECONDS]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <csignal>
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
#include <variant>

#include "bench_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"

namespace {

using vezadivo::bench::run_on;
using vezadivo::bench::StderrSink;

using namespace vezadivo;
using bench::Clock;
using bench::parse_number;
using bench::read_whole_file;
using bench::seconds_since;

// As the downloader: one engine worker, one blocking thread for the disk.
constexpr std::size_t kWorkerThreads = 1;
constexpr std::size_t kBlockingThreads = 1;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr int kStdinPollMs = 200;
constexpr auto kShutdownGrace = std::chrono::milliseconds(100);

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

struct Options {
  std::filesystem::path torrent;
  std::filesystem::path data;
  PortRange ports{6881, 6900};
  double timeout_seconds = 3600;
};

constexpr std::string_view kUsage =
    "usage: loopback_seed --torrent FILE --data DIR [--ports FIRST-LAST] [--timeout SECONDS]";

// "FIRST-LAST", both included.
std::optional<PortRange> parse_ports(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = parse_number<std::uint16_t>(text.substr(0, dash));
  const auto last = parse_number<std::uint16_t>(text.substr(dash + 1));
  if (!first || !last || *first == 0 || *last < *first || *last == 65535) return std::nullopt;
  return PortRange{*first, static_cast<std::uint16_t>(*last + 1)};
}

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--torrent") {
      options.torrent = value;
    } else if (arg == "--data") {
      options.data = value;
    } else if (arg == "--ports") {
      auto ports = parse_ports(value);
      if (!ports) return fail(fmt::format("bad port range {}", value));
      options.ports = *ports;
    } else if (arg == "--timeout") {
      auto seconds = parse_number<double>(value);
      if (!seconds || *seconds <= 0) return fail(fmt::format("bad number of seconds {}", value));
      options.timeout_seconds = *seconds;
    } else {
      return fail(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.torrent.empty() || options.data.empty()) return fail("missing argument");
  return options;
}

// Waits until the check has found every piece and the torrent is live.
Result<void> wait_until_seeding(const TorrentController& controller, double timeout_seconds, Clock::time_point started) {
  for (;;) {
    const TorrentStatus status = torrent_status(controller);
    if (status.state == StatusState::Error) return fail(status.error_text.value_or("torrent failed"));
    if (status.state == StatusState::Live && status.finished) return {};
    if (status.state == StatusState::Live) {
      return fail(fmt::format("the data is incomplete: {} of {} bytes", status.progress_bytes, status.total_bytes));
    }
    if (seconds_since(started) > timeout_seconds) return fail("not seeding in time");
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Until stdin reaches its end, a stop signal comes, or the time-out passes.
void wait_for_stop(double timeout_seconds, Clock::time_point started) {
  while (stop_requested == 0 && seconds_since(started) < timeout_seconds) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, kStdinPollMs) <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

int run(const Options& options) {
  auto torrent_bytes = read_whole_file(options.torrent);
  if (!torrent_bytes) {
    std::fprintf(stderr, "error: %s\n", torrent_bytes.error().chain_text().c_str());
    return 1;
  }
  const Clock::time_point started = Clock::now();
  core::Runtime runtime(kWorkerThreads, kBlockingThreads);
  // Disk work goes to the blocking pool, though engine tasks have one worker only.
  SessionRuntime where = SessionRuntime::of(runtime);
  where.multi_threaded = true;
  SessionSettings settings;
  settings.dht_disabled = true;
  settings.dht_persistence_disabled = true;
  settings.listen_ports = options.ports;
  auto session = run_on(runtime, new_session_boxed(where, options.data, std::move(settings)));
  if (!session) {
    std::fprintf(stderr, "error: %s\n", session.error().chain_text().c_str());
    return 1;
  }

  AddTorrentSettings add;
  add.output_folder = options.data.string();
  add.allow_overwrite = true;
  auto added = run_on(runtime, add_torrent(*session, TorrentSource::metainfo(*torrent_bytes), std::move(add)));
  std::shared_ptr<TorrentController> controller;
  core::HashId20 info_hash{};
  if (added) {
    if (const auto* created = std::get_if<AddOutcome::Created>(&added->value)) {
      controller = created->torrent;
      info_hash = controller->info_hash();
    }
  }
  int exit_status = 0;
  if (!controller) {
    std::fprintf(stderr, "error: %s\n", added ? "torrent was not added" : added.error().chain_text().c_str());
    exit_status = 1;
  } else if (auto seeding = wait_until_seeding(*controller, options.timeout_seconds, started); !seeding) {
    std::fprintf(stderr, "error: %s\n", seeding.error().chain_text().c_str());
    exit_status = 1;
  } else {
    std::printf("%u %s %s\n", static_cast<unsigned>((*session)->listen_port().value_or(0)),
                core::hash_id_hex(info_hash).c_str(), std::filesystem::absolute(options.torrent).string().c_str());
    std::fflush(stdout);
    wait_for_stop(options.timeout_seconds, started);
    std::printf("{\"uploaded_bytes\":%llu}\n", static_cast<unsigned long long>(torrent_status(*controller).uploaded_bytes));
    std::fflush(stdout);
  }

  (*session)->cancellation_token().cancel();
  std::this_thread::sleep_for(kShutdownGrace);
  if (controller) (void)torrent_pause(*controller);
  return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "error: %s\n%s\n", options.error().chain_text().c_str(), kUsage.data());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  core::set_log_sink(std::make_shared<StderrSink>(), core::Level::Error);
  if (auto limit = vezadivo::raise_open_file_limit(); !limit) {
    std::fprintf(stderr, "warning: %s\n", limit.error().chain_text().c_str());
  }
  const int status = run(*options);
  core::set_log_sink(nullptr);
  return status;
}
