// A small live torrent for tests: an in-memory session, a torrent of four files built from a
// bencoded info dictionary in a temporary folder, a runtime, a manual clock and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "poll.hpp"
#include "storage_test_support.hpp"
#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/chunk_tracker.hpp"
#include "vezadivo/limits.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo/torrent_state/live/peer.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/sync/oneshot.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo::live_test {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr std::string_view kSpawnTarget = "vezadivo_core::spawn_utils";

// The session as a torrent sees it, in memory.
class FakeSession final : public SessionServices {
 public:
  explicit FakeSession(core::CancellationToken token) : token_(std::move(token)) {}

  [[nodiscard]] core::CancellationToken cancellation_token() const override { return token_; }
  [[nodiscard]] std::shared_ptr<SessionCounters> counters() const override { return counters_; }
  [[nodiscard]] const TransferLimits& rate_limits() const override { return *limits_; }
  [[nodiscard]] bool blocklist_contains(const boost::asio::ip::address& ip) const override {
    std::lock_guard lock(mutex_);
    return blocked_.contains(ip);
  }

  [[nodiscard]] core::Semaphore initial_check_semaphore() const override { return init_permits_; }
  [[nodiscard]] std::shared_ptr<HaveBitfieldStore> have_bitfield_store() const override {
    std::lock_guard lock(mutex_);
    return store_;
  }
  void set_have_bitfield_store(std::shared_ptr<HaveBitfieldStore> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
  }

  void block(const boost::asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    blocked_.insert(ip);
  }
  [[nodiscard]] SessionCounters& session_counters() const { return *counters_; }

 private:
  core::CancellationToken token_;
  std::shared_ptr<SessionCounters> counters_ = std::make_shared<SessionCounters>();
  std::unique_ptr<TransferLimits> limits_ = make_transfer_limits(0, 0);
  core::Semaphore init_permits_{kConcurrentInitialChecks};
  mutable std::mutex mutex_;
  std::set<boost::asio::ip::address> blocked_;
  std::shared_ptr<HaveBitfieldStore> store_ = std::make_shared<NoopHaveBitfieldStore>();
};

struct ShapeFile {
  std::vector<std::string> path;
  std::uint64_t length = 0;
};

struct TorrentShape {
  std::uint32_t piece_length = 4 * core::kChunkSize;
  // Deliberately out of path order; 9 full pieces and a short last one (10 pieces).
  std::vector<ShapeFile> files = {
      {{"b", "x"}, 100000}, {{"a-b"}, 200000}, {{"a", "b"}, 199824}, {{"a", "a"}, 100000}};
  std::vector<std::uint32_t> have = {2};
  std::uint32_t upload_limit = 0;  // the torrent's own, bytes per second
  std::optional<core::Duration> read_write_timeout;
};

inline std::string bstr(std::string_view s) { return fmt::format("{}:{}", s.size(), s); }

// Keys in bencode order: files, name, piece length, pieces.
// Fake piece hashes unless given.
inline std::string info_dict_bytes(const TorrentShape& shape, std::string hashes = {}) {
  std::uint64_t total = 0;
  std::string files = "l";
  for (const ShapeFile& file : shape.files) {
    files += fmt::format("d6:lengthi{}e4:pathl", file.length);
    for (const auto& part : file.path) files += bstr(part);
    files += "ee";
    total += file.length;
  }
  files += "e";
  const std::uint64_t pieces = (total + shape.piece_length - 1) / shape.piece_length;
  if (hashes.empty()) hashes.assign(pieces * 20, '\x5a');
  return "d5:files" + files + "4:name" + bstr("live") + fmt::format("12:piece lengthi{}e", shape.piece_length) +
         "6:pieces" + bstr(hashes) + "e";
}

inline tcp::endpoint ep(const char* ip, unsigned short port) {
  return {boost::asio::ip::make_address(ip), port};
}

