// Adding a torrent: sources and metadata, files and folder, id, registration, storing and starting.
#include "vezadivo/session/add.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "vezadivo/session.hpp"
#include "vezadivo/session/file_selection.hpp"
#include "vezadivo/session/magnet_resolve.hpp"
#include "vezadivo/session/peer_sources.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/initializing.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/log.hpp"

namespace vezadivo {

namespace {

using core::Level;

// Copies each URL's text into a string of its own, so the list stays valid across the awaits of an
// add without depending on the parsed URLs.
std::vector<std::string> tracker_texts(const std::vector<boost::urls::url>& urls) {
  std::vector<std::string> texts;
  texts.reserve(urls.size());
  for (const auto& url : urls) texts.emplace_back(url.buffer());
  return texts;
}

// Picks the target folder in a fixed order: an explicit output folder as it stands, then a
// sub-folder of the session's default, then a folder named after the torrent. check_torrent_name
// runs for the last case alone. With a default of "downloads", a torrent of several files named
// "album" goes to "downloads/album", while one with a single file goes straight into "downloads".
Result<std::filesystem::path> choose_folder(const TorrentSession& session, const AddTorrentSettings& settings,
                                            const ResolvedMetadata& metadata,
                                            const std::optional<std::string>& display_name) {
  if (settings.output_folder && settings.sub_folder) return fail("you can't provide both output_folder and sub_folder");
  if (settings.output_folder) return std::filesystem::path(*settings.output_folder);
  if (settings.sub_folder) return session.default_output_folder() / *settings.sub_folder;
  auto name = check_torrent_name(metadata, display_name);
  if (!name) return fail(std::move(name.error()));
  if (!*name) return session.default_output_folder();
  return session.default_output_folder() / **name;
}

// What the registry holds under `id` or `hash`, with the registry's lock held by the caller.
std::optional<std::pair<std::size_t, std::shared_ptr<TorrentController>>> registered_with_hash(
    const TorrentRegistry& registry, const core::HashId20& hash) {
  // The registry is keyed by id, so finding a torrent by hash takes a walk over the entries. The
  // returned shared pointer keeps the controller alive after the caller gives up the lock.
  for (const auto& [id, torrent] : registry) {
    if (torrent->info_hash() == hash) return std::pair{id, torrent};
  }
  return std::nullopt;
}

}  // namespace

// Takes a prepared add through to a registered, stored and started torrent. The argument is taken
// by value so that the coroutine frame owns the settings and metadata across each suspension. The
// steps that await come before or after the registry section, and the checks that can refuse the
// add mostly come before it, so a refused add has little to undo.
boost::asio::awaitable<Result<AddOutcome>> add_torrent_internal(PreparedAdd add) {
  // This copy holds the session alive until the coroutine ends, whatever the caller does with its
  // own pointer meanwhile.
  const std::shared_ptr<TorrentSession> session = add.session;
  if (!session) co_return fail(Error::bug("add without a session"));
  AddTorrentSettings& settings = add.settings;
  std::vector<std::string> trackers = tracker_texts(add.trackers);
  const std::vector<boost::asio::ip::tcp::endpoint> initial_peers = settings.initial_peers.value_or(
      std::vector<boost::asio::ip::tcp::endpoint>{});

  // Sources and metadata.
  std::optional<PeerAddressStream> peers;
  std::shared_ptr<const ResolvedMetadata> metadata;
  std::vector<boost::asio::ip::tcp::endpoint> seen;
  // Metainfo adds arrive with metadata filled in. Magnet adds arrive without it and must first get
  // it in the other branch, which also hands back the peer stream it used.
  if (add.metadata) {
    metadata = std::make_shared<const ResolvedMetadata>(std::move(*add.metadata));
    // A paused or listing add opens no peer stream here; `peers` then stays empty and goes to
    // torrent_start that way.
    if (!settings.paused && !settings.list_only) {
      peers = torrent_peer_sources(session, add.info_hash, trackers, true, settings.tracker_interval_override,
                                   initial_peers, metadata->info->is_private);
    }
  } else {
    // A magnet link needs its metadata even when paused or just being listed, so the request is
    // made regardless and those two settings switch off `announce` instead.
    MagnetResolveRequest request{
        .info_hash = add.info_hash,
        .trackers = trackers,
        .announce = !settings.paused && !settings.list_only,
        .tracker_interval_override = settings.tracker_interval_override,
        .initial_peers = initial_peers,
        .peer_timeouts = settings.peer_timeouts,
    };
    auto resolved = co_await resolve_magnet_metadata(session, std::move(request));
    if (!resolved) co_return fail(std::move(resolved.error()));
    metadata = std::make_shared<const ResolvedMetadata>(std::move(resolved->metadata));
    // Filled for magnet links alone; a listing made from metainfo reports an empty `seen`.
    seen = std::move(resolved->seen);
    peers = std::move(resolved->peers);
  }

  // Files and folder.
  auto only_files = select_files(*metadata, settings.only_files, settings.only_files_regex, settings.list_only);
  if (!only_files) co_return fail(std::move(only_files.error()));
  auto folder = choose_folder(*session, settings, *metadata, add.name);
  if (!folder) co_return fail(std::move(folder.error()));
  // "session.json" holds text: a folder that is not would break every later save.
  if (auto storable = check_storable_output_folder(*folder); !storable) co_return fail(std::move(storable.error()));
  // Listing ends here, after the file selection and folder have been checked but before an id is
  // taken. It leaves the registry and the store untouched, and a torrent that is already
  // registered is still listed rather than reported as existing.
  if (settings.list_only) {
    co_return AddOutcome{AddOutcome::ListedOnly{add.info_hash, metadata, std::move(*only_files), std::move(*folder),
                                                std::move(seen), metadata->torrent_bytes}};
  }

  // Id: the store's next one is only a floor; the id itself is taken under the registry's lock, so two
  // adds at once never share one.
  std::shared_ptr<const StorageFactory> factory =
      settings.storage_factory ? std::shared_ptr<const StorageFactory>(std::move(settings.storage_factory))
                               : std::shared_ptr<const StorageFactory>(session->storage_factory_copy());
  std::size_t floor = 0;
  // Asked before the lock is taken, because the call awaits. A preferred id makes the store's
  // answer irrelevant, so the store is not asked.
  if (!settings.preferred_id && session->persistence()) {
    auto next = co_await session->persistence()->next_id();
    if (!next) co_return fail(std::move(next.error()));
    floor = *next;
  }

  std::shared_ptr<TorrentController> torrent;
  std::size_t id = 0;
  {
    // The hash lookup, the choice of id and the insertion share one lock. If they were split, two
    // adds of the same torrent could both find nothing and both register. The block has no
    // co_await, which matters because a mutex must be unlocked by the thread that locked it and a
    // coroutine may resume on another.
    std::unique_lock lock(session->registry_mutex());
    TorrentRegistry& registry = session->registry();
    // Comes before the id is looked at, so adding a known torrent again returns the registered
    // one, even with a preferred id that differs, and leaves the counter alone.
    if (auto existing = registered_with_hash(registry, add.info_hash)) {
      co_return AddOutcome{AddOutcome::Existing{existing->first, existing->second}};
    }
    if (settings.preferred_id) {
      id = *settings.preferred_id;
      if (registry.contains(id)) {
        co_return fail(fmt::format("torrent id {} is already taken by another torrent", id));
      }
    } else {
      // The id ends up above each registered one and not below the floor or the counter. With
      // floor 3, counter 5 and ids 2 and 7 registered, it starts at 5 and the loop raises it to 8.
      id = std::max(floor, session->id_counter().load());
      for (const auto& [taken, unused] : registry) id = std::max(id, taken + 1);
    }
    // Keeps the counter past each id handed out, preferred ones included. Preferred id 10 with the
    // counter at 4 moves it to 11; preferred id 2 with the counter at 9 leaves it at 9, so the
    // counter does not go back.
    if (id >= session->id_counter().load()) session->id_counter().store(id + 1);

    auto common = std::make_shared<TorrentCommon>();
    common->id = id;
    common->info_hash = add.info_hash;
    common->peer_id = session->peer_id();
    common->span =
        VEZADIVO_SPAN(Level::Error, kSessionTarget, "torrent", session->parent_span(), core::field("id", id));
    const PeerTimeouts& session_timeouts = session->peer_timeouts();
    // Each timeout falls back on its own: an add that sets just `read_write` still takes `connect`
    // from the session.
    const PeerTimeouts own = settings.peer_timeouts.value_or(PeerTimeouts{});
    common->options.connect_timeout = own.connect ? own.connect : session_timeouts.connect;
    common->options.read_write_timeout = own.read_write ? own.read_write : session_timeouts.read_write;
    common->options.storage = TorrentStorageOptions{*folder, settings.allow_overwrite};
    common->options.initial_peers = initial_peers;
    common->options.download_rate_limit = settings.download_rate_limit;
    common->options.upload_rate_limit = settings.upload_rate_limit;
    common->options.tracker_interval_override = settings.tracker_interval_override;
    // The set drops repeats and sorts, so trackers b, a, b are kept as a, b. The peer sources
    // above were given the list in its first order.
    std::set<std::string> unique(trackers.begin(), trackers.end());
    common->trackers.assign(unique.begin(), unique.end());
    common->display_name = add.name;
    common->session = std::static_pointer_cast<SessionServices>(session);
    common->storage_factory = factory;
    common->connection = session->connection_settings();
    common->executor = session->runtime().executor;
    common->timer_executor = session->runtime().timer_executor;
    common->disk_write_tx = session->disk_write_tx();

    // A failure here returns before the insertion, so the registry holds no half-built torrent.
    // The counter has already moved on, which just leaves a gap in the ids.
    auto storage = factory->create_filesystem_backend(common->options.storage, metadata->file_list);
    if (!storage) co_return fail(std::move(storage.error()));
    auto init = std::make_shared<InitializingTorrent>(*only_files, std::move(*storage), common, metadata, false);
    torrent = std::make_shared<TorrentController>(common, metadata, std::move(init), *only_files, settings.paused);
    registry.emplace(id, torrent);
  }

  // Storing and starting.
  if (const auto& store = session->persistence()) {
    // Runs without the lock because it awaits, so other users of the registry can already see the
    // torrent while it is being stored.
    if (auto stored = co_await store->store(id, torrent); !stored) {
      // The lock was released before the store was called, so undoing the registration has to take
      // it again.
      std::unique_lock lock(session->registry_mutex());
      session->registry().erase(id);
      co_return fail(std::move(stored.error()));
    }
  }
  if (auto started = torrent_start(torrent, std::move(peers), settings.paused); !started) {
    co_return fail(std::move(started.error()).context("error starting torrent"));
  }
  // A torrent whose info has no name is added without this log line. Otherwise the name in the
  // metadata record is preferred to the raw bytes from the info.
  if (metadata->info->name) {
    VEZADIVO_EVENT(torrent->span(), Level::Info, kSessionTarget, "added torrent",
                   core::field("name", metadata->name.value_or(std::string(*metadata->info->name))));
  }
  co_return AddOutcome{AddOutcome::Created{id, torrent}};
}

boost::asio::awaitable<Result<AddOutcome>> add_torrent(std::shared_ptr<TorrentSession> session, TorrentSource source,
                                                       std::optional<AddTorrentSettings> settings) {
  // The settings and source are turned into one PreparedAdd first, so links, downloads and raw
  // metainfo share the same registration path afterwards.
  auto prepared = co_await prepare_add(std::move(session), std::move(source), std::move(settings));
  if (!prepared) co_return fail(std::move(prepared.error()));
  co_return co_await add_torrent_internal(std::move(*prepared));
}

}  // namespace vezadivo
