// The registry's look-ups and walks, pausing a registered torrent, and removing one.
#include "vezadivo/session/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vezadivo/session.hpp"
#include "vezadivo/session/peer_sources.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/overloaded.hpp"

namespace vezadivo {

namespace {

using core::Level;

void session_event(Level level, std::string message) {
  VEZADIVO_EVENT(core::Span(), level, kSessionTarget, message);
}

// The id a key names among the registered torrents, if any.
std::optional<std::size_t> registered_id(const TorrentSession& session, const TorrentKey& key) {
  // A numeric id is passed through without checking that it is registered; only a hash is looked
  // up. The lock ends with the look-up, so even an id found by hash may be gone when the caller
  // uses it, and the caller has to look again.
  return std::visit(core::Overloaded{
                        [](std::size_t id) { return std::optional<std::size_t>(id); },
                        [&](const core::HashId20& hash) -> std::optional<std::size_t> {
                          std::shared_lock lock(session.registry_mutex());
                          for (const auto& [id, torrent] : session.registry()) {
                            if (torrent->info_hash() == hash) return id;
                          }
                          return std::nullopt;
                        },
                    },
                    key.value);
}

// Two spellings of one folder compare equal; a folder that does not exist compares by its text.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  const auto normal = [](const std::filesystem::path& p) {
    // A path with a trailing separator has an empty filename, so its parent is taken instead:
    // /data/dl/ becomes /data/dl and matches the spelling without the slash.
    auto n = std::filesystem::absolute(p).lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

// Recognises a missing file by the error's text, so it depends on the "(os error N)" form of the
// messages. The closing parenthesis matters: with ENOENT as 2, "(os error 2)" does not match "(os
// error 20)".
bool is_missing(const Error& error) {
  return error.root_message().find(fmt::format("(os error {})", ENOENT)) != std::string::npos;
}

}  // namespace

// Returns null when nothing matches. The returned pointer shares ownership, so the torrent stays
// alive after the lock is released, even if it is removed from the registry meanwhile. A hash is
// found by a walk, and the first match in registry order wins.
std::shared_ptr<TorrentController> get_torrent(const TorrentSession& session, TorrentKey key) {
  std::shared_lock lock(session.registry_mutex());
  return std::visit(core::Overloaded{
                        [&](std::size_t id) -> std::shared_ptr<TorrentController> {
                          const auto it = session.registry().find(id);
                          return it == session.registry().end() ? nullptr : it->second;
                        },
                        [&](const core::HashId20& hash) -> std::shared_ptr<TorrentController> {
                          for (const auto& [id, torrent] : session.registry()) {
                            if (torrent->info_hash() == hash) return torrent;
                          }
                          return nullptr;
                        },
                    },
                    key.value);
}

// The visitor runs while the registry is locked for reading. It must not add or remove torrents
// through the registry, since waiting for the exclusive lock here would deadlock, and a slow
// visitor holds up such changes elsewhere.
void for_each_torrent(const TorrentSession& session,
                      const std::function<void(std::size_t, const std::shared_ptr<TorrentController>&)>& visitor) {
  std::shared_lock lock(session.registry_mutex());
  for (const auto& [id, torrent] : session.registry()) visitor(id, torrent);
}

// The persisted state is updated only after the pause succeeded; a failed pause returns its error
// and leaves the stored record untouched.
boost::asio::awaitable<Result<void>> pause_registered_torrent(const TorrentSession& session,
                                                              std::shared_ptr<TorrentController> torrent) {
  if (auto paused = torrent_pause(*torrent); !paused) co_return paused;
  co_await update_persistence_metadata(session, std::move(torrent));
  co_return Result<void>{};
}

// Opens new peer sources before starting the torrent, and updates the persisted state only once
// the start has succeeded.
boost::asio::awaitable<Result<void>> unpause_torrent(std::shared_ptr<TorrentSession> session,
                                                     std::shared_ptr<TorrentController> torrent) {
  // A torrent whose private flag is not known yet is treated as public.
  const bool is_private = torrent_is_private(*torrent).value_or(false);
  const auto& common = *torrent->common();
  std::vector<std::string> trackers = common.trackers;
  // Works on a copy of the tracker list because the call edits it; otherwise each unpause would
  // add the session's extra trackers to the torrent's own list again.
  auto peers = torrent_peer_sources(session, common.info_hash, trackers, true, common.options.tracker_interval_override,
                                    common.options.initial_peers, is_private);
  if (auto started = torrent_start(torrent, std::move(peers), false); !started) co_return started;
  co_await update_persistence_metadata(*session, std::move(torrent));
  co_return Result<void>{};
}

// Takes the torrent out of the registry first, then pauses it, obtains its storage, deletes the
// persisted record and finally, if asked, the files. After the removal nothing is rolled back, so
// an error about the files still means that the torrent itself is gone.
boost::asio::awaitable<Result<void>> delete_torrent(const TorrentSession& session, TorrentKey key, bool delete_files) {
  const auto id = registered_id(session, key);
  if (!id) co_return fail("no such torrent in db");
  std::shared_ptr<TorrentController> torrent;
  {
    // The look-up is repeated under the exclusive lock because another deletion may have come in
    // between; of two concurrent calls only one gets the torrent, the other fails here. The block
    // releases the lock before the pause and the first co_await, so it is never held across a
    // suspension.
    std::unique_lock lock(session.registry_mutex());
    auto it = session.registry().find(*id);
    if (it == session.registry().end()) co_return fail(fmt::format("torrent with id {} did not exist", *id));
    torrent = std::move(it->second);
    session.registry().erase(it);
  }

  // A failed pause is only logged: the torrent has already left the registry, so returning here
  // would leave its record and files behind with nothing to delete them through.
  if (auto paused = torrent_pause(*torrent); !paused) {
    session_event(Level::Debug, "error pausing torrent before deletion: " + paused.error().chain_text());
  }
  const auto metadata = torrent->metadata();
  std::unique_ptr<StorageBackend> storage = take_storage_for_removal(*torrent);
  const auto& common = *torrent->common();
  // Reached when the torrent had no storage to give up. Without metadata there is no file list to
  // build a backend from, so storage stays null.
  if (!storage && metadata && common.storage_factory) {
    // A backend that opens nothing: deleting must never create the files it is about to remove.
    storage = common.storage_factory->create_backend(common.options.storage, metadata->file_list);
  }

  // A failure to delete the record is logged and does not stop the deletion of the files.
  if (const auto& store = session.persistence()) {
    if (auto deleted = co_await store->delete_torrent(*id); !deleted) {
      VEZADIVO_EVENT(core::Span(), Level::Error, kSessionTarget, "error deleting torrent from persistence database",
                     core::field("error", deleted.error().chain_text()));
    } else {
      VEZADIVO_EVENT(core::Span(), Level::Debug, kSessionTarget, "deleted torrent from persistence database",
                     core::field("id", *id));
    }
  }

  if (delete_files) {
    if (!storage || !metadata) {
      co_return fail(Error("no storage for the torrent's files").context("torrent deleted, but could not delete files"));
    }
    session_event(Level::Debug, "will delete files");
    delete_torrent_files(metadata->file_list, *storage);
    const auto& folder = common.options.storage.output_folder;
    // The session's default folder is left in place even when empty, since other torrents are
    // stored there by default. Another output folder is removed only if nothing remains in it; the
    // empty relative path names that folder itself.
    if (!same_folder(folder, session.default_output_folder())) {
      if (auto removed = storage->storage_remove_dir_if_empty({}); !removed) {
        session_event(Level::Warn,
                      fmt::format("error removing {}: {}", quoted_path(folder), removed.error().chain_text()));
      }
    }
  } else {
    session_event(Level::Debug, "not deleting files");
  }
  VEZADIVO_EVENT(core::Span(), Level::Info, kSessionTarget, "deleted torrent", core::field("id", *id));
  co_return Result<void>{};
}

// Deletes the files first and then the folders they were in. Failures are logged and skipped, so
// one file that can't be deleted does not keep the rest on disk, and the caller gets no result to
// check.
void delete_torrent_files(std::span<const core::FileDetails> files, StorageBackend& storage) {
  std::set<std::filesystem::path> folders;
  for (const auto& file : files) {
    // Padding entries are passed over entirely, so their parent folders are not collected either.
    if (file.attributes.padding) continue;
    const auto& relative = file.relative_filename;
    if (auto deleted = storage.storage_delete_file(relative); !deleted) {
      if (is_missing(deleted.error())) {
        VEZADIVO_EVENT(core::Span(), Level::Debug, kSessionTarget, "file was already gone",
                       core::field("fi.relative_filename", relative.string()));
      } else {
        VEZADIVO_EVENT(core::Span(), Level::Warn, kSessionTarget, "could not delete file",
                       core::field("fi.relative_filename", relative.string()),
                       core::field("error", deleted.error().chain_text()));
      }
    } else {
      VEZADIVO_EVENT(core::Span(), Level::Debug, kSessionTarget, "deleted the file",
                     core::field("fi.relative_filename", relative.string()));
    }
    // Collects every folder above the file: a/b/c.bin adds a/b and then a. This also happens when
    // the deletion failed or the file was already gone. The path must be relative, because the
    // loop ends on an empty parent and the parent of a root directory is that root again.
    for (auto parent = relative.parent_path(); !parent.empty(); parent = parent.parent_path()) {
      folders.insert(parent);
    }
  }
  // The set drops duplicates but orders a before a/b, the wrong way round for removal, so the
  // folders are copied out and sorted by length.
  std::vector<std::filesystem::path> ordered(folders.begin(), folders.end());
  // Deeper folders have longer paths, so they go before the folders that hold them.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& folder : ordered) {
    if (auto removed = storage.storage_remove_dir_if_empty(folder); !removed) {
      session_event(Level::Warn, fmt::format("error removing {}: {}", quoted_path(folder), removed.error().chain_text()));
    } else {
      session_event(Level::Debug, fmt::format("removed {}", quoted_path(folder)));
    }
  }
}

// Returns the text as an owned string, or nothing when the bytes are not storable text, in which
// case the caller is left without this tracker. The warning does not include the bytes.
std::optional<std::string> warn_unparsable_tracker_url(std::string_view bytes) {
  if (is_storable_text(bytes)) return std::string(bytes);
  session_event(Level::Warn, "cannot parse tracker url as utf-8, ignoring");
  return std::nullopt;
}

}  // namespace vezadivo
