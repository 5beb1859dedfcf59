// The JSON session persistence store: "session.json" with one record per torrent, and the
// "<hex>.torrent" metainfo and "<hex>.bitv" have-bitfield files beside it. The text format is in
// json_format.cpp.
//
// Every file written here goes through a temporary name, fsync, rename and folder fsync, so a crash
// never leaves an empty or torn "session.json", "<hex>.torrent" or "<hex>.bitv".
#include "vezadivo/session_persistence/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>

#include "vezadivo/storage.hpp"
#include "vezadivo/storage/filesystem/fs.hpp"
#include "vezadivo/torrent_state/mod.hpp"
#include "vezadivo_core/durable_file.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/quoted.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/sync/rw_lock.hpp"

namespace vezadivo {

namespace asio = boost::asio;

// Named apart: a unity build puts the other sources' helpers in the same file.
namespace session_json {
namespace {

// A stored metainfo file is ours, but read back from disk: bound it like any outside input.
constexpr std::size_t kTorrentFileMaxBytes = std::size_t{256} << 20;

// A view over the string's own memory, with no copy. The string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The level test saves the emitting, not the preparation: callers evaluate the field arguments
// before the call, so text such as a quoted path is built even when the level is off. Keep costly
// arguments out of frequent trace events.
template <class... Fields>
void store_event(core::Level level, std::string_view message, Fields&&... fields) {
  if (core::log_enabled(level)) {
    core::detail::emit_event(core::Span(), level, kJsonPersistenceTarget, message, {std::forward<Fields>(fields)...});
  }
}

}  // namespace
}  // namespace session_json

// Shared state behind the store. The coroutines and the record stream hold it by shared_ptr, so an
// operation that is still suspended keeps it alive after the store object itself has gone.
struct JsonSessionPersistenceStore::Impl {
  // Members are initialised in the order they are declared, and db_path is built from the folder
  // member and not from the moved-from parameter. folder must therefore stay declared before
  // db_path.
  Impl(std::filesystem::path folder_in, asio::thread_pool::executor_type blocking_in, SerializedSessionDatabase db_in)
      : folder(std::move(folder_in)),
        db_path(folder / "session.json"),
        blocking(std::move(blocking_in)),
        db(std::move(db_in)) {}

  // Files are named after the info hash and not the torrent id, so an id has to be resolved to its
  // record first. The extension is passed with its dot.
  [[nodiscard]] std::filesystem::path file_for(const core::HashId20& hash, std::string_view extension) const {
    return folder / (core::hash_id_hex(hash) + std::string(extension));
  }

