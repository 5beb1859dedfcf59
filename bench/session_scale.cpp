// The many-torrents benchmark: how long a session takes to restore a large store, how much memory it
// peaks at, and what seeding them costs while nothing happens.
//
// usage: session_scale --setup DIR [--torrents N]
//        session_scale --measure DIR [--idle-seconds N] [--timeout SECONDS]
//   --setup    generates N (default 1000) one-file torrents of 64 KiB in 16 KiB pieces: data in
//              DIR/data, metainfo files in DIR/torrents, and adds them all through a session whose
//              JSON store is DIR/store (fast resume on, no DHT); returns once none is initializing.
//   --measure  builds a session on that store and prints one JSON line
//              {"torrents":..,"start_s":..,"peak_rss_mib":..,"idle_rss_mib":..,"idle_cpu_percent":..}:
//              start_s from the call until every torrent is live or paused, peak_rss_mib the
//              process's high-water mark at the end (start_peak_rss_mib: once all are ready), and
//              over the idle seconds the resident memory at their end and the process's CPU time
//              (user + sys) as a percentage of one core.
// Two invocations, so that the measurement's peak memory is its own. The XDG folders point into DIR.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bench_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace {

using vezadivo::bench::run_on;
using vezadivo::bench::StderrSink;

using namespace vezadivo;
using bench::Clock;
using bench::parse_number;
using bench::seconds_since;

constexpr std::size_t kPieceLength = 16 * 1024;
constexpr std::size_t kPiecesPerTorrent = 4;
constexpr std::size_t kTorrentLength = kPieceLength * kPiecesPerTorrent;
constexpr auto kPollInterval = std::chrono::milliseconds(2);
// Lets the tasks see the cancellation and unwind before the runtime goes.
constexpr auto kShutdownGrace = std::chrono::milliseconds(200);
// A real listener, so the session seeds as an application's would; a range, in case one is taken.
constexpr PortRange kListenPorts{46881, 46981};

enum class Mode { Setup, Measure };

struct Options {
  Mode mode = Mode::Setup;
  std::filesystem::path dir;
  std::size_t torrents = 1000;
  double idle_seconds = 30;
  double timeout_seconds = 600;
};

constexpr std::string_view kUsage =
    "usage: session_scale --setup DIR [--torrents N]\n"
    "       session_scale --measure DIR [--idle-seconds N] [--timeout SECONDS]";

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  bool have_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--setup" || arg == "--measure") {
      if (have_mode) return fail("give one of --setup and --measure");
      have_mode = true;
      options.mode = arg == "--setup" ? Mode::Setup : Mode::Measure;
      options.dir = std::filesystem::absolute(value);
    } else if (arg == "--torrents") {
      auto n = parse_number<std::size_t>(value);
      if (!n || *n == 0 || *n > 99999) return fail(fmt::format("bad number of torrents {}", value));
      options.torrents = *n;
    } else if (arg == "--idle-seconds" || arg == "--timeout") {
      auto seconds = parse_number<double>(value);
      if (!seconds || *seconds < 0) return fail(fmt::format("bad number of seconds {}", value));
      (arg == "--idle-seconds" ? options.idle_seconds : options.timeout_seconds) = *seconds;
    } else {
      return fail(fmt::format("unknown argument {}", arg));
    }
  }
  if (!have_mode) return fail("give one of --setup and --measure");
  return options;
}

std::filesystem::path store_dir(const Options& o) { return o.dir / "store"; }
std::filesystem::path data_dir(const Options& o) { return o.dir / "data"; }
std::filesystem::path torrents_dir(const Options& o) { return o.dir / "torrents"; }

// Nothing of the benchmark lands in the user's own folders.
void use_private_xdg_home(const Options& options) {
  const std::filesystem::path home = options.dir / "xdg";
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
}

Result<std::shared_ptr<TorrentSession>> open_session(core::Runtime& runtime, const Options& options) {
  SessionRuntime where = SessionRuntime::of(runtime);
  where.multi_threaded = true;
  SessionSettings settings;
  settings.dht_disabled = true;
  settings.dht_persistence_disabled = true;
  settings.fastresume = true;
  settings.listen_ports = kListenPorts;
  settings.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{store_dir(options)}};
  return run_on(runtime, new_session_boxed(where, data_dir(options), std::move(settings)));
}

void close_session(std::shared_ptr<TorrentSession>& session) {
  session->cancellation_token().cancel();
  std::this_thread::sleep_for(kShutdownGrace);
  session.reset();
}

struct PhaseCounts {
  std::size_t total = 0;
  std::size_t initializing = 0;
  std::size_t ready = 0;  // live or paused
  std::size_t error = 0;
};

PhaseCounts count_phases(const TorrentSession& session) {
  PhaseCounts counts;
  for_each_torrent(session, [&counts](std::size_t, const std::shared_ptr<TorrentController>& torrent) {
    ++counts.total;
    switch (torrent->phase_kind()) {
      case TorrentPhaseKind::Initializing: ++counts.initializing; break;
      case TorrentPhaseKind::Live:
      case TorrentPhaseKind::Paused: ++counts.ready; break;
      case TorrentPhaseKind::Error: ++counts.error; break;
      case TorrentPhaseKind::None: break;
    }
  });
  return counts;
}

