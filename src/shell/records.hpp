// The records the commands answer with, built from the engine's snapshots and written as JSON
// objects whose keys follow the field order.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/shell_state.hpp"
#include "vezadivo/torrent_state/live/peer.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {
class TorrentSession;
}

namespace orvalstream::shell {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kMetadataPendingName = "(metadata pending)";
inline constexpr std::string_view kUnnamedName = "(uten navn)";

struct TorrentSummary {
  std::uint64_t id = 0;
  std::string name;
  std::string info_hash;
  std::uint64_t total_bytes = 0;
  std::uint64_t progress_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  double download_speed_bps = 0;
  double upload_speed_bps = 0;
  std::string state;
  bool finished = false;
  std::uint64_t live_peers = 0;
  std::uint64_t seen_peers = 0;
  std::optional<std::uint64_t> eta_seconds;
};

struct SessionTotals {
  std::uint64_t total_downloaded = 0;
  std::uint64_t total_uploaded = 0;
  double download_speed_bps = 0;
  double upload_speed_bps = 0;
  std::uint64_t dht_nodes = 0;
  std::uint64_t torrent_count = 0;
};

struct TorrentFileEntry {
  std::string name;
  std::uint64_t length = 0;
  std::uint64_t downloaded = 0;
};

struct TorrentPeerEntry {
  std::string address;
  std::string state;
  std::uint64_t downloaded = 0;
};

struct TorrentDetails {
  std::uint64_t id = 0;
  std::string name;
  std::string info_hash;
  std::uint64_t total_bytes = 0;
  std::uint64_t progress_bytes = 0;
  std::uint64_t uploaded_bytes = 0;
  std::string state;
  std::vector<std::string> trackers;
  std::vector<TorrentFileEntry> files;
  std::vector<TorrentPeerEntry> peers;
};

[[nodiscard]] Json to_json(const TorrentSummary& summary);
[[nodiscard]] Json to_json(const SessionTotals& totals);
[[nodiscard]] Json to_json(const TorrentFileEntry& file);
[[nodiscard]] Json to_json(const TorrentPeerEntry& peer);
[[nodiscard]] Json to_json(const TorrentDetails& details);
[[nodiscard]] Json to_json(const SpeedLimits& limits);
// A speed as a JSON number; null when it is not finite.
[[nodiscard]] Json speed_json(double bytes_per_second);

// The engine's MiB/s as bytes per second.
[[nodiscard]] double bytes_per_second(double mib_per_second);
// Whole seconds until the missing bytes arrive at that speed; none at 1 B/s or less and when
// nothing is missing; saturates at the largest 64-bit value.
[[nodiscard]] std::optional<std::uint64_t> eta_seconds(double download_bps, std::uint64_t progress_bytes,
                                                       std::uint64_t total_bytes);

// The name slot of the torrent's metadata; null while there is no metadata.
using MetadataName = const std::optional<std::string>*;
// The list's name: the metadata's, else "(metadata pending)".
[[nodiscard]] std::string summary_name(MetadataName name);
// The details' name: the metadata's, "(uten navn)" when it has none, "(metadata pending)" without metadata.
[[nodiscard]] std::string details_name(MetadataName name);

[[nodiscard]] TorrentSummary make_torrent_summary(std::size_t id, std::string name, const vezadivo::core::HashId20& hash,
                                                  const vezadivo::TorrentStatus& status);
[[nodiscard]] std::vector<TorrentSummary> build_torrent_summaries(const vezadivo::TorrentSession& session);
// Everything but the DHT node count, which is read after the registry is let go.
[[nodiscard]] SessionTotals sum_session_totals(const vezadivo::TorrentSession& session);
[[nodiscard]] SessionTotals session_totals(const vezadivo::TorrentSession& session);

// One entry per file in the metadata's order; progress beyond the list's end counts as 0.
[[nodiscard]] std::vector<TorrentFileEntry> collect_file_entries(std::span<const vezadivo::core::FileDetails> files,
                                                                 std::span<const std::uint64_t> file_progress);
[[nodiscard]] std::vector<TorrentPeerEntry> collect_peer_entries(const vezadivo::PeerSnapshotMap& peers);
// Most verified bytes first; equal ones keep their order.
void sort_peer_entries(std::vector<TorrentPeerEntry>& peers);
[[nodiscard]] TorrentDetails build_torrent_details(std::uint64_t id, const vezadivo::TorrentController& torrent);

// "magnet:?xt=urn:btih:" with the hex hash, "&dn=" with a non-empty name, "&tr=" per tracker,
// the values percent-encoded.
[[nodiscard]] std::string build_magnet_link(const vezadivo::core::HashId20& hash, const std::optional<std::string>& name,
                                            std::span<const std::string> trackers);

// KiB/s to bytes per second, saturating at the largest 32-bit value; 0 stays 0 (unlimited).
[[nodiscard]] std::uint32_t speed_limit_bytes_per_second(std::uint32_t kib_per_second);

}  // namespace orvalstream::shell
