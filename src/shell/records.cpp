/*
 * Turns the engine's state into plain records and those records into JSON. The builders walk the
 * session or one torrent, copy out status, metadata and peers, and convert units on the way, so
 * the finished records hold no reference to the engine. The to_json overloads then write them
 * field by field, with absent or non-finite numbers as null. The small helpers for names,
 * remaining time, magnet links and limits hold the edge cases and need no session.
 */
#include "shell/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "vezadivo/session.hpp"
#include "vezadivo/session/operations.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/percent_encoding.hpp"

namespace orvalstream::shell {

namespace {

constexpr double kBytesPerMib = 1048576.0;

// The key is still written when there is no value, so a reader finds null and not a gap.
Json optional_json(const std::optional<std::uint64_t>& value) {
  if (value) return Json(*value);
  return Json(nullptr);
}

// Components joined with "/", whatever the path's own separators.
std::string relative_path_text(const std::filesystem::path& path) {
  std::string text;
  for (const auto& part : path) {
    // The separator goes before each part but the first, so "a" and "b.txt" give "a/b.txt" with no
    // slash at either end.
    if (!text.empty()) text.push_back('/');
    text += part.string();
  }
  return text;
}

}  // namespace

Json speed_json(double bytes_per_second) {
  if (!std::isfinite(bytes_per_second)) return Json(nullptr);
  return Json(bytes_per_second);
}

// The JSON type keeps insertion order, so the order of these assignments is the order of the keys
// in the text. Moving a line changes the output.
Json to_json(const TorrentSummary& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["info_hash"] = s.info_hash;
  j["total_bytes"] = s.total_bytes;
  j["progress_bytes"] = s.progress_bytes;
  j["uploaded_bytes"] = s.uploaded_bytes;
  j["download_speed_bps"] = speed_json(s.download_speed_bps);
  j["upload_speed_bps"] = speed_json(s.upload_speed_bps);
  j["state"] = s.state;
  j["finished"] = s.finished;
  j["live_peers"] = s.live_peers;
  j["seen_peers"] = s.seen_peers;
  j["eta_seconds"] = optional_json(s.eta_seconds);
  return j;
}

Json to_json(const SessionTotals& t) {
  Json j = Json::object();
  j["total_downloaded"] = t.total_downloaded;
  j["total_uploaded"] = t.total_uploaded;
  j["download_speed_bps"] = speed_json(t.download_speed_bps);
  j["upload_speed_bps"] = speed_json(t.upload_speed_bps);
  j["dht_nodes"] = t.dht_nodes;
  j["torrent_count"] = t.torrent_count;
  return j;
}

Json to_json(const TorrentFileEntry& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["length"] = f.length;
  j["downloaded"] = f.downloaded;
  return j;
}

Json to_json(const TorrentPeerEntry& p) {
  Json j = Json::object();
  j["address"] = p.address;
  j["state"] = p.state;
  j["downloaded"] = p.downloaded;
  return j;
}

Json to_json(const TorrentDetails& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["info_hash"] = d.info_hash;
  j["total_bytes"] = d.total_bytes;
  j["progress_bytes"] = d.progress_bytes;
  j["uploaded_bytes"] = d.uploaded_bytes;
  j["state"] = d.state;
  // Set to an array before the loop, so that a torrent without trackers gives [] and not null. The
  // files and peers below follow the same rule.
  j["trackers"] = Json::array();
  for (const auto& tracker : d.trackers) j["trackers"].push_back(tracker);
  j["files"] = Json::array();
  for (const auto& file : d.files) j["files"].push_back(to_json(file));
  j["peers"] = Json::array();
  for (const auto& peer : d.peers) j["peers"].push_back(to_json(peer));
  return j;
}

Json to_json(const SpeedLimits& limits) {
  Json j = Json::object();
  j["download_kbps"] = limits.download_kbps;
  j["upload_kbps"] = limits.upload_kbps;
  return j;
}

double bytes_per_second(double mib_per_second) { return mib_per_second * kBytesPerMib; }

std::optional<std::uint64_t> eta_seconds(double download_bps, std::uint64_t progress_bytes,
                                         std::uint64_t total_bytes) {
  // Written as a negated comparison so that a NaN speed also gives no estimate. The second test
  // keeps the unsigned subtraction below from wrapping when progress has reached or passed the
  // total.
  if (!(download_bps > 1.0) || progress_bytes >= total_bytes) return std::nullopt;
  const double seconds = static_cast<double>(total_bytes - progress_bytes) / download_bps;
  // 2^64 as a double: anything at or above it does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  // Casting a double that doesn't fit the integer type is undefined, so the limit is tested before
  // the cast.
  if (seconds >= kLimit) return std::numeric_limits<std::uint64_t>::max();
  // The fraction is cut off: 1500 missing bytes at 1000 B/s are 1.5 seconds and give 1.
  return static_cast<std::uint64_t>(seconds);
}

// A null slot (no metadata) and an empty one (metadata without a name) give the same text here,
// whereas details_name tells them apart.
std::string summary_name(MetadataName name) {
  if (name != nullptr && *name) return **name;
  return std::string(kMetadataPendingName);
}

std::string details_name(MetadataName name) {
  if (name == nullptr) return std::string(kMetadataPendingName);
  if (*name) return **name;
  return std::string(kUnnamedName);
}

namespace {
// The result points into the metadata object, so the caller must keep its shared pointer for as
// long as the slot is used.
MetadataName metadata_name_slot(const std::shared_ptr<const vezadivo::ResolvedMetadata>& metadata) {
  return metadata ? &metadata->name : nullptr;
}
}  // namespace

TorrentSummary make_torrent_summary(std::size_t id, std::string name, const vezadivo::core::HashId20& hash,
                                    const vezadivo::TorrentStatus& status) {
  TorrentSummary s;
  s.id = id;
  s.name = std::move(name);
  s.info_hash = vezadivo::core::hash_id_hex(hash);
  s.total_bytes = status.total_bytes;
  s.progress_bytes = status.progress_bytes;
  s.uploaded_bytes = status.uploaded_bytes;
  // Without a live status the speeds and peer counts keep their zeros, and the zero speed in turn
  // leaves the remaining time empty.
  if (status.live_status) {
    s.download_speed_bps = bytes_per_second(status.live_status->download_mib_per_sec);
    s.upload_speed_bps = bytes_per_second(status.live_status->upload_mib_per_sec);
    s.live_peers = status.live_status->live_peer_count();
    s.seen_peers = status.live_status->seen_peer_count();
  }
  s.state = std::string(vezadivo::display_torrent_state(status.state));
  s.finished = status.finished;
  // Uses fields filled in above, so it has to come after them. At 2 MiB/s the speed is 2097152
  // B/s, and 10485760 missing bytes give 5 seconds.
  s.eta_seconds = eta_seconds(s.download_speed_bps, s.progress_bytes, s.total_bytes);
  return s;
}

std::vector<TorrentSummary> build_torrent_summaries(const vezadivo::TorrentSession& session) {
  std::vector<TorrentSummary> rows;
  vezadivo::for_each_torrent(session, [&](std::size_t id, const std::shared_ptr<vezadivo::TorrentController>& torrent) {
    const auto status = vezadivo::torrent_status(*torrent);
    // This local holds the metadata alive until summary_name has copied the name out of it.
    const auto metadata = torrent->metadata();
    rows.push_back(make_torrent_summary(id, summary_name(metadata_name_slot(metadata)), torrent->info_hash(), status));
  });
  return rows;
}

SessionTotals sum_session_totals(const vezadivo::TorrentSession& session) {
  SessionTotals totals;
  vezadivo::for_each_torrent(session, [&](std::size_t, const std::shared_ptr<vezadivo::TorrentController>& torrent) {
    const auto status = vezadivo::torrent_status(*torrent);
    // The downloaded total is the sum of the torrents' progress, so it follows what they have now
    // and is not a separate transfer counter.
    totals.total_downloaded += status.progress_bytes;
    totals.total_uploaded += status.uploaded_bytes;
    // A torrent without a live status still adds to the byte totals and the count, but nothing to
    // the speeds.
    if (status.live_status) {
      totals.download_speed_bps += bytes_per_second(status.live_status->download_mib_per_sec);
      totals.upload_speed_bps += bytes_per_second(status.live_status->upload_mib_per_sec);
    }
    ++totals.torrent_count;
  });
  return totals;
}

SessionTotals session_totals(const vezadivo::TorrentSession& session) {
  SessionTotals totals = sum_session_totals(session);
  // A session without a DHT node reports 0 nodes.
  if (const auto& dht = session.dht_node()) totals.dht_nodes = dht->node_count();
  return totals;
}

std::vector<TorrentFileEntry> collect_file_entries(std::span<const vezadivo::core::FileDetails> files,
                                                   std::span<const std::uint64_t> file_progress) {
  std::vector<TorrentFileEntry> entries;
  entries.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The two lists are matched by index, and the progress list may be the shorter one: with three
    // files and two progress values the third file gets 0.
    entries.push_back({relative_path_text(files[i].relative_filename), files[i].length,
                       i < file_progress.size() ? file_progress[i] : 0});
  }
  return entries;
}