// Polls in real time; true once `done` holds. The timeout only bounds a failing test.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  return ::vezadivo::test_support::poll_until(done, timeout);
}

inline std::optional<PeerStatusKind> status_of(const LiveTorrent& live, const tcp::endpoint& addr) {
  return live.peer_table.get(addr, [](const PeerEntry& entry) { return entry.status.kind(); });
}

inline std::shared_ptr<PeerActivityCounters> counters_of(const LiveTorrent& live, const tcp::endpoint& addr) {
  return live.peer_table.get(addr, [](const PeerEntry& entry) { return entry.counters; }).value_or(nullptr);
}

// Queued, connecting, live, dead, not needed.
inline std::array<std::uint32_t, 5> status_counts(const PeerStateCounts& c) {
  return {c.queued.load(), c.connecting.load(), c.live.load(), c.dead.load(), c.not_needed.load()};
}

inline core::HashId20 peer_id_of(std::uint8_t fill) {
  core::HashId20 id;
  id.bytes.fill(fill);
  return id;
}

// A new Queued entry moved to `status` through the table, so every counter moves as in the engine.
inline void put_peer(LiveTorrent& live, const tcp::endpoint& addr, PeerStatus status) {
  ASSERT_TRUE(live.peer_table.add_if_new(addr).has_value());
  if (status.kind() == PeerStatusKind::Queued) return;
  ASSERT_TRUE(live.peer_table.get_mut(addr, [&](PeerEntry& entry) {
    (void)live.peer_table.set_peer_state(entry, std::move(status));
  }));
}

inline PeerStatus status_value(PeerStatusKind kind) {
  auto [tx, rx] = core::unbounded_channel<PeerWriterCommand>();
  switch (kind) {
    case PeerStatusKind::Queued:
      return PeerStatus{PeerStatus::Queued{}};
    case PeerStatusKind::Connecting:
      return PeerStatus{PeerStatus::Connecting{tx}};
    case PeerStatusKind::Live:
      return PeerStatus{live_peer_state_new(peer_id_of(0x11), tx, false)};
    case PeerStatusKind::Dead:
      return PeerStatus{PeerStatus::Dead{}};
    case PeerStatusKind::NotNeeded:
      break;
  }
  return PeerStatus{PeerStatus::NotNeeded{}};
}

// A live torrent built directly: no tasks run, the test holds both queues' receivers.
struct BareLive {
  std::shared_ptr<LiveTorrent> live;
  core::Receiver<tcp::endpoint> peers;
  core::Receiver<UploadJob> uploads;
};

// Declare it first in a test: it installs the manual clock and the log capture before anything
// reads either, and stops the runtime (every task with it) before they go.
class LiveRig {
 public:
  explicit LiveRig(TorrentShape shape = {}) : shape_(std::move(shape)) {
    core::set_log_sink(sink, core::Level::Trace);
    runtime = std::make_unique<core::Runtime>(4, 2);
    session = std::make_shared<FakeSession>(root);

    info_bytes = std::make_shared<const std::string>(info_dict_bytes(shape_));
    auto info = core::info_dict_from_bytes(*info_bytes);
    EXPECT_TRUE(info) << info.error().chain_text();
    std::uint64_t total = 0;
    for (const auto& file : shape_.files) total += file.length;
    auto lengths = core::torrent_lengths_new(total, shape_.piece_length);
    EXPECT_TRUE(lengths);
    auto walk = core::iter_torrent_files(*info);
    EXPECT_TRUE(walk);
    auto files = core::next_file_details(*walk, *lengths);
    EXPECT_TRUE(files) << files.error().chain_text();
    auto owned = core::info_to_owned(*info, info_bytes);
    metadata = std::make_shared<const ResolvedMetadata>(
        ResolvedMetadata{owned, nullptr, info_bytes, *files, std::string("live"), *lengths});

    auto common_data = std::make_shared<TorrentCommon>();
    common_data->id = 1;
    common_data->info_hash = peer_id_of(0x42);
    common_data->peer_id = peer_id_of(0x71);
    common_data->options.storage = TorrentStorageOptions{dir.path(), true};
    common_data->options.upload_rate_limit = shape_.upload_limit;
    common_data->options.read_write_timeout = shape_.read_write_timeout;
    common_data->session = session;
    common_data->storage_factory = std::make_shared<FilesystemStorageFactory>();
    common_data->span =
        VEZADIVO_SPAN(core::Level::Error, "vezadivo::torrent_state", "torrent", core::Span(), core::field("id", 1));
    common_data->executor = runtime->executor();
    common_data->timer_executor = runtime->timer_executor();
    common = std::move(common_data);
  }

