// Downloads one torrent from given peers through the session's own add path (for a magnet link, the
// metadata first, from the same peers) and prints {"bytes":..,"seconds":..,"mib_per_s":..}: the
// transfer benchmark's client. A test tool: its session keeps its store in a temporary folder and
// runs without DHT, fast resume, limits or blocklist. DIR is the torrent's own folder.
//
// usage: loopback_download (--torrent FILE | --magnet LINK) --out DIR --peer HOST:PORT [--peer HOST:PORT ...]
//                          [--seed-seconds N] [--timeout SECONDS]
// Exit status 0 only when every piece is verified.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"

namespace {

using vezadivo::bench::run_on;
using vezadivo::bench::StderrSink;

using namespace vezadivo;
using boost::asio::ip::tcp;
using bench::Clock;
using bench::parse_number;
using bench::read_whole_file;
using bench::seconds_since;

// Engine tasks are light (one peer); the blocking pool writes and hashes.
constexpr std::size_t kWorkerThreads = 1;
constexpr std::size_t kBlockingThreads = 1;
// Completion is noticed up to about one interval late, and that delay is part of the reported
// seconds.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Lets the tasks see the cancellation and unwind before the runtime goes.
constexpr auto kShutdownGrace = std::chrono::milliseconds(100);

// After parse_options succeeds, exactly one of torrent and magnet is set, out is set and there is
// at least one peer.
struct Options {
  std::filesystem::path torrent;
  std::string magnet;
  std::filesystem::path out;
  std::vector<tcp::endpoint> peers;
  // How long to stay up after the result is printed; 0 goes straight to shutdown.
  double seed_seconds = 0;
  // Counted from before the runtime is built, so session start and adding the torrent use up part
  // of it.
  double timeout_seconds = 600;
};

// Printed through data() with %s, which relies on the terminating null of the string literal.
constexpr std::string_view kUsage =
    "usage: loopback_download (--torrent FILE | --magnet LINK) --out DIR --peer HOST:PORT [--peer HOST:PORT ...] "
    "[--seed-seconds N] [--timeout SECONDS]";

// "127.0.0.1:6881" or "[::1]:6881".
std::optional<tcp::endpoint> parse_peer(std::string_view text) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:6881"
  // splits at index 5 into "[::1]" and "6881", and the brackets are then taken off.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port_text = text.substr(colon + 1);
  // Wider than a port, so 70000 parses and is then turned down by the range check instead of
  // failing to fit; the cast at the end loses nothing.
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters, as in "6881x"; port 0 cannot be connected to.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return std::nullopt;
  boost::system::error_code bad;
  // Takes numeric addresses only, so "localhost" is refused. The error code overload reports that
  // without throwing.
  const auto address = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

Result<Options> parse_options(int argc, char** argv) {
  Options options;
  // Arguments are read in pairs of flag and value. A repeated --peer adds to the list, while for
  // the other flags the last value wins.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Tested before the flag is recognised, so an unknown flag in last place is also reported as
    // needing a value.
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--torrent") {
      options.torrent = value;
    } else if (arg == "--magnet") {
      options.magnet = value;
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--peer") {
      auto peer = parse_peer(value);
      if (!peer) return fail(fmt::format("bad peer address {}", value));
      options.peers.push_back(*peer);
    } else if (arg == "--seed-seconds" || arg == "--timeout") {
      auto seconds = parse_number<double>(value);
      if (!seconds || *seconds < 0) return fail(fmt::format("bad number of seconds {}", value));
      (arg == "--seed-seconds" ? options.seed_seconds : options.timeout_seconds) = *seconds;
    } else {
      return fail(fmt::format("unknown argument {}", arg));
    }
  }
  // Equal emptiness means that both were given or neither was; both cases are refused.
  if (options.torrent.empty() == options.magnet.empty()) return fail("give one of --torrent and --magnet");
  if (options.out.empty() || options.peers.empty()) return fail("missing argument");
  return options;
}

