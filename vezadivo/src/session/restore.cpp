// Re-adding the stored torrents at start-up.
#include "vezadivo/session/restore.hpp"

#include <fmt/format.h>

#include <vector>

#include "vezadivo/session.hpp"
#include "vezadivo/session/add.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/magnet.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo {

namespace {

using core::Level;

// The arguments are taken by value because this coroutine runs as a spawned task and outlives the
// loop pass that built them. A failed add is logged and still ends in success, so one bad torrent
// does not stop the others.
boost::asio::awaitable<Result<void>> restore_one(std::shared_ptr<TorrentSession> session, TorrentSource source,
                                                 AddTorrentSettings settings) {
  auto added = co_await add_torrent(std::move(session), std::move(source), std::move(settings));
  if (!added) {
    VEZADIVO_EVENT(core::Span(), Level::Error, kSessionTarget,
                   fmt::format("error adding torrent to session: {}", added.error().chain_text()));
  }
  co_return Result<void>{};
}

}  // namespace

Result<std::pair<TorrentSource, AddTorrentSettings>> stored_to_add_request(const SerializedTorrent& stored) {
  std::optional<TorrentSource> source;
  // Stored bytes win. The JSON store hands back an empty string when it cannot read the metainfo
  // file, so such a torrent falls through to a magnet link built from its hash, trackers and file
  // selection.
  if (stored.torrent_bytes && !stored.torrent_bytes->empty()) {
    source = TorrentSource::metainfo(stored.torrent_bytes);
  } else {
    core::MagnetLink link;
    link.info_hash_v1 = stored.info_hash;
    link.trackers.assign(stored.trackers.begin(), stored.trackers.end());
    if (stored.only_files && !stored.only_files->empty()) {
      link.selected_files.emplace(stored.only_files->begin(), stored.only_files->end());
    }
    source = TorrentSource::link(core::format_magnet_link(link));
  }
  if (!is_storable_text(stored.output_folder.native())) return fail("broken path");
  AddTorrentSettings settings;
  settings.output_folder = stored.output_folder.string();
  settings.only_files = stored.only_files;
  settings.paused = stored.is_paused;
  // A restored torrent normally finds its own files from the previous run in the output folder, so
  // existing files must not make the add fail.
  settings.allow_overwrite = true;
  return std::pair{std::move(*source), std::move(settings)};
}

boost::asio::awaitable<Result<void>> restore_stored_torrents(std::shared_ptr<TorrentSession> session) {
  const auto store = session->persistence();
  if (!store) co_return Result<void>{};
  auto stream = store->stream_stored();
  // The adds this restore waits for; cancelled when it fails, so none runs on after it.
  const core::CancellationToken adds = session->cancellation_token().child_token();
  std::vector<core::TaskHandle> waiting;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) break;
    // A record the stream cannot deliver ends the whole restore, unlike a failed add, which
    // restore_one only logs.
    if (!*item) {
      adds.cancel();
      co_return fail(std::move(item->error()));
    }
    auto& [id, stored] = **item;
    auto request = stored_to_add_request(stored);
    if (!request) {
      adds.cancel();
      co_return fail(std::move(request.error()));
    }
    auto& [source, settings] = *request;
    // The stored id is asked for again, so the torrent keeps the key its record already has in the
    // store.
    settings.preferred_id = id;
    const bool from_peers = std::holds_alternative<TorrentSource::Link>(source.value);
    auto span = VEZADIVO_SPAN(Level::Error, kSessionTarget, "add_torrent", session->parent_span(),
                              core::field("info_hash", stored.info_hash));
    // One that needs its metainfo from peers runs on its own, under the session's token.
    auto task = core::spawn_traced_task(session->runtime().executor, std::move(span),
                                        from_peers ? session->cancellation_token().child_token() : adds,
                                        restore_one(session, std::move(source), std::move(settings)));
    // Peer-dependent adds are left out of this list, since waiting for peers could hold up
    // start-up for an unknown time. The others run concurrently and are awaited together after the
    // last record has been read.
    if (!from_peers) waiting.push_back(std::move(task));
  }
  for (const auto& task : waiting) co_await task.wait();
  co_return Result<void>{};
}

}  // namespace vezadivo
