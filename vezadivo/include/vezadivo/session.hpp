// The engine's top-level object: built once from its settings, it owns the shared services (DHT node,
// persistence store, HTTP client, UDP tracker socket, limits) and the registry of torrents; its
// listener belongs to the listener task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/blocklist.hpp"
#include "vezadivo/file_ops.hpp"
#include "vezadivo/limits.hpp"
#include "vezadivo/peer_connection.hpp"
#include "vezadivo/session_backends.hpp"
#include "vezadivo/session_persistence/json.hpp"
#include "vezadivo/session_stats.hpp"
#include "vezadivo/storage.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/http_client.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_core/sync/semaphore.hpp"

namespace vezadivo::core {
class Runtime;
}

namespace vezadivo {

class TorrentController;

// Bytes reckoned per queued deferred write: one chunk and its bookkeeping.
inline constexpr std::size_t kDiskJobBytes = 16684;

// Ports tried for the TCP listener, start up to end - 1.
struct PortRange {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
};

struct PersistenceSetting {
  // A JSON store in the folder, or in the session's default data folder when absent.
  struct JsonFolder {
    std::optional<std::filesystem::path> folder;
  };
  JsonFolder json_folder;
};

struct SessionSettings {
  std::optional<core::HashId20> peer_id;
  std::optional<core::CancellationToken> cancellation_token;
  std::optional<PortRange> listen_ports;
  bool upnp_port_forwarding = false;
  bool dht_disabled = false;
  bool dht_persistence_disabled = false;
  std::optional<DhtPersistenceSettings> dht_state;
  // Where a node with an empty table bootstraps; tests point it at loopback.
  std::vector<std::string> dht_routers = default_dht_routers();
  std::optional<PersistenceSetting> persistence;
  bool fastresume = false;
  std::optional<PeerTimeouts> peer_timeouts;
  std::optional<std::size_t> write_budget_mib;  // at least 1
  std::optional<std::string> proxy_url;
  std::optional<std::string> blocklist_source;
  std::uint32_t download_limit_bps = 0;
  std::uint32_t upload_limit_bps = 0;
  std::optional<std::size_t> initial_check_limit;  // at least 1; absent: 3
  std::set<std::string> extra_trackers;
  core::Span parent_span;
  std::unique_ptr<StorageFactory> default_storage_factory;
  // The DHT, UDP tracker and UPnP implementations; absent: the engine's own (default_session_backends).
  std::shared_ptr<SessionBackends> backends;
};

// Where the session runs: the runtime's workers, its blocking pool and its rate-limit timer thread.
struct SessionRuntime {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool::executor_type blocking;
  boost::asio::any_io_executor timer_executor;
  bool multi_threaded = false;

  [[nodiscard]] static SessionRuntime of(core::Runtime& runtime);
};

// Registry keys hash through a per-process random seed, so iteration order differs between runs.
struct SeededIdHash {
  std::uint64_t seed = 0;
  [[nodiscard]] std::size_t operator()(std::size_t id) const noexcept;
};
using TorrentRegistry = std::unordered_map<std::size_t, std::shared_ptr<TorrentController>, SeededIdHash>;

class TorrentSession final : public SessionServices {
 public:
  struct Parts;
  explicit TorrentSession(Parts parts);
  ~TorrentSession() override;
  TorrentSession(const TorrentSession&) = delete;
  TorrentSession& operator=(const TorrentSession&) = delete;

  // What torrents use of their session.
  [[nodiscard]] core::CancellationToken cancellation_token() const override { return cancellation_token_; }
  [[nodiscard]] std::shared_ptr<SessionCounters> counters() const override { return stats_->counters; }
  [[nodiscard]] const TransferLimits& rate_limits() const override { return *transfer_limits_; }
  [[nodiscard]] bool blocklist_contains(const boost::asio::ip::address& ip) const override {
    return blocklist_.contains(ip);
  }
  [[nodiscard]] core::Semaphore initial_check_semaphore() const override { return initial_check_semaphore_; }
  [[nodiscard]] std::shared_ptr<HaveBitfieldStore> have_bitfield_store() const override {
    return have_bitfield_store_;
  }

  [[nodiscard]] const core::HashId20& peer_id() const { return peer_id_; }
  [[nodiscard]] std::optional<std::uint16_t> listen_port() const { return listen_port_; }
  [[nodiscard]] const std::filesystem::path& default_output_folder() const { return default_output_folder_; }
  [[nodiscard]] const core::Span& parent_span() const { return parent_span_; }
  [[nodiscard]] const PeerTimeouts& peer_timeouts() const { return peer_timeouts_; }
  [[nodiscard]] const std::set<std::string>& extra_trackers() const { return extra_trackers_; }
  [[nodiscard]] const std::shared_ptr<PersistenceStore>& persistence() const { return persistence_; }
  [[nodiscard]] const std::shared_ptr<DhtNode>& dht_node() const { return dht_node_; }
  [[nodiscard]] const std::shared_ptr<core::HttpClient>& http_client() const { return http_client_; }
  [[nodiscard]] const std::shared_ptr<UdpTrackerHub>& udp_tracker_hub() const { return udp_tracker_hub_; }
  [[nodiscard]] const std::shared_ptr<const StreamConnector>& connector() const { return connector_; }
  // The neighbours' implementations (never null once started); torrents open their tracker streams there.
  [[nodiscard]] const std::shared_ptr<SessionBackends>& backends() const { return backends_; }
  // The connector and the blocking-section policy every peer connection of the session gets.
  [[nodiscard]] PeerConnectionSettings connection_settings() const;
  [[nodiscard]] SessionStats& stats() const { return *stats_; }
  [[nodiscard]] TransferLimits& transfer_limits() const { return *transfer_limits_; }
  [[nodiscard]] bool blocking_sections() const { return blocking_sections_; }
  [[nodiscard]] const SessionRuntime& runtime() const { return runtime_; }
  // Absent without a deferred-write budget.
  [[nodiscard]] const std::optional<core::Sender<DiskJob>>& disk_write_tx() const { return disk_write_tx_; }
  // A copy of the factory adds without their own use; null: the filesystem one.
  [[nodiscard]] std::unique_ptr<StorageFactory> storage_factory_copy() const;

