// The persistent node: started from "dht.json" and rewriting it every few seconds while it lives.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vezadivo_core/config_dir.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/durable_file.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/quoted.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_dht/dht.hpp"
#include "vezadivo_dht/persistence.hpp"

namespace vezadivo::dht {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Level;

constexpr std::string_view kPersistenceTarget = "vezadivo_dht::persistence";
constexpr core::Duration kPstDefaultDumpInterval = std::chrono::seconds(3);

std::string pst_quoted(const fs::path& path) { return core::quoted(path.native()); }

Error pst_fs_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return core::os_error(ec.value());
  }
  return Error(ec.message());
}

// Every process writes under its own temporary name, so two sharing a state file never write into
// one temporary file; the last rename wins.
fs::path pst_temporary_path(const fs::path& state_file) {
  return state_file.parent_path() / fmt::format("dht.json.tmp.{}", ::getpid());
}

Result<void> pst_sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(core::os_error(errno));
  }
}

// The file's text; none when it does not exist. A file beyond kDhtStateMaxBytes comes back cut
// just past the limit, which the reader then refuses.
Result<std::optional<std::string>> pst_read_state_file(const fs::path& state_file) {
  const auto context = [&state_file] { return fmt::format("error reading {}", pst_quoted(state_file)); };
  auto fd = core::open_fd_errno(state_file, O_RDONLY);
  if (!fd) {
    if (fd.error() == ENOENT) return std::optional<std::string>();
    return fail(core::os_error(fd.error()).context(context()));
  }
  auto text = core::read_to_end_fd(fd->get(), kDhtStateMaxBytes);
  if (!text) return fail(std::move(text.error()).context(context()));
  return std::optional<std::string>(std::move(*text));
}

// The stored state, or none when there is no file or its text is not a document we can read.
Result<std::optional<std::string>> pst_load_text(const fs::path& state_file, std::optional<DhtLoadedState>& loaded) {
  auto text = pst_read_state_file(state_file);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return text;
  auto state = (*text)->size() > kDhtStateMaxBytes
                   ? Result<DhtLoadedState>(fail(fmt::format("file larger than {} bytes", kDhtStateMaxBytes)))
                   : dht_load_state(**text, core::EngineClock::now());
  if (!state) {
    VEZADIVO_EVENT(core::Span(), Level::Warn, kPersistenceTarget,
                   fmt::format("cannot deserialize routing table: {}", state.error().chain_text()),
                   core::field("filename", pst_quoted(state_file)));
    return std::optional<std::string>();
  }
  VEZADIVO_EVENT(core::Span(), Level::Info, kPersistenceTarget, "loaded DHT routing table from",
                 core::field("filename", pst_quoted(state_file)));
  loaded.emplace(std::move(*state));
  return text;
}

DhtStartOptions pst_start_options(std::optional<DhtLoadedState> stored,
                                  const std::optional<core::CancellationToken>& token,
                                  const std::optional<std::vector<std::string>>& routers) {
  DhtStartOptions options;
  options.routers = routers;
  options.cancellation_token = token;
  if (stored) {
    options.listen_addr = stored->addr;
    options.node_id = stored->table.id;
    options.routing_table = std::move(stored->table);
    // None stored: the node makes a new one from the stored id.
    options.peer_store = std::move(stored->peer_store);
  }
  return options;
}

// Never ends by itself: the node's token stops it while it sleeps; a dump, once begun, runs to its end.
asio::awaitable<Result<void>> pst_dump_loop(DhtHandle node, fs::path state_file, core::Duration interval,
                                            core::Span span) {
  const fs::path temporary = pst_temporary_path(state_file);
  for (;;) {
    VEZADIVO_EVENT(span, Level::Trace, kPersistenceTarget,
                   fmt::format("sleeping for {}", core::duration_debug_text(interval)));
    co_await core::sleep_for(interval);
    auto dumped = dht_dump_to_file(*node, state_file, temporary);
    if (dumped) {
      VEZADIVO_EVENT(span, Level::Trace, kPersistenceTarget, "dumped DHT",
                     core::field("filename", pst_quoted(state_file)));
    } else {
      VEZADIVO_EVENT(span, Level::Error, kPersistenceTarget,
                     fmt::format("error dumping DHT: {}", dumped.error().chain_text()),
                     core::field("filename", pst_quoted(state_file)));
    }
  }
}

}  // namespace

