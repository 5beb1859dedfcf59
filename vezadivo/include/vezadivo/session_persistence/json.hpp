// The session's persistence store: the torrents it keeps across restarts, in "session.json" with a
// "<hex>.torrent" metainfo file and (fast resume) a "<hex>.bitv" have-bitfield file per torrent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vezadivo/bitv_factory.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"

namespace vezadivo {

class TorrentController;

inline constexpr std::string_view kJsonPersistenceTarget = "vezadivo::session_persistence::json";

// One stored torrent.
struct SerializedTorrent {
  core::HashId20 info_hash;
  std::set<std::string> trackers;
  std::filesystem::path output_folder;
  std::optional<std::vector<std::size_t>> only_files;  // absent: every file
  bool is_paused = false;
  // The metainfo bytes; filled by get() only, never part of "session.json".
  std::shared_ptr<const std::string> torrent_bytes;

  friend bool operator==(const SerializedTorrent&, const SerializedTorrent&);
};

// The stored torrents one at a time, read as the consumer asks; knows how many are left.
class StoredTorrentStream {
 public:
  virtual ~StoredTorrentStream() = default;
  // The next (id, record), an error for that id, or nothing after the last one.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<Result<std::pair<std::size_t, SerializedTorrent>>>>
  next() = 0;
  [[nodiscard]] virtual std::size_t remaining() const = 0;
};

class PersistenceStore : public HaveBitfieldStore {
 public:
  // "JSON database: \"<folder>\"".
  [[nodiscard]] virtual std::string debug_text() const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::size_t>> next_id() = 0;
  // Records the torrent under the id (with its metainfo file) and rewrites "session.json".
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> store(std::size_t id,
                                                                   std::shared_ptr<TorrentController> torrent) = 0;
  // Forgets the id, rewrites "session.json", then removes the torrent's files.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> delete_torrent(std::size_t id) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<SerializedTorrent>> get(std::size_t id) = 0;
  // Rewrites the torrent's record (paused flag, file selection) without its metainfo file.
  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> update_metadata(
      std::size_t id, std::shared_ptr<TorrentController> torrent) = 0;
  [[nodiscard]] virtual std::unique_ptr<StoredTorrentStream> stream_stored() = 0;
};

// The torrents of "session.json" by id: what the file holds, and the store's in-memory database.
using SerializedSessionDatabase = std::map<std::size_t, SerializedTorrent>;

// Limits of the "session.json" reader; a file past them is refused like a damaged one.
inline constexpr std::size_t kSessionJsonMaxBytes = std::size_t{256} << 20;
// Objects and arrays open at once; the records themselves need four.
inline constexpr std::size_t kSessionJsonMaxDepth = 64;

// Reads "session.json" by its reading rules: all or nothing. The error names what was wrong and where
// (line and column); records come back with no torrent bytes.
[[nodiscard]] Result<SerializedSessionDatabase> parse_session_database(std::string_view bytes);

// The exact "session.json" text: compact, records in id order, keys in their fixed order. Fails with
// "path contains invalid UTF-8 characters" for an output folder that JSON cannot hold.
[[nodiscard]] Result<std::string> serialize_session_database(const SerializedSessionDatabase& torrents);

// Whether "session.json" can hold the text (valid UTF-8).
[[nodiscard]] bool is_storable_text(std::string_view text);

// Whether a torrent with this output folder can be stored: "session.json" holds text, so a folder
// that is not valid UTF-8 would make every later flush fail. The add path refuses such a folder up
// front with this error.
[[nodiscard]] Result<void> check_storable_output_folder(const std::filesystem::path& folder);

// The JSON store over one folder; also the session's have-bitfield store when fast resume is on.
// Every change rewrites "session.json" before it returns; nothing is written at construction. File
// work runs on the blocking pool. Build it with make_json_session_persistence_store.
class JsonSessionPersistenceStore final : public PersistenceStore {
 public:
  struct Impl;
  explicit JsonSessionPersistenceStore(std::shared_ptr<Impl> impl);
  ~JsonSessionPersistenceStore() override;
  JsonSessionPersistenceStore(const JsonSessionPersistenceStore&) = delete;
  JsonSessionPersistenceStore& operator=(const JsonSessionPersistenceStore&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const;

  // "JSON database: " and the folder in quoted form.
  [[nodiscard]] std::string debug_text() const override;
  // The largest stored id plus one, 0 when nothing is stored: gaps are never filled.
  [[nodiscard]] boost::asio::awaitable<Result<std::size_t>> next_id() override;
  [[nodiscard]] boost::asio::awaitable<Result<void>> store(std::size_t id,
                                                           std::shared_ptr<TorrentController> torrent) override;
  [[nodiscard]] boost::asio::awaitable<Result<void>> delete_torrent(std::size_t id) override;
  // The record with its metainfo bytes read from "<hex>.torrent" (empty, with a warning, when that
  // file cannot be read); "no torrent found" for an id not stored.
  [[nodiscard]] boost::asio::awaitable<Result<SerializedTorrent>> get(std::size_t id) override;
  [[nodiscard]] boost::asio::awaitable<Result<void>> update_metadata(
      std::size_t id, std::shared_ptr<TorrentController> torrent) override;
  // The ids stored at this call, each read with get() when the consumer asks for it. The stream
  // keeps the store alive and is for one consumer.
  [[nodiscard]] std::unique_ptr<StoredTorrentStream> stream_stored() override;

  // "<hex>.bitv" as a mapped bitmap, or nullptr when there is none; an id without a record fails
  // with "not found".
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> load_have_bitfield(
      TorrentKey key) override;
  // Removes "<hex>.bitv"; a missing file is an error too.
  [[nodiscard]] boost::asio::awaitable<Result<void>> clear_have_bitfield(TorrentKey key) override;
  // Replaces "<hex>.bitv" durably with the bits' bytes and gives the mapping of the new file.
  [[nodiscard]] boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> store_initial_check(
      TorrentKey key, BitVec bits) override;

 private:
  // Coroutines hold the state by shared pointer, so a stream or a pending call never outlives it.
  std::shared_ptr<Impl> impl_;
};

// Creates the folder (with its parents) and reads "session.json" when there is one. Fails with
// "couldn't create directory <folder> for session storage", "error opening session file <path>",
// the read error, or "error deserializing session database" with the reader's error as cause.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<JsonSessionPersistenceStore>>>
make_json_session_persistence_store(std::filesystem::path folder, boost::asio::thread_pool::executor_type blocking);

}  // namespace vezadivo