  ~LiveRig() {
    root.cancel();
    // Let every task unwind before the runtime goes: a task still parked in a channel's wait list
    // when the runtime stops is never destroyed. A task spawned but not yet started has logged
    // nothing, though its frame holds the torrent; so the torrents made here must be gone too.
    (void)wait_for([&] {
      return tasks_running() == 0 &&
             std::ranges::all_of(made_, [](const std::weak_ptr<LiveTorrent>& live) { return live.expired(); });
    });
    runtime.reset();
    core::set_log_sink(nullptr);
  }
  LiveRig(const LiveRig&) = delete;
  LiveRig& operator=(const LiveRig&) = delete;

  // The paused torrent the controller would hand over: bookkeeping with `have` (the shape's when
  // absent) and every piece selected, the files open.
  PausedTorrent paused(std::optional<std::vector<std::uint32_t>> have = std::nullopt) {
    const auto& lengths = metadata->lengths;
    const std::size_t bits = (std::size_t{lengths.total_pieces()} + 7) / 8 * 8;
    BitVec have_bits(bits);
    for (const auto piece : have.value_or(shape_.have)) have_bits.set(piece);
    BitVec selected(bits);
    selected.set_range(0, lengths.total_pieces(), true);
    auto chunks = chunk_progress_new(std::make_unique<InMemoryHaveBitmap>(std::move(have_bits)), std::move(selected),
                                     lengths, metadata->file_list);
    EXPECT_TRUE(chunks) << chunks.error().chain_text();
    auto storage = FilesystemStorageFactory().create_filesystem_backend(common->options.storage, metadata->file_list);
    EXPECT_TRUE(storage) << storage.error().chain_text();
    return PausedTorrent{std::move(*chunks), std::move(*storage), common, metadata, std::make_shared<StreamRegistry>()};
  }

  // As the controller starts it; the fatal-error receiver stays here.
  std::shared_ptr<LiveTorrent> start() {
    auto [tx, rx] = core::oneshot<Error>();
    fatal_errors.emplace(std::move(rx));
    auto live = live_torrent_new(paused(), std::move(tx), root.child_token());
    EXPECT_TRUE(live) << live.error().chain_text();
    if (!live) return nullptr;
    made_.emplace_back(*live);
    return *live;
  }

  BareLive bare(std::optional<std::vector<std::uint32_t>> have = std::nullopt) {
    auto [peer_tx, peer_rx] = core::unbounded_channel<tcp::endpoint>();
    auto [upload_tx, upload_rx] = core::unbounded_channel<UploadJob>();
    auto [fatal_tx, fatal_rx] = core::oneshot<Error>();
    fatal_errors.emplace(std::move(fatal_rx));
    auto live = std::make_shared<LiveTorrent>(paused(std::move(have)), std::move(fatal_tx), root.child_token(),
                                              session->counters(), std::move(peer_tx), std::move(upload_tx));
    made_.emplace_back(live);
    return BareLive{std::move(live), std::move(peer_rx), std::move(upload_rx)};
  }

  // ---- the log ----