std::vector<TorrentPeerEntry> collect_peer_entries(const vezadivo::PeerSnapshotMap& peers) {
  std::vector<TorrentPeerEntry> entries;
  entries.reserve(peers.size());
  // The entries come in the map's own order; build_torrent_details sorts them afterwards.
  for (const auto& [address, snapshot] : peers) {
    entries.push_back({address, std::string(snapshot.state_name), snapshot.verified_piece_bytes});
  }
  return entries;
}

void sort_peer_entries(std::vector<TorrentPeerEntry>& peers) {
  std::stable_sort(peers.begin(), peers.end(),
                   [](const TorrentPeerEntry& a, const TorrentPeerEntry& b) { return a.downloaded > b.downloaded; });
}

TorrentDetails build_torrent_details(std::uint64_t id, const vezadivo::TorrentController& torrent) {
  TorrentDetails d;
  // One status is taken at the start and used for the files, the state and the totals, so these
  // figures belong to the same snapshot.
  const auto status = vezadivo::torrent_status(torrent);
  d.id = id;
  d.info_hash = vezadivo::core::hash_id_hex(torrent.info_hash());
  d.trackers = torrent.common()->trackers;
  const auto metadata = torrent.metadata();
  d.name = details_name(metadata_name_slot(metadata));
  // Until there is metadata the file list stays empty.
  if (metadata) d.files = collect_file_entries(metadata->file_list, status.per_file_bytes);
  // The peers stay empty for a torrent that is not live.
  if (auto live = vezadivo::live_torrent_if_live(torrent)) {
    d.peers = collect_peer_entries(vezadivo::snapshot_peers(*live, true));
    sort_peer_entries(d.peers);
  }
  d.state = std::string(vezadivo::display_torrent_state(status.state));
  d.total_bytes = status.total_bytes;
  d.progress_bytes = status.progress_bytes;
  d.uploaded_bytes = status.uploaded_bytes;
  return d;
}

std::string build_magnet_link(const vezadivo::core::HashId20& hash, const std::optional<std::string>& name,
                              std::span<const std::string> trackers) {
  std::string link = "magnet:?xt=urn:btih:" + vezadivo::core::hash_id_hex(hash);
  // An empty name is treated like no name. Encoding matters because a raw "&" in a name or tracker
  // would start a new parameter.
  if (name && !name->empty()) link += "&dn=" + vezadivo::core::percent_encode_bytes(std::string_view(*name));
  for (const auto& tracker : trackers) link += "&tr=" + vezadivo::core::percent_encode_bytes(std::string_view(tracker));
  return link;
}

std::uint32_t speed_limit_bytes_per_second(std::uint32_t kib_per_second) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The product is formed in 64 bits so that it can't wrap before it is capped. 4194303 KiB/s
  // gives 4294966272, while 4194304 would give 2^32 and is held at 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{kib_per_second} * 1024, kMax));
}

}  // namespace orvalstream::shell
