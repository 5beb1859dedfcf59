// What every phase of a torrent shares: its unchanging data, its resolved metadata, the paused
// state handed between the controller and the live torrent, and what it takes from the session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/chunk_tracker.hpp"
#include "vezadivo/limits.hpp"
#include "vezadivo/peer_connection.hpp"
#include "vezadivo/storage.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/semaphore.hpp"
#include "vezadivo_core/sync/sharded_map.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

struct SessionCounters;

// The session's log target; torrents log there what concerns their session.
inline constexpr std::string_view kSessionTarget = "vezadivo::session";

// What a torrent uses of its session. The session implements it; tests use an in-memory one.
// Torrents hold it weakly: once the session is gone, an upgrade fails.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // The parent of every torrent token.
  [[nodiscard]] virtual core::CancellationToken cancellation_token() const = 0;
  // Session-wide byte and peer counts every live torrent adds to.
  [[nodiscard]] virtual std::shared_ptr<SessionCounters> counters() const = 0;
  // The session's download and upload limits.
  [[nodiscard]] virtual const TransferLimits& rate_limits() const = 0;
  // Whether outgoing connections to this IP are refused.
  [[nodiscard]] virtual bool blocklist_contains(const boost::asio::ip::address& ip) const = 0;
  // Bounds how many torrents run their initial check at once (3 permits unless set otherwise).
  [[nodiscard]] virtual core::Semaphore initial_check_semaphore() const = 0;
  // The fast-resume data: the stored have bitfields (a store that keeps nothing when fast resume is off).
  [[nodiscard]] virtual std::shared_ptr<HaveBitfieldStore> have_bitfield_store() const = 0;
};

// One deferred chunk write; run once by the session's disk writer.
using DiskJob = std::move_only_function<void()>;

// Initial checks that may run at once in one session.
inline constexpr std::size_t kConcurrentInitialChecks = 3;

// The add options a torrent keeps.
struct TorrentOptions {
  TorrentStorageOptions storage;
  std::vector<boost::asio::ip::tcp::endpoint> initial_peers;
  std::optional<core::Duration> connect_timeout;
  std::optional<core::Duration> read_write_timeout;
  std::uint32_t download_rate_limit = 0;  // bytes per second, 0: none
  std::uint32_t upload_rate_limit = 0;
  bool disable_pex = false;
  std::optional<core::Duration> tracker_interval_override;
};

// The unchanging part of one torrent, shared by its controller, its phases and its live torrent.
struct TorrentCommon {
  std::size_t id = 0;
  core::HashId20 info_hash;
  core::HashId20 peer_id;  // ours
  TorrentOptions options;
  std::vector<std::string> trackers;
  std::optional<std::string> display_name;
  std::weak_ptr<SessionServices> session;
  std::shared_ptr<const StorageFactory> storage_factory;
  core::Span span;  // "torrent", field id
  PeerConnectionSettings connection;  // connector and blocking-section policy
  // Where the torrent's tasks run (the runtime's workers).
  boost::asio::any_io_executor executor;
  // Where rate-limit sleeps run (the runtime's timer thread).
  boost::asio::any_io_executor timer_executor;
  // The session's deferred-write queue, when it has one: received blocks are written by its disk
  // writer instead of the task that read them.
  std::optional<core::Sender<DiskJob>> disk_write_tx;

  [[nodiscard]] bool use_blocking_sections() const { return connection.blocking.use_blocking_sections; }
};

// A torrent's metadata once known; immutable.
struct ResolvedMetadata {
  core::TorrentMetaV1InfoOwned info;
  std::shared_ptr<const std::string> torrent_bytes;
  std::shared_ptr<const std::string> info_bytes;
  std::vector<core::FileDetails> file_list;
  std::optional<std::string> name;
  core::TorrentLengths lengths;
};

// A file being streamed: which file it reads.
struct FileStream {
  std::size_t file_index = 0;
};

// The torrent's active file streams. This program opens none, so it stays empty; the piece picker
// and the finished test still consult it.
struct StreamRegistry {
  core::ShardedMap<std::uint64_t, FileStream> streams;
  std::atomic<std::uint64_t> next_id{0};
};

// The data of the Paused phase: checked, files open, no peers.
struct PausedTorrent {
  ChunkProgress chunks;
  std::unique_ptr<StorageBackend> storage;
  std::shared_ptr<const TorrentCommon> common;
  std::shared_ptr<const ResolvedMetadata> metadata;
  std::shared_ptr<StreamRegistry> streams;
};

}  // namespace vezadivo
