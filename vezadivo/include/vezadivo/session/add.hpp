// Adding a torrent: resolve a magnet link's metadata, choose files and folder, take an id, register,
// store and start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vezadivo/session/add_source.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"

namespace vezadivo {

class TorrentSession;
class TorrentController;

struct AddOutcome {
  struct Existing {
    std::size_t id = 0;
    std::shared_ptr<TorrentController> torrent;
  };
  struct ListedOnly {
    core::HashId20 info_hash;
    std::shared_ptr<const ResolvedMetadata> metadata;
    std::optional<std::vector<std::size_t>> only_files;
    std::filesystem::path output_folder;
    std::vector<boost::asio::ip::tcp::endpoint> seen_peers;
    std::shared_ptr<const std::string> torrent_bytes;
  };
  struct Created {
    std::size_t id = 0;
    std::shared_ptr<TorrentController> torrent;
  };
  std::variant<Existing, ListedOnly, Created> value;
};

// The prepared add turned into a registered, stored and started torrent (or a listing).
[[nodiscard]] boost::asio::awaitable<Result<AddOutcome>> add_torrent_internal(PreparedAdd add);

// The whole add from its source.
[[nodiscard]] boost::asio::awaitable<Result<AddOutcome>> add_torrent(std::shared_ptr<TorrentSession> session,
                                                                     TorrentSource source,
                                                                     std::optional<AddTorrentSettings> settings);

}  // namespace vezadivo
