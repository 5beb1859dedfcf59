// What the session starts of its neighbours: the DHT node, the shared UDP tracker socket, the tracker
// announces and the UPnP port mapper. Each lives in its own package; the session reaches them only through this interface, so
// a session runs (and tests run) with any of them absent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vezadivo/dht_utils.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/http_client.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_dht/dht.hpp"
#include "vezadivo_tracker/tracker_comms.hpp"
#include "vezadivo_upnp/gateway_port_mapper.hpp"

namespace vezadivo {

// The running DHT node as the session uses it.
class DhtNode {
 public:
  virtual ~DhtNode() = default;
  // Nodes in the routing table, for the statistics.
  [[nodiscard]] virtual std::size_t node_count() const = 0;
  // Starts a lookup for the torrent's peers (announcing the port when given); dropping the stream ends it.
  [[nodiscard]] virtual PeerAddressStream get_peers(core::HashId20 info_hash,
                                                    std::optional<std::uint16_t> announce_port) = 0;
};

using tracker::AnnounceState;
using tracker::AnnounceStats;
using tracker::AnnounceStatsSource;
using tracker::UdpTrackerHub;

// Settings of the DHT node that keeps its state in a file; absent parts take the node's defaults.
using dht::DhtPersistenceSettings;

// Public routers that a node with an empty table bootstraps from.
[[nodiscard]] std::vector<std::string> default_dht_routers();

class SessionBackends {
 public:
  SessionBackends() = default;
  // With options for the UPnP port mapper; without, the mapper's defaults, as the session asks.
  explicit SessionBackends(upnp::GatewayPortMapperOptions gateway_port_mapper_options)
      : gateway_port_mapper_options_(std::move(gateway_port_mapper_options)) {}
  virtual ~SessionBackends() = default;
  // A node without a state file, running until the token fires. This default is the DHT node itself;
  // a replacement may answer null for no DHT.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::shared_ptr<DhtNode>>> dht_start(
      const boost::asio::any_io_executor& executor, std::vector<std::string> routers, core::CancellationToken token);
  // A node that resumes from and keeps writing its state file. This default is the DHT node itself.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::shared_ptr<DhtNode>>> dht_start_persistent(
      const boost::asio::any_io_executor& executor, DhtPersistenceSettings settings, std::vector<std::string> routers,
      core::CancellationToken token);
  // Binds the shared UDP tracker socket, whose reader runs until the token fires. This default is the
  // tracker client's own.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::shared_ptr<UdpTrackerHub>>> udp_tracker_hub(
      const boost::asio::any_io_executor& executor, core::CancellationToken token);
  // Starts announcing the torrent to its trackers; dropping the stream stops the announces. None when
  // no URL has a scheme the client speaks (DEBUG "trackers list is empty"). This default is the
  // tracker client itself.
  [[nodiscard]] virtual std::optional<PeerAddressStream> open_tracker_peer_stream(
      core::HashId20 info_hash, core::HashId20 peer_id, std::set<std::string> trackers,
      std::unique_ptr<AnnounceStatsSource> stats, std::optional<core::Duration> forced_interval,
      std::optional<std::uint16_t> announce_port, std::shared_ptr<core::HttpClient> http_client,
      std::shared_ptr<UdpTrackerHub> udp_tracker_hub, tracker::TrackerStreamRuntime runtime);
  // Keeps the ports mapped on every UPnP gateway until cancelled, logging inside the span. This
  // default is the UPnP port mapper with the options this object was made with.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> run_gateway_port_mapper(std::vector<std::uint16_t> ports,
                                                                                     core::Span span);

 private:
  upnp::GatewayPortMapperOptions gateway_port_mapper_options_;
};

// The engine's own neighbours: the DHT node, the tracker client, the UDP tracker socket and the UPnP
// port mapper (with the given options; tests aim its search at loopback).
[[nodiscard]] std::shared_ptr<SessionBackends> default_session_backends(
    upnp::GatewayPortMapperOptions gateway_port_mapper_options = {});

}  // namespace vezadivo