// Bytes unique to torrent i, so no two share an info hash.
std::string torrent_data(std::size_t index) {
  std::string data(kTorrentLength, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (index + 1);
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

std::string metainfo_of(const std::string& name, const std::string& data) {
  std::string pieces;
  for (std::size_t offset = 0; offset < data.size(); offset += kPieceLength) {
    const auto digest = sha1::sha1_of(std::string_view(data).substr(offset, kPieceLength));
    pieces.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return fmt::format("d4:infod6:lengthi{}e4:name{}:{}12:piece lengthi{}e6:pieces{}:{}ee", data.size(), name.size(),
                     name, kPieceLength, pieces.size(), pieces);
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

int setup(const Options& options) {
  std::error_code ec;
  std::filesystem::remove_all(store_dir(options), ec);
  for (const auto& dir : {store_dir(options), data_dir(options), torrents_dir(options)}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "error: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
  }

  core::Runtime runtime;
  auto session = open_session(runtime, options);
  if (!session) {
    std::fprintf(stderr, "error: %s\n", session.error().chain_text().c_str());
    return 1;
  }
  int status = 0;
  for (std::size_t i = 0; i < options.torrents && status == 0; ++i) {
    const std::string name = fmt::format("t{:05}.bin", i);
    const std::string data = torrent_data(i);
    auto bytes = std::make_shared<const std::string>(metainfo_of(name, data));
    for (auto written : {write_file(data_dir(options) / name, data),
                         write_file(torrents_dir(options) / fmt::format("t{:05}.torrent", i), *bytes)}) {
      if (!written) {
        std::fprintf(stderr, "error: %s\n", written.error().chain_text().c_str());
        status = 1;
      }
    }
    if (status != 0) break;
    AddTorrentSettings add;
    add.output_folder = data_dir(options).string();
    add.allow_overwrite = true;
    auto added = run_on(runtime, add_torrent(*session, TorrentSource::metainfo(std::move(bytes)), std::move(add)));
    if (!added || !std::holds_alternative<AddOutcome::Created>(added->value)) {
      std::fprintf(stderr, "error: torrent %zu: %s\n", i, added ? "not created" : added.error().chain_text().c_str());
      status = 1;
    }
  }

  const Clock::time_point started = Clock::now();
  while (status == 0) {
    const PhaseCounts counts = count_phases(**session);
    if (counts.error > 0) {
      std::fprintf(stderr, "error: %zu torrents failed\n", counts.error);
      status = 1;
    } else if (counts.total == options.torrents && counts.initializing == 0) {
      std::fprintf(stderr, "setup: %zu torrents added and checked in %s\n", counts.total, options.dir.c_str());
      break;
    } else if (seconds_since(started) > options.timeout_seconds) {
      std::fprintf(stderr, "error: %zu of %zu still initializing\n", counts.initializing, counts.total);
      status = 1;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  close_session(*session);
  return status;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in MiB.
double status_mib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return static_cast<double>(std::strtoull(line.c_str() + key.size(), nullptr, 10)) / 1024.0;
  }
  return -1;
}

int measure(const Options& options) {
  if (!std::filesystem::is_directory(store_dir(options))) {
    std::fprintf(stderr, "error: no store in %s: run --setup first\n", options.dir.c_str());
    return 1;
  }
  const Clock::time_point started = Clock::now();
  core::Runtime runtime;
  auto session = open_session(runtime, options);
  if (!session) {
    std::fprintf(stderr, "error: %s\n", session.error().chain_text().c_str());
    return 1;
  }
  int status = 0;
  PhaseCounts counts;
  double start_seconds = 0;
  for (;;) {
    counts = count_phases(**session);
    if (counts.error > 0) {
      std::fprintf(stderr, "error: %zu torrents failed\n", counts.error);
      status = 1;
      break;
    }
    if (counts.total > 0 && counts.ready == counts.total) {
      start_seconds = seconds_since(started);
      break;
    }
    if (seconds_since(started) > options.timeout_seconds) {
      std::fprintf(stderr, "error: %zu of %zu ready\n", counts.ready, counts.total);
      status = 1;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (status == 0) {
    const double start_hwm = status_mib("VmHWM:");
    const double cpu_before = cpu_seconds();
    const Clock::time_point idle_from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options.idle_seconds));
    const double idle_wall = seconds_since(idle_from);
    const double idle_cpu = cpu_seconds() - cpu_before;
    const double idle_rss = status_mib("VmRSS:");
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The kernel updates the two counters at different moments; the larger is the peak.
    const double peak_rss = std::max(static_cast<double>(usage.ru_maxrss) / 1024.0, status_mib("VmHWM:"));
    std::printf(
        "{\"torrents\":%zu,\"start_s\":%.3f,\"peak_rss_mib\":%.1f,\"start_peak_rss_mib\":%.1f,"
        "\"idle_rss_mib\":%.1f,\"idle_seconds\":%.1f,\"idle_cpu_percent\":%.3f,\"worker_threads\":%zu}\n",
        counts.total, start_seconds, peak_rss, start_hwm, idle_rss, idle_wall,
        idle_wall > 0 ? 100.0 * idle_cpu / idle_wall : 0.0, runtime.worker_count());
    std::fflush(stdout);
    if (counts.total != options.torrents) {
      std::fprintf(stderr, "warning: the store held %zu torrents\n", counts.total);
    }
  }
  close_session(*session);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "error: %s\n%s\n", options.error().chain_text().c_str(), kUsage.data());
    return 2;
  }
  use_private_xdg_home(*options);
  core::set_log_sink(std::make_shared<StderrSink>(), core::Level::Error);
  if (auto limit = vezadivo::raise_open_file_limit(); !limit) {
    std::fprintf(stderr, "warning: %s\n", limit.error().chain_text().c_str());
  }
  const int status = options->mode == Mode::Setup ? setup(*options) : measure(*options);
  core::set_log_sink(nullptr);
  return status;
}