// Polls the controller until every selected piece is verified while live; the error text otherwise.
Result<std::uint64_t> wait_until_finished(const TorrentController& controller, double timeout_seconds,
                                          Clock::time_point started) {
  // Failure and completion are looked at before the time-out, so a download that is complete at
  // the last poll still counts. The sleep blocks only the calling thread; the engine works on the
  // runtime's threads.
  for (;;) {
    const TorrentStatus status = torrent_status(controller);
    if (status.state == StatusState::Error) return fail(status.error_text.value_or("torrent failed"));
    if (status.state == StatusState::Live && status.finished) {
      // Without live counters the result is 0 bytes, not an error.
      return status.live_status ? status.live_status->counters.verified_bytes : std::uint64_t{0};
    }
    if (seconds_since(started) > timeout_seconds) {
      return fail(fmt::format("not finished within {} s: {} of {} bytes", timeout_seconds, status.progress_bytes,
                              status.total_bytes));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// A folder of its own under the system's temporary folder, removed when dropped.
class TempFolder {
 public:
  // A failed mkdtemp leaves path_ empty instead of throwing; run() tests for that before it goes
  // on.
  TempFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "loopback-download-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempFolder() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would own the same folder and remove it while the other still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Returns the exit status: 0 after a verified download, 1 for a failure. Early returns happen only
// before there is a session; later failures set exit_status and go through the shared shutdown at
// the end.
int run(const Options& options) {
  std::optional<TorrentSource> source;
  if (!options.magnet.empty()) {
    source = TorrentSource::link(options.magnet);
  } else {
    auto torrent_bytes = read_whole_file(options.torrent);
    if (!torrent_bytes) {
      std::fprintf(stderr, "error: %s\n", torrent_bytes.error().chain_text().c_str());
      return 1;
    }
    source = TorrentSource::metainfo(std::move(*torrent_bytes));
  }
  // Declared before the runtime and the session, hence destroyed after them: the store folder goes
  // only when nothing of the engine is left to use it.
  const TempFolder store;
  if (store.path().empty()) {
    std::fprintf(stderr, "error: cannot make a temporary folder\n");
    return 1;
  }

  // The clock starts after a metainfo file has been read but before the runtime exists, so the
  // seconds include session start and, for a magnet link, fetching the metadata.
  const Clock::time_point started = Clock::now();
  core::Runtime runtime(kWorkerThreads, kBlockingThreads);
  // Disk work goes to the blocking pool, though engine tasks have one worker only.
  SessionRuntime where = SessionRuntime::of(runtime);
  where.multi_threaded = true;
  SessionSettings settings;
  settings.dht_disabled = true;
  // The JSON store goes into the temporary folder, so each run begins with an empty one.
  settings.persistence = PersistenceSetting{PersistenceSetting::JsonFolder{store.path()}};
  auto session = run_on(runtime, new_session_boxed(where, options.out, std::move(settings)));
  if (!session) {
    std::fprintf(stderr, "error: %s\n", session.error().chain_text().c_str());
    return 1;
  }

  AddTorrentSettings add;
  add.output_folder = options.out.string();
  // The given peers go in with the torrent; with DHT off, a magnet link gets its metadata from
  // them.
  add.initial_peers = options.peers;
  add.allow_overwrite = true;
  auto added = run_on(runtime, add_torrent(*session, std::move(*source), std::move(add)));
  std::shared_ptr<TorrentController> controller;
  if (added) {
    // Any outcome other than Created leaves the controller null, which is handled below as a
    // failure although the call itself succeeded.
    if (const auto* created = std::get_if<AddOutcome::Created>(&added->value)) controller = created->torrent;
  }
  int exit_status = 0;
  if (!controller) {
    std::fprintf(stderr, "error: %s\n", added ? "torrent was not added" : added.error().chain_text().c_str());
    exit_status = 1;
  } else if (auto bytes = wait_until_finished(*controller, options.timeout_seconds, started); !bytes) {
    std::fprintf(stderr, "error: %s\n", bytes.error().chain_text().c_str());
    exit_status = 1;
  } else {
    const double seconds = seconds_since(started);
    // Bytes to MiB, then per second: 1073741824 bytes in 4 s print as 256.0. The guard avoids
    // dividing by zero.
    const double rate = seconds > 0 ? static_cast<double>(*bytes) / (1024.0 * 1024.0) / seconds : 0.0;
    std::printf("{\"bytes\":%llu,\"seconds\":%.3f,\"mib_per_s\":%.1f}\n", static_cast<unsigned long long>(*bytes),
                seconds, rate);
    // Output to a pipe is buffered, so without the flush a waiting reader would see the result
    // only after the seeding time.
    std::fflush(stdout);
    if (options.seed_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(options.seed_seconds));
  }

  (*session)->cancellation_token().cancel();
  // Comes after the cancellation and before the locals are destroyed, while the runtime's threads
  // can still run the tasks to their end.
  std::this_thread::sleep_for(kShutdownGrace);
  // The result is dropped because the exit status is already decided.
  if (controller) (void)torrent_pause(*controller);
  return exit_status;
}

}  // namespace

// Exit status 2 means bad usage, as opposed to 1 for a failed download. The log sink is installed
// before the session exists and taken out after run() has destroyed it, so errors during shutdown
// still reach stderr.
int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "error: %s\n%s\n", options.error().chain_text().c_str(), kUsage.data());
    return 2;
  }
  core::set_log_sink(std::make_shared<StderrSink>(), core::Level::Error);
  // A failure here only warns, and the download goes ahead with the limit as it is.
  if (auto limit = vezadivo::raise_open_file_limit(); !limit) {
    std::fprintf(stderr, "warning: %s\n", limit.error().chain_text().c_str());
  }
  const int status = run(*options);
  core::set_log_sink(nullptr);
  return status;
}