  // End events ("finished", "task cancelled", "finished with error: ...") of tasks in the span.
  [[nodiscard]] std::size_t tasks_ended(std::string_view span) const {
    const auto all = sink->events();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const core::CapturedEvent& e) {
      return e.target == kSpawnTarget && !e.spans.empty() && e.spans.front() == span &&
             (e.message == "task cancelled" || e.message.starts_with("finished"));
    }));
  }

  // Tasks started through the spawner that have not logged their end yet.
  [[nodiscard]] std::ptrdiff_t tasks_running() const {
    std::ptrdiff_t running = 0;
    for (const auto& e : sink->events()) {
      if (e.target != kSpawnTarget) continue;
      if (e.message == "started") ++running;
      if (e.message == "finished" || e.message == "task cancelled" || e.message.starts_with("finished with error")) {
        --running;
      }
    }
    return running;
  }

  [[nodiscard]] std::vector<core::CapturedEvent> events() const { return sink->events(); }

  [[nodiscard]] std::size_t count_logged(core::Level level, std::string_view target, std::string_view message,
                                         std::string_view span = {}) const {
    const auto all = sink->events();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const core::CapturedEvent& e) {
      return e.level == level && e.target == target && e.message == message &&
             (span.empty() || (!e.spans.empty() && e.spans.front() == span));
    }));
  }
  [[nodiscard]] bool logged(core::Level level, std::string_view target, std::string_view message,
                            std::string_view span = {}) const {
    return count_logged(level, target, message, span) > 0;
  }
  [[nodiscard]] bool wait_for_count(core::Level level, std::string_view target, std::string_view message,
                                    std::size_t times, std::chrono::milliseconds timeout = 20s) const {
    return wait_for([&] { return count_logged(level, target, message) >= times; }, timeout);
  }
  [[nodiscard]] bool wait_logged(core::Level level, std::string_view target, std::string_view message,
                                 std::string_view span = {}, std::size_t times = 1,
                                 std::chrono::milliseconds timeout = 20s) const {
    return wait_for([&] { return count_logged(level, target, message, span) >= times; }, timeout);
  }

  core::ManualClock clock;  // first: installed before anything reads the clock
  std::shared_ptr<core::CapturingSink> sink = std::make_shared<core::CapturingSink>();
  test_support::TempDir dir;
  core::CancellationToken root;
  std::unique_ptr<core::Runtime> runtime;
  std::shared_ptr<FakeSession> session;
  std::shared_ptr<const std::string> info_bytes;
  std::shared_ptr<const ResolvedMetadata> metadata;
  std::shared_ptr<const TorrentCommon> common;
  std::optional<core::OneshotReceiver<Error>> fatal_errors;

 private:
  TorrentShape shape_;
  std::vector<std::weak_ptr<LiveTorrent>> made_;
};

// Content that differs from piece to piece, so a block in the wrong place fails the hash.
inline std::string content_of(const TorrentShape& shape) {
  std::uint64_t total = 0;
  for (const auto& file : shape.files) total += file.length;
  std::string content(total, '\0');
  std::uint32_t x = 0x9e3779b9;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return content;
}

