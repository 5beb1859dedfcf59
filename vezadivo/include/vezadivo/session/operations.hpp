// The session's registry operations: look-up, walk, pause, removal with or without the files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/storage.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

class TorrentSession;
class TorrentController;

// The registered torrent of that id or info hash; none when there is none.
[[nodiscard]] std::shared_ptr<TorrentController> get_torrent(const TorrentSession& session, TorrentKey key);

// Calls the visitor for every registered torrent, with the registry's read lock held: the visitor may
// read torrents but must not add or remove any.
void for_each_torrent(const TorrentSession& session,
                      const std::function<void(std::size_t, const std::shared_ptr<TorrentController>&)>& visitor);

// Pauses the torrent and rewrites its stored record; the pause's own error comes back unchanged.
[[nodiscard]] boost::asio::awaitable<Result<void>> pause_registered_torrent(const TorrentSession& session,
                                                                            std::shared_ptr<TorrentController> torrent);

// Starts the torrent again with fresh peer sources and rewrites its stored record; the start's own
// error comes back unchanged.
[[nodiscard]] boost::asio::awaitable<Result<void>> unpause_torrent(std::shared_ptr<TorrentSession> session,
                                                                   std::shared_ptr<TorrentController> torrent);

// Takes the torrent out of the registry and the store, and deletes its files when asked. Files are
// removed only under the torrent's output folder, never through a symbolic link, and the session's
// download folder itself is kept.
[[nodiscard]] boost::asio::awaitable<Result<void>> delete_torrent(const TorrentSession& session, TorrentKey key,
                                                                  bool delete_files);

// Deletes the files of the list (padding files skipped, missing ones passed over) and then the folders
// that held them, deepest first. Never fails; every failure is logged.
void delete_torrent_files(std::span<const core::FileDetails> files, StorageBackend& storage);

// The URL as text when it is valid UTF-8; else a warning and none.
[[nodiscard]] std::optional<std::string> warn_unparsable_tracker_url(std::string_view bytes);

}  // namespace vezadivo