  // The registry and its lock; hold the lock (shared to read) while using the map.
  [[nodiscard]] std::shared_mutex& registry_mutex() const { return registry_mutex_; }
  [[nodiscard]] TorrentRegistry& registry() const { return registry_; }
  // Ids handed out so far; the next new id unless the store says otherwise.
  [[nodiscard]] std::atomic<std::size_t>& id_counter() const { return id_counter_; }

  struct Parts {
    SessionRuntime runtime;
    core::HashId20 peer_id{};
    core::CancellationToken cancellation_token{};
    std::optional<std::uint16_t> listen_port{};
    std::filesystem::path default_output_folder{};
    core::Span parent_span{};
    PeerTimeouts peer_timeouts{};
    std::set<std::string> extra_trackers{};
    std::shared_ptr<PersistenceStore> persistence{};
    std::shared_ptr<HaveBitfieldStore> have_bitfield_store{};
    std::shared_ptr<DhtNode> dht_node{};
    std::shared_ptr<core::HttpClient> http_client{};
    std::shared_ptr<UdpTrackerHub> udp_tracker_hub{};
    std::shared_ptr<const StreamConnector> connector{};
    std::shared_ptr<SessionBackends> backends{};
    IpBlocklist blocklist{};
    std::unique_ptr<SessionStats> stats{};
    core::Semaphore initial_check_semaphore{kConcurrentInitialChecks};
    std::unique_ptr<TransferLimits> transfer_limits{};
    std::optional<core::Sender<DiskJob>> disk_write_tx{};
    std::unique_ptr<StorageFactory> default_storage_factory{};
    bool blocking_sections = false;
  };

 private:
  SessionRuntime runtime_;
  core::HashId20 peer_id_;
  core::CancellationToken cancellation_token_;
  std::optional<std::uint16_t> listen_port_;
  std::filesystem::path default_output_folder_;
  core::Span parent_span_;
  PeerTimeouts peer_timeouts_;
  std::set<std::string> extra_trackers_;
  std::shared_ptr<PersistenceStore> persistence_;
  std::shared_ptr<HaveBitfieldStore> have_bitfield_store_;
  std::shared_ptr<DhtNode> dht_node_;
  std::shared_ptr<core::HttpClient> http_client_;
  std::shared_ptr<UdpTrackerHub> udp_tracker_hub_;
  std::shared_ptr<const StreamConnector> connector_;
  std::shared_ptr<SessionBackends> backends_;
  IpBlocklist blocklist_;
  std::unique_ptr<SessionStats> stats_;
  core::Semaphore initial_check_semaphore_;
  std::unique_ptr<TransferLimits> transfer_limits_;
  std::optional<core::Sender<DiskJob>> disk_write_tx_;
  std::unique_ptr<StorageFactory> default_storage_factory_;
  bool blocking_sections_ = false;
  mutable std::shared_mutex registry_mutex_;
  mutable TorrentRegistry registry_;
  mutable std::atomic<std::size_t> id_counter_{0};
};

// Builds and starts the whole engine, in a fixed order (see session.cpp); nothing runs until the
// result is awaited, on the runtime's executor. A failed step ends it with that step's context, and
// what was built so far is released. When the returned session's last holder lets go, its token is
// cancelled and every session task ends.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<TorrentSession>>> new_session_boxed(
    SessionRuntime runtime, std::filesystem::path default_output_folder, SessionSettings settings);

// The deferred-write queue's capacity for a budget in MiB: budget × 1 MiB / 16684 bytes.
[[nodiscard]] Result<std::size_t> disk_write_queue_capacity(std::size_t write_budget_mib);

// Runs queued writes one at a time, in queue order, until the queue is closed and drained.
[[nodiscard]] boost::asio::awaitable<Result<void>> disk_writer(core::Receiver<DiskJob> jobs,
                                                               BlockingSectionPolicy policy);

// Rewrites the torrent's stored record after a pause or resume; a failure is logged, never returned.
[[nodiscard]] boost::asio::awaitable<void> update_persistence_metadata(const TorrentSession& session,
                                                                       std::shared_ptr<TorrentController> torrent);

}  // namespace vezadivo