// The shape's info dictionary with the content's real piece hashes, through the controller's own builder.
inline std::shared_ptr<const ResolvedMetadata> metadata_for(const TorrentShape& shape, std::string_view content) {
  std::string hashes;
  for (std::size_t at = 0; at < content.size(); at += shape.piece_length) {
    const auto digest = sha1::sha1_of(content.substr(at, shape.piece_length));
    hashes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  auto bytes = std::make_shared<const std::string>(info_dict_bytes(shape, std::move(hashes)));
  auto info = core::info_dict_from_bytes(*bytes);
  EXPECT_TRUE(info) << info.error().chain_text();
  auto built = build_torrent_metadata(core::info_to_owned(*info, bytes), nullptr, bytes);
  EXPECT_TRUE(built) << built.error().chain_text();
  return std::make_shared<const ResolvedMetadata>(std::move(*built));
}

// What a test changes in, and reads from, the storage its torrents get.
struct StorageProbe {
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_open{false};
  std::atomic<int> opened{0};
  std::mutex mutex;
  std::thread::id last_writer;  // under mutex
};

// The real files, with reads and writes that fail on demand (a bad disk, a full one); the files taken
// over keep failing.
class ProbedStorage final : public StorageBackend {
 public:
  ProbedStorage(std::unique_ptr<StorageBackend> inner, std::shared_ptr<StorageProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}

  Result<void> storage_init(const TorrentStorageOptions& options, std::span<const core::FileDetails> files) override {
    return inner_->storage_init(options, files);
  }
  Result<std::size_t> storage_read_at(std::size_t file, std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (probe_->fail_reads) return fail("Input/output error");
    return inner_->storage_read_at(file, offset, buffer);
  }
  Result<void> storage_write_all_at(std::size_t file, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) override {
    if (probe_->fail_writes) return fail("No space left on device");
    {
      std::lock_guard lock(probe_->mutex);
      probe_->last_writer = std::this_thread::get_id();
    }
    return inner_->storage_write_all_at(file, offset, bytes);
  }
  Result<void> storage_delete_file(const std::filesystem::path& path) override {
    return inner_->storage_delete_file(path);
  }
  Result<void> storage_remove_dir_if_empty(const std::filesystem::path& path) override {
    return inner_->storage_remove_dir_if_empty(path);
  }
  Result<void> storage_set_file_length(std::size_t file, std::uint64_t length) override {
    return inner_->storage_set_file_length(file, length);
  }
  Result<std::unique_ptr<StorageBackend>> storage_take() override {
    auto taken = inner_->storage_take();
    if (!taken) return taken;
    return std::unique_ptr<StorageBackend>(std::make_unique<ProbedStorage>(std::move(*taken), probe_));
  }
  Result<void> on_piece_completed(std::uint32_t piece) override { return inner_->on_piece_completed(piece); }

 private:
  std::unique_ptr<StorageBackend> inner_;
  std::shared_ptr<StorageProbe> probe_;
};

class ProbedFactory final : public StorageFactory {
 public:
  explicit ProbedFactory(std::shared_ptr<StorageProbe> probe) : probe_(std::move(probe)) {}

  std::type_index factory_type_id() const override { return typeid(ProbedFactory); }
  std::unique_ptr<StorageBackend> create_backend(const TorrentStorageOptions& options,
                                                 std::span<const core::FileDetails> files) const override {
    return std::make_unique<ProbedStorage>(inner_.create_backend(options, files), probe_);
  }
  Result<std::unique_ptr<StorageBackend>> create_filesystem_backend(
      const TorrentStorageOptions& options, std::span<const core::FileDetails> files) const override {
    if (probe_->fail_open) return fail("Permission denied");
    auto backend = inner_.create_filesystem_backend(options, files);
    if (!backend) return backend;
    ++probe_->opened;
    return std::unique_ptr<StorageBackend>(std::make_unique<ProbedStorage>(std::move(*backend), probe_));
  }
  bool is_factory_type(std::type_index type) const override { return type == factory_type_id(); }
  std::unique_ptr<StorageFactory> clone_factory() const override { return std::make_unique<ProbedFactory>(probe_); }

 private:
  FilesystemStorageFactory inner_;
  std::shared_ptr<StorageProbe> probe_;
};

// The block `chunk` of `piece`, as a peer's request names it.
inline core::ChunkInfo chunk_of(const core::TorrentLengths& lengths, std::uint32_t piece, std::uint32_t chunk) {
  return *lengths.chunk_info_for_block(*lengths.validate_piece_index(piece), chunk * core::kChunkSize,
                                       core::kChunkSize);
}

// Resolves to true once `wait` has: raced against a deadline, it tells whether the wait ended in time.
inline boost::asio::awaitable<bool> completes(boost::asio::awaitable<void> wait) {
  co_await std::move(wait);
  co_return true;
}

}  // namespace vezadivo::live_test