Result<void> dht_dump_to_file(const DhtState& node, const fs::path& state_file, const fs::path& temporary) {
  auto fd = core::open_fd(temporary, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("error opening {}", pst_quoted(temporary))));

  // Serialized in memory so the table's writers wait for the text only, not for the disk.
  const std::string text =
      dht_with_state_for_dump(node, [](const SocketAddr& addr, const RoutingTable& table, const PeerStore& peers) {
        return dht_serialize(addr, table, peers, core::EngineClock::now());
      });

  // Synced before the rename, so a crash leaves the old file or the new one, never a torn one.
  auto written = core::write_all_fd(
      fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (written) written = pst_sync_fd(fd->get());
  if (written && ::close(fd->release()) != 0 && errno != EINTR) written = fail(core::os_error(errno));
  if (!written) {
    return fail(std::move(written.error())
                    .context(fmt::format("error serializing DHT routing table to {}", pst_quoted(temporary))));
  }
  VEZADIVO_EVENT(core::Span(), Level::Trace, kPersistenceTarget,
                 fmt::format("dumped DHT to {}", pst_quoted(temporary)));

  if (::rename(temporary.c_str(), state_file.c_str()) != 0) {
    return fail(core::os_error(errno).context(
        fmt::format("error renaming {} to {}", pst_quoted(temporary), pst_quoted(state_file))));
  }
  // The rename itself survives a crash only once its folder is synced.
  fs::path folder = state_file.parent_path();
  if (folder.empty()) folder = ".";
  auto dir = core::open_fd(folder, O_RDONLY | O_DIRECTORY);
  Result<void> synced = dir ? pst_sync_fd(dir->get()) : fail(std::move(dir.error()));
  if (!synced) {
    return fail(std::move(synced.error()).context(fmt::format("error syncing dir {}", pst_quoted(folder))));
  }
  return {};
}

// g++ 12 reports asio's frame allocation and release as mismatched in this coroutine (a known false
// positive of its coroutine lowering); the pair is asio's aligned_new/aligned_delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<DhtHandle>> dht_start_persistent(asio::any_io_executor executor,
                                                         std::optional<DhtPersistenceSettings> settings,
                                                         std::optional<core::CancellationToken> token,
                                                         std::optional<std::vector<std::string>> routers) {
  const DhtPersistenceSettings given = settings.value_or(DhtPersistenceSettings{});
  fs::path state_file;
  if (given.state_file) {
    state_file = *given.state_file;
  } else {
    auto dirs = core::project_config_dir("dht");
    if (!dirs) co_return fail(std::move(dirs.error()));
    state_file = dirs->cache_dir / "dht.json";
  }
  const core::Duration interval = given.dump_interval.value_or(kPstDefaultDumpInterval);
  VEZADIVO_EVENT(core::Span(), Level::Info, kPersistenceTarget, "will store DHT routing table periodically",
                 core::field("filename", pst_quoted(state_file)));

  if (const fs::path folder = state_file.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) co_return fail(pst_fs_error(ec).context(fmt::format("error creating dir {}", pst_quoted(folder))));
  }

  std::optional<DhtLoadedState> stored;
  auto text = pst_load_text(state_file, stored);
  if (!text) co_return fail(std::move(text.error()));
  std::optional<SocketAddr> stored_addr;
  if (stored) stored_addr = stored->addr;

  Result<DhtHandle> node = co_await dht_start(executor, pst_start_options(std::move(stored), token, routers));
  // The port we had may be someone else's now; the id and the table are still ours, so only the
  // port is given up (any free one on the same address).
  if (!node && stored_addr && node.error().message().starts_with("error binding socket")) {
    auto again = dht_load_state(**text, core::EngineClock::now());
    if (!again) co_return fail(std::move(node.error()));
    again->addr = SocketAddr(stored_addr->address(), 0);
    VEZADIVO_EVENT(core::Span(), Level::Warn, kPersistenceTarget,
                   fmt::format("cannot listen on stored DHT address {}, using any free port: {}",
                               core::endpoint_text(*stored_addr), node.error().chain_text()),
                   core::field("filename", pst_quoted(state_file)));
    auto retried = co_await dht_start(executor, pst_start_options(std::move(again).value(), token, routers));
    node = std::move(retried);
  }
  if (!node) co_return fail(std::move(node.error()));

  core::Span span = VEZADIVO_SPAN(Level::Error, kPersistenceTarget, "dht_persistence", core::Span());
  (void)core::spawn_traced_task(executor, span, (*node)->cancellation_token,
                                pst_dump_loop(*node, std::move(state_file), interval, span));
  co_return std::move(*node);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vezadivo::dht
