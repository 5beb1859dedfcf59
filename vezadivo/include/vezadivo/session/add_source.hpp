// What an add starts from (a link or metainfo bytes) and the prepared add it is turned into: info
// hash, display name, trackers and, for metainfo, the resolved metadata.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo/peer_connection.hpp"
#include "vezadivo/storage.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/http_client.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

class TorrentSession;

// What is added: a link text (magnet link, bare 40-digit info hash, or http(s) URL of a metainfo
// file), or the bytes of a metainfo file, shared and never copied.
struct TorrentSource {
  struct Link {
    std::string text;
  };
  struct MetainfoBytes {
    std::shared_ptr<const std::string> bytes;
  };
  std::variant<Link, MetainfoBytes> value;

  [[nodiscard]] static TorrentSource link(std::string text) { return {Link{std::move(text)}}; }
  [[nodiscard]] static TorrentSource metainfo(std::shared_ptr<const std::string> bytes) {
    return {MetainfoBytes{std::move(bytes)}};
  }
};

// The per-add options; every field defaults to "not asked for".
struct AddTorrentSettings {
  std::optional<std::size_t> preferred_id;
  std::optional<std::string> only_files_regex;
  std::optional<std::vector<std::size_t>> only_files;
  std::optional<std::string> output_folder;
  std::optional<std::string> sub_folder;
  std::optional<std::vector<boost::asio::ip::tcp::endpoint>> initial_peers;
  // Appended to a metainfo file's own trackers; not used for magnet links.
  std::optional<std::vector<std::string>> trackers;
  std::optional<core::Duration> tracker_interval_override;
  std::optional<PeerTimeouts> peer_timeouts;
  std::uint32_t download_rate_limit = 0;  // bytes per second, 0: none
  std::uint32_t upload_rate_limit = 0;
  std::unique_ptr<StorageFactory> storage_factory;
  bool paused = false;
  bool allow_overwrite = false;
  bool list_only = false;
};

// A source turned into what the resolve-and-register step needs.
struct PreparedAdd {
  std::shared_ptr<TorrentSession> session;
  AddTorrentSettings settings;
  core::HashId20 info_hash;
  std::optional<std::string> name;  // a magnet link's display name
  std::vector<boost::urls::url> trackers;
  // Present for metainfo sources; a magnet link's comes from peers.
  std::optional<ResolvedMetadata> metadata;
};

enum class LinkKind : std::uint8_t { Magnet, MetainfoUrl };

// How a link text is read, by byte-wise case-sensitive prefix and length tests; anything else fails
// with "unsupported URL {}. Supporting magnet:, http:, and https".
[[nodiscard]] Result<LinkKind> classify_link(std::string_view text);

// A magnet link or bare info hash as a prepared add: its v1 info hash, display name and trackers;
// its file selection fills settings.only_files when that is absent.
[[nodiscard]] Result<PreparedAdd> prepare_magnet_add(std::string_view text, AddTorrentSettings settings);

// Bounds on a metainfo download: a metainfo file is small, a hostile server must not hold us long.
struct MetainfoDownloadLimits {
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  core::Duration connect_timeout = std::chrono::seconds(10);
  core::Duration total_timeout = std::chrono::seconds(120);
};

// GETs a metainfo file over http or https (redirects too) within the limits; any status outside
// 200-299 fails with "GET {url} returned {status} {reason}".
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const std::string>>> download_metainfo(
    core::HttpClient& http, std::string url, MetainfoDownloadLimits limits = {});

// A decoded metainfo whose byte fields all point into the one shared buffer it came from.
struct TorrentFromBytes {
  core::TorrentMetaV1Owned meta;
  std::string_view info_bytes;  // a sub-range of *bytes
  std::shared_ptr<const std::string> bytes;
};
[[nodiscard]] Result<TorrentFromBytes> torrent_from_bytes(std::shared_ptr<const std::string> bytes);

// The metainfo's tracker texts: every announce-list tier in file order (else announce), byte-wise
// repeats dropped, non-UTF-8 entries skipped with a WARN, then `extra` as given.
[[nodiscard]] std::vector<std::string> metainfo_tracker_texts(const core::TorrentMetaV1& meta,
                                                              const std::optional<std::vector<std::string>>& extra);

// Texts that parse as URLs, in order; the others are dropped.
[[nodiscard]] std::vector<boost::urls::url> parse_tracker_urls(const std::vector<std::string>& texts);

// Metainfo bytes as a prepared add with their metadata; decoding fails with the context
// "error decoding torrent", the metadata builder's error passes unchanged.
[[nodiscard]] Result<PreparedAdd> prepare_metainfo_add(std::shared_ptr<const std::string> bytes,
                                                       AddTorrentSettings settings);

// The whole source step of an add: dispatch on the source, download a metainfo URL through
// `http`, and hand back the prepared add (session left for the caller to set).
[[nodiscard]] boost::asio::awaitable<Result<PreparedAdd>> prepare_add_with(core::HttpClient& http,
                                                                           TorrentSource source,
                                                                           std::optional<AddTorrentSettings> settings,
                                                                           MetainfoDownloadLimits limits = {});

// The same through the session's HTTP client; the prepared add holds the session.
[[nodiscard]] boost::asio::awaitable<Result<PreparedAdd>> prepare_add(std::shared_ptr<TorrentSession> session,
                                                                      TorrentSource source,
                                                                      std::optional<AddTorrentSettings> settings);

}  // namespace vezadivo