  const std::filesystem::path folder;
  const std::filesystem::path db_path;
  const asio::thread_pool::executor_type blocking;
  core::RwLock lock;
  // Read under `lock` (read or write side); changed only under its write side and `ids_mutex`
  // together, so stream_stored can list the ids without waiting for the lock.
  SerializedSessionDatabase db;
  std::mutex ids_mutex;
};

namespace session_json {
namespace {

using Impl = JsonSessionPersistenceStore::Impl;
using core::field;
using core::Level;

// The record of a torrent as it is now, with the metainfo bytes beside it.
struct BuiltRecord {
  SerializedTorrent record;
  std::shared_ptr<const std::string> torrent_bytes;
};

// Reads a live torrent into a record without touching the store. Storage of any other kind is
// refused, because the record describes it by an output folder alone and a restore could not
// rebuild it from that.
Result<BuiltRecord> build_record(const TorrentController& torrent) {
  const auto& common = *torrent.common();
  if (!common.storage_factory || !common.storage_factory->is_factory_type(typeid(FilesystemStorageFactory))) {
    return fail("storages other than FilesystemStorageFactory are not supported");
  }
  BuiltRecord built;
  SerializedTorrent& record = built.record;
  record.info_hash = common.info_hash;
  for (const auto& url : common.trackers) {
    // "session.json" holds text; a URL that is not would fail every flush from now on.
    if (!is_storable_text(url)) {
      store_event(Level::Warn, "skipping tracker that is not valid UTF-8", field("tracker", core::quoted(url)));
      continue;
    }
    record.trackers.insert(url);
  }
  record.output_folder = common.options.storage.output_folder;
  {
    // The controller's state is read under the shared side of its mutex, since the torrent may be
    // changing it at the same time. The lock is released at the end of the block, before anything
    // else is called on the torrent.
    std::shared_lock lock(torrent.state_mutex());
    record.only_files = torrent.locked_state().only_files;
  }
  {
    std::shared_lock lock(torrent.state_mutex());
    record.is_paused = torrent.locked_state().paused;
  }
  // A torrent still waiting for its metadata has none here. The pointer then stays null, and
  // persistence_store_torrent writes the record without a metainfo file.
  if (auto metadata = torrent.metadata()) built.torrent_bytes = metadata->torrent_bytes;
  return built;
}

// Serialize, write, sync, rename, sync the folder; with the store's write lock held by the caller.
Result<void> flush_locked(const Impl& impl) {
  // This path is used only in messages; the actual writing goes through the DurableReplace object
  // opened next.
  const auto tmp = core::durable_temp_path(impl.db_path);
  auto replace = core::DurableReplace::open(impl.db_path);
  if (!replace) return fail(std::move(replace.error().cause).context("error opening " + quoted_path(tmp)));
  store_event(Level::Trace, "opened temp file", field("tmp_filename", quoted_path(tmp)));
  // Serializing can fail after the temporary file is open, but the new content takes the place of
  // "session.json" only in commit. An error here leaves the previous database file in use.
  auto text = serialize_session_database(impl.db);
  if (!text) return fail(std::move(text.error()).context("error serializing"));
  store_event(Level::Trace, "serialized DB as JSON", field("tmp_filename", quoted_path(tmp)));
  if (auto written = replace->write(as_bytes(*text)); !written) {
    return fail(std::move(written.error().cause).context("error writing " + quoted_path(tmp)));
  }
  store_event(Level::Trace, "wrote to temp file", field("tmp_filename", quoted_path(tmp)));
  // Commit consumes the object, hence the move. A failure during its write step is reported as a
  // write error; the other steps share the rename message.
  if (auto committed = std::move(*replace).commit(); !committed) {
    if (committed.error().step == core::DurableStep::Write) {
      return fail(std::move(committed.error().cause).context("error writing " + quoted_path(tmp)));
    }
    return fail(std::move(committed.error().cause).context("error renaming persistence file"));
  }
  store_event(Level::Trace, "wrote persistence", field("filename", quoted_path(impl.db_path)));
  return {};
}

asio::awaitable<Result<void>> persistence_flush(std::shared_ptr<Impl> impl) {
  // Held for the whole flush: flushes run one at a time and no change lands in the middle of one.
  auto guard = co_await impl->lock.write();
  // The job carries a plain pointer. The impl parameter lives in this coroutine's frame, which is
  // suspended until the job is done, and so keeps the state alive for it.
  auto job = [state = impl.get()] { return flush_locked(*state); };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

// Stores or replaces the record under the given id. The metainfo file comes first, then the change
// in memory, then the flush. A crash in between can leave a metainfo file without a record, but
// not a new record on disk whose metainfo was yet to be written.
asio::awaitable<Result<void>> persistence_store_torrent(std::shared_ptr<Impl> impl, std::size_t id,
                                                        std::shared_ptr<TorrentController> torrent,
                                                        bool write_metainfo) {
  if (!torrent) co_return fail(Error::bug("no torrent to store"));
  auto built = build_record(*torrent);
  if (!built) co_return fail(std::move(built.error()));
  if (write_metainfo && built->torrent_bytes && !built->torrent_bytes->empty()) {
    auto path = impl->file_for(built->record.info_hash, ".torrent");
    auto job = [path, bytes = built->torrent_bytes] { return core::replace_file_durably(path, as_bytes(*bytes)); };
    auto written = co_await core::run_blocking(impl->blocking, std::move(job));
    if (!written) {
      // The record is what restores the torrent; its metainfo file is not worth failing the add for.
      const bool opening = written.error().step == core::DurableStep::OpenTemp;
      store_event(Level::Warn, opening ? "error opening torrent bytes file" : "error writing torrent bytes",
                field("error", written.error().cause.chain_text()), field("file", quoted_path(path)));
    }
  }
  {
    // The write lock is taken before ids_mutex, and nothing is awaited while the mutex is held.
    // This block must end before the flush, because persistence_flush takes the same write lock
    // and would otherwise wait for it for ever.
    auto guard = co_await impl->lock.write();
    std::lock_guard ids(impl->ids_mutex);
    impl->db.insert_or_assign(id, std::move(built->record));
  }
  co_return co_await persistence_flush(std::move(impl));
}

// One above the largest stored id, and 0 for an empty database. Gaps are not filled: ids 0, 1 and
// 7 give 8. Once 7 is deleted the answer is 2, so an id can be used again. The id is not reserved,
// so two calls with no store between them get the same one.
asio::awaitable<Result<std::size_t>> next_id_of(std::shared_ptr<Impl> impl) {
  auto guard = co_await impl->lock.read();
  if (impl->db.empty()) co_return std::size_t{0};
  const std::size_t last = impl->db.rbegin()->first;
  if (last == std::numeric_limits<std::size_t>::max()) co_return fail("no torrent id left after the largest stored one");
  co_return last + 1;
}

// Takes the record out of memory, flushes, and then removes the two files. With this order a crash
// can leave stray files, but not a record on disk whose files were already deleted.
asio::awaitable<Result<void>> delete_stored(std::shared_ptr<Impl> impl, std::size_t id) {
  store_event(Level::Debug, "attempting to delete", field("id", id));
  std::optional<core::HashId20> removed;
  {
    auto guard = co_await impl->lock.write();
    std::lock_guard ids(impl->ids_mutex);
    if (auto it = impl->db.find(id); it != impl->db.end()) {
      // The hash is copied out before the erase, as the file names below are derived from it and
      // the record is gone afterwards.
      removed = it->second.info_hash;
      impl->db.erase(it);
    }
  }
  if (!removed) co_return fail(fmt::format("error deleting: didn't find torrent id={}", id));
  store_event(Level::Debug, "deleted from in-memory db, flushing", field("id", id));
  // If the flush fails the files stay, because "session.json" on disk may still list the torrent.
  // The record has already left memory, so the next successful flush drops it from disk too.
  if (auto flushed = co_await persistence_flush(impl); !flushed) co_return flushed;
  auto job = [files = std::vector{impl->file_for(*removed, ".torrent"), impl->file_for(*removed, ".bitv")}] {
    for (const auto& file : files) {
      // A failed unlink is only a warning. It is the normal outcome for a torrent that never had a
      // bitfield or metainfo file, and the deletion itself has already been recorded.
      if (::unlink(file.c_str()) != 0) {
        store_event(Level::Warn, "error removing", field("error", core::os_error(errno).chain_text()),
                  field("filename", quoted_path(file)));
      } else {
        store_event(Level::Debug, "removed", field("filename", quoted_path(file)));
      }
    }
  };
  co_await core::run_blocking(impl->blocking, std::move(job));
  co_return Result<void>{};
}

// The metainfo bytes of a stored torrent; empty, with a warning, when the file cannot be read.
std::shared_ptr<const std::string> read_torrent_bytes(const std::filesystem::path& path) {
  auto file = core::open_fd(path, O_RDONLY);
  if (!file) {
    store_event(Level::Warn, "error opening torrent bytes file", field("error", file.error().chain_text()),
              field("filename", quoted_path(path)));
    return std::make_shared<const std::string>();
  }
  auto bytes = core::read_to_end_fd(file->get(), kTorrentFileMaxBytes);
  // The read may return slightly more than the limit, which is how an oversized file is
  // recognised. With 256 << 20 the limit is 268435456 bytes: a file of exactly that size is
  // accepted, one byte more is refused.
  if (bytes && bytes->size() > kTorrentFileMaxBytes) {
    bytes = fail(fmt::format("file is larger than {} bytes", kTorrentFileMaxBytes));
  }
  if (!bytes) {
    store_event(Level::Warn, "error reading torrent bytes file", field("error", bytes.error().chain_text()),
              field("filename", quoted_path(path)));
    return std::make_shared<const std::string>();
  }
  return std::make_shared<const std::string>(std::move(*bytes));
}

// Copies the record under the read lock and releases it before the metainfo file is read, so slow
// disk access does not hold up writers. The bytes are attached to the copy alone and the database
// in memory stays small.
asio::awaitable<Result<SerializedTorrent>> get_stored(std::shared_ptr<Impl> impl, std::size_t id) {
  std::optional<SerializedTorrent> record;
  {
    auto guard = co_await impl->lock.read();
    if (auto it = impl->db.find(id); it != impl->db.end()) record = it->second;
  }
  if (!record) co_return fail("no torrent found");
  auto job = [path = impl->file_for(record->info_hash, ".torrent")] { return read_torrent_bytes(path); };
  record->torrent_bytes = co_await core::run_blocking(impl->blocking, std::move(job));
  co_return std::move(*record);
}

// Walks a list of ids taken when the stream was made and fetches each record only when asked.
// Torrents added later are not seen. One deleted in the meantime yields a "no torrent found"
// error. An empty optional marks the end.
class JsonStoredTorrentStream final : public StoredTorrentStream {
 public:
  JsonStoredTorrentStream(std::shared_ptr<Impl> impl, std::deque<std::size_t> ids)
      : impl_(std::move(impl)), ids_(std::move(ids)) {}

  asio::awaitable<std::optional<Result<std::pair<std::size_t, SerializedTorrent>>>> next() override {
    using Item = Result<std::pair<std::size_t, SerializedTorrent>>;
    if (ids_.empty()) co_return std::nullopt;
    const std::size_t id = ids_.front();
    // The id is removed before the record is fetched, so after an error the next call moves on and
    // does not meet the same record again.
    ids_.pop_front();
    auto record = co_await get_stored(impl_, id);
    if (!record) co_return Item(std::unexpected(std::move(record.error())));
    co_return Item(std::pair{id, std::move(*record)});
  }

  [[nodiscard]] std::size_t remaining() const override { return ids_.size(); }

 private:
  std::shared_ptr<Impl> impl_;
  std::deque<std::size_t> ids_;
};

// A hash key is returned as it is, without checking that the database knows it, so bitfields can
// be used by hash before a record exists. An id has to be stored already, and an unknown one is an
// error.
asio::awaitable<Result<core::HashId20>> resolve_key(std::shared_ptr<Impl> impl, TorrentKey key) {
  if (const auto* hash = std::get_if<core::HashId20>(&key.value)) co_return *hash;
  const std::size_t id = std::get<std::size_t>(key.value);
  auto guard = co_await impl->lock.read();
  auto it = impl->db.find(id);
  if (it == impl->db.end()) co_return fail("not found");
  co_return it->second.info_hash;
}

bool means_missing(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// A bitfield that was never written is a success with a null pointer, so callers must check for
// null. Any other open error fails. The descriptor moves into MmapBitV, which works on the file
// itself; it is opened read-write for that.
asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_bitv(std::shared_ptr<Impl> impl, TorrentKey key) {
  auto hash = co_await resolve_key(impl, std::move(key));
  if (!hash) co_return fail(std::move(hash.error()));
  auto job = [path = impl->file_for(*hash, ".bitv")]() -> Result<std::unique_ptr<HaveBitmap>> {
    auto file = core::open_fd_errno(path, O_RDWR);
    if (!file) {
      if (means_missing(file.error())) return std::unique_ptr<HaveBitmap>();
      return fail(core::os_error(file.error()).context("error opening " + quoted_path(path)));
    }
    auto mapped = MmapBitV::from_file(std::move(*file));
    if (!mapped) return fail(std::move(mapped.error()));
    return std::unique_ptr<HaveBitmap>(std::move(*mapped));
  };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

// Unlike loading, clearing a bitfield that does not exist is an error, since unlink's ENOENT is
// passed on with the rest.
asio::awaitable<Result<void>> clear_bitv(std::shared_ptr<Impl> impl, TorrentKey key) {
  auto hash = co_await resolve_key(impl, std::move(key));
  if (!hash) co_return fail(std::move(hash.error()));
  auto job = [path = impl->file_for(*hash, ".bitv")]() -> Result<void> {
    if (::unlink(path.c_str()) != 0) return fail(core::os_error(errno).context("error removing " + quoted_path(path)));
    return {};
  };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

// Writes the bits through the durable replacement, then opens the finished file and returns a
// mapping of it. The opening has to come after the rename, so that the mapping belongs to the file
// now found under the final name.
asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_bitv(std::shared_ptr<Impl> impl, TorrentKey key,
                                                                 BitVec bits) {
  auto hash = co_await resolve_key(impl, std::move(key));
  if (!hash) co_return fail(std::move(hash.error()));
  auto job = [path = impl->file_for(*hash, ".bitv"), bits = std::move(bits)]() -> Result<std::unique_ptr<HaveBitmap>> {
    const auto tmp = core::durable_temp_path(path);
    if (auto replaced = core::replace_file_durably(path, bits.bytes()); !replaced) {
      auto& [step, cause] = replaced.error();
      // The failed step decides the wording. Rename and SyncFolder share the message after the
      // switch; having no default label lets the compiler warn when a new step is not handled.
      switch (step) {
        case core::DurableStep::OpenTemp:
          return fail(std::move(cause).context("error opening " + quoted_path(tmp)));
        case core::DurableStep::Write:
          return fail(std::move(cause).context("error writing bitslice to " + quoted_path(path)));
        case core::DurableStep::Rename:
        case core::DurableStep::SyncFolder:
          break;
      }
      return fail(std::move(cause).context(fmt::format("error renaming {} to {}", quoted_path(tmp), quoted_path(path))));
    }
    auto file = core::open_fd(path, O_RDWR);
    if (!file) return fail(std::move(file.error()).context("error opening " + quoted_path(path)));
    store_event(Level::Trace, "stored initial check bitfield", field("filename", quoted_path(path)));
    auto mapped = MmapBitV::from_file(std::move(*file));
    if (!mapped) {
      return fail(std::move(mapped.error()).context("error constructing MmapBitV from file " + quoted_path(path)));
    }
    return std::unique_ptr<HaveBitmap>(std::move(*mapped));
  };
  co_return co_await core::run_blocking(impl->blocking, std::move(job));
}

// Creates the folder and reads the database; runs on the blocking pool.
Result<SerializedSessionDatabase> open_database(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that already exists is not an error here, so first and later starts take the same
  // path.
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return fail(core::os_error(ec.value())
                    .context(fmt::format("couldn't create directory {} for session storage", quoted_path(folder))));
  }
  const auto db_path = folder / "session.json";
  auto file = core::open_fd_errno(db_path, O_RDONLY);
  if (!file) {
    // Only a missing file counts as a fresh start. Treating other errors, such as denied
    // permission, as an empty database would let the next flush replace the stored torrents with
    // nothing.
    if (file.error() == ENOENT) return SerializedSessionDatabase{};
    return fail(core::os_error(file.error()).context("error opening session file " + quoted_path(db_path)));
  }
  // Reading stops just past the reader's limit, which then refuses the file.
  auto text = core::read_to_end_fd(file->get(), kSessionJsonMaxBytes);
  if (!text) return fail(std::move(text.error()));
  return context(parse_session_database(*text), "error deserializing session database");
}

}  // namespace
}  // namespace session_json

// Tests the path's native bytes, the same check stored_to_add_request makes when a record is read
// back. The text format cannot hold other bytes, so such a folder has to be refused before it
// reaches a record.
Result<void> check_storable_output_folder(const std::filesystem::path& folder) {
  if (is_storable_text(folder.native())) return {};
  return fail(Error("path contains invalid UTF-8 characters")
                  .context(fmt::format("output folder {} cannot be stored", quoted_path(folder))));
}

JsonSessionPersistenceStore::JsonSessionPersistenceStore(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

JsonSessionPersistenceStore::~JsonSessionPersistenceStore() = default;

const std::filesystem::path& JsonSessionPersistenceStore::folder() const { return impl_->folder; }

std::string JsonSessionPersistenceStore::debug_text() const { return "JSON database: " + quoted_path(impl_->folder); }

asio::awaitable<Result<std::size_t>> JsonSessionPersistenceStore::next_id() { return session_json::next_id_of(impl_); }

// Writes the metainfo file as well as the record, whereas update_metadata passes false and
// rewrites the record alone.
asio::awaitable<Result<void>> JsonSessionPersistenceStore::store(std::size_t id,
                                                                 std::shared_ptr<TorrentController> torrent) {
  return session_json::persistence_store_torrent(impl_, id, std::move(torrent), true);
}

asio::awaitable<Result<void>> JsonSessionPersistenceStore::delete_torrent(std::size_t id) {
  return session_json::delete_stored(impl_, id);
}

asio::awaitable<Result<SerializedTorrent>> JsonSessionPersistenceStore::get(std::size_t id) {
  return session_json::get_stored(impl_, id);
}

asio::awaitable<Result<void>> JsonSessionPersistenceStore::update_metadata(std::size_t id,
                                                                           std::shared_ptr<TorrentController> torrent) {
  return session_json::persistence_store_torrent(impl_, id, std::move(torrent), false);
}

// An ordinary function and not a coroutine, so it cannot await the store's lock. Holding ids_mutex
// is enough, because changes to the database take that mutex too. The map is ordered by key, so
// the ids come out in ascending order.
std::unique_ptr<StoredTorrentStream> JsonSessionPersistenceStore::stream_stored() {
  std::deque<std::size_t> ids;
  {
    std::lock_guard lock(impl_->ids_mutex);
    for (const auto& [id, record] : impl_->db) ids.push_back(id);
  }
  return std::make_unique<session_json::JsonStoredTorrentStream>(impl_, std::move(ids));
}

asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> JsonSessionPersistenceStore::load_have_bitfield(TorrentKey key) {
  return session_json::load_bitv(impl_, std::move(key));
}

asio::awaitable<Result<void>> JsonSessionPersistenceStore::clear_have_bitfield(TorrentKey key) {
  return session_json::clear_bitv(impl_, std::move(key));
}

asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> JsonSessionPersistenceStore::store_initial_check(TorrentKey key,
                                                                                                     BitVec bits) {
  return session_json::store_bitv(impl_, std::move(key), std::move(bits));
}

asio::awaitable<Result<std::shared_ptr<JsonSessionPersistenceStore>>> make_json_session_persistence_store(
    std::filesystem::path folder, asio::thread_pool::executor_type blocking) {
  // Capturing the folder by reference works because this coroutine's frame owns it and is
  // suspended until the job ends. It is moved into the shared state only after that.
  auto job = [&folder] { return session_json::open_database(folder); };
  auto db = co_await core::run_blocking(blocking, std::move(job));
  if (!db) co_return fail(std::move(db.error()));
  auto impl = std::make_shared<JsonSessionPersistenceStore::Impl>(std::move(folder), blocking, std::move(*db));
  co_return std::make_shared<JsonSessionPersistenceStore>(std::move(impl));
}

}  // namespace vezadivo
