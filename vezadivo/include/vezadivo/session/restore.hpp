// Re-adding the torrents a session's store holds, at start-up.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "vezadivo/session/add_source.hpp"
#include "vezadivo/session_persistence/json.hpp"
#include "vezadivo_core/error.hpp"

namespace vezadivo {

class TorrentSession;

// How a stored torrent is added again: from its metainfo bytes, or, without them, from a magnet link
// of its info hash, trackers and file selection. Fails with "broken path" for a folder that is not text.
[[nodiscard]] Result<std::pair<TorrentSource, AddTorrentSettings>> stored_to_add_request(const SerializedTorrent& stored);

// Adds every stored torrent under its stored id, the adds running side by side; a failed add is
// logged and left out. Ends when every torrent with its metainfo has been added; one that must fetch
// its metainfo from peers is added in the background, so the start never waits on the network. A
// store that cannot be read fails the whole restore.
[[nodiscard]] boost::asio::awaitable<Result<void>> restore_stored_torrents(std::shared_ptr<TorrentSession> session);

}  // namespace vezadivo
