// Torrent metainfo: decoding .torrent files and info dictionaries, the info hash, owned copies, the file walk.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/lengths.hpp"

namespace vezadivo::core {

// Byte strings of the records below are raw bytes (no UTF-8 requirement) and views: into the
// decoded input for the borrowed form, into the owned form's storage otherwise.

// One entry of an info dictionary's "files".
struct TorrentMetaV1File {
  std::uint64_t length = 0;
  std::vector<std::string_view> path{};
  std::optional<std::string_view> attr{};
  std::optional<std::string_view> sha1{};
  std::optional<std::vector<std::string_view>> symlink_path{};

  friend bool operator==(const TorrentMetaV1File&, const TorrentMetaV1File&) = default;
};

// The info dictionary.
struct TorrentMetaV1Info {
  std::optional<std::string_view> name{};
  // Concatenated 20-byte piece hashes; torrent_layout checks there is one per piece.
  std::string_view pieces{};
  std::uint32_t piece_length = 0;
  std::optional<std::uint64_t> length{};
  std::optional<std::string_view> attr{};
  std::optional<std::string_view> sha1{};
  std::optional<std::vector<std::string_view>> symlink_path{};
  std::optional<std::string_view> md5sum{};
  std::optional<std::vector<TorrentMetaV1File>> files{};
  // The key "private" (a C++ keyword); absent reads as false.
  bool is_private = false;

  friend bool operator==(const TorrentMetaV1Info&, const TorrentMetaV1Info&) = default;
};

// The top-level dictionary of a .torrent file, with the info hash that decoding sets.
struct TorrentMetaV1 {
  std::optional<std::string_view> announce{};
  // Absent in the file gives an empty list.
  std::vector<std::vector<std::string_view>> announce_list{};
  TorrentMetaV1Info info{};
  std::optional<std::string_view> comment{};
  std::optional<std::string_view> created_by{};
  std::optional<std::string_view> encoding{};
  std::optional<std::string_view> publisher{};
  std::optional<std::string_view> publisher_url{};
  std::optional<std::size_t> creation_date{};
  HashId20 info_hash{};

  friend bool operator==(const TorrentMetaV1&, const TorrentMetaV1&) = default;
};

// A decoded .torrent file: the record and the raw bytes of its "info" value, both views into the input.
struct DecodedTorrent {
  TorrentMetaV1 meta;
  // From the info dictionary's opening "d" to its closing "e"; its SHA-1 is meta.info_hash.
  std::string_view info_bytes{};
};

// Decodes a .torrent file. The info hash is the SHA-1 of the "info" value exactly as the file has
// it; bytes after the top-level dictionary are not examined.
[[nodiscard]] Result<DecodedTorrent> decode_torrent_metainfo(std::string_view bytes);
// The views would outlive a temporary buffer.
template <class S>
  requires std::same_as<S, std::string>
Result<DecodedTorrent> decode_torrent_metainfo(S&&) = delete;

// Decodes info bytes fetched from peers; the whole input must be the one dictionary. No hash is
// computed: the caller checks the bytes against the info hash it asked for.
[[nodiscard]] Result<TorrentMetaV1Info> info_dict_from_bytes(std::string_view bytes);
template <class S>
  requires std::same_as<S, std::string>
Result<TorrentMetaV1Info> info_dict_from_bytes(S&&) = delete;

// A record whose views stay valid as long as any copy of it lives: they point into a shared input
// buffer or into one shared block of copied bytes, both immutable, so copies and moves are safe.
template <class Record>
class OwnedRecord {
 public:
  [[nodiscard]] const Record& get() const noexcept { return record_; }
  [[nodiscard]] const Record& operator*() const noexcept { return record_; }
  [[nodiscard]] const Record* operator->() const noexcept { return &record_; }

  // The owned info of an owned torrent, sharing its storage.
  [[nodiscard]] OwnedRecord<TorrentMetaV1Info> info() const requires std::same_as<Record, TorrentMetaV1> {
    return OwnedRecord<TorrentMetaV1Info>(buffer_, copies_, record_.info);
  }

 private:
  template <class>
  friend class OwnedRecord;
  friend OwnedRecord<TorrentMetaV1> torrent_meta_to_owned(const TorrentMetaV1&, std::shared_ptr<const std::string>);
  friend OwnedRecord<TorrentMetaV1Info> info_to_owned(const TorrentMetaV1Info&, std::shared_ptr<const std::string>);

  OwnedRecord(std::shared_ptr<const std::string> buffer, std::shared_ptr<const char[]> copies, Record record)
      : buffer_(std::move(buffer)), copies_(std::move(copies)), record_(std::move(record)) {}

  std::shared_ptr<const std::string> buffer_{};
  std::shared_ptr<const char[]> copies_{};
  Record record_;
};

using TorrentMetaV1Owned = OwnedRecord<TorrentMetaV1>;
using TorrentMetaV1InfoOwned = OwnedRecord<TorrentMetaV1Info>;

// The owned form of a torrent: each byte string that lies wholly inside `buffer` (the input it was
// decoded from) stays a view into it; any other is copied.
[[nodiscard]] TorrentMetaV1Owned torrent_meta_to_owned(const TorrentMetaV1& meta,
                                                       std::shared_ptr<const std::string> buffer);
// The same for an info dictionary alone.
[[nodiscard]] TorrentMetaV1InfoOwned info_to_owned(const TorrentMetaV1Info& info,
                                                   std::shared_ptr<const std::string> buffer);

// Attribute letters of a file: "l", "h", "p", "x".
struct FileAttributeFlags {
  bool symlink = false;
  bool hidden = false;
  bool padding = false;
  bool executable = false;

  friend bool operator==(const FileAttributeFlags&, const FileAttributeFlags&) = default;
};

// Every known letter sets its flag; other bytes are ignored. Absent gives no flags.
[[nodiscard]] FileAttributeFlags parse_file_attributes(std::optional<std::string_view> attr);

// One file of the walk before its path is checked; views into the info record, which must outlive it.
struct FileWalkEntry {
  // Multi-file: the entry's path components. Single-file: absent, the file is named after the torrent.
  std::optional<std::span<const std::string_view>> path{};
  // The torrent's name.
  std::optional<std::string_view> name{};
  std::uint64_t length = 0;
  std::optional<std::string_view> attr{};
};

// The torrent's files in order.
using FileWalk = std::vector<FileWalkEntry>;

// The files of a torrent: one for a single-file info ("length"), the "files" entries otherwise.
[[nodiscard]] Result<FileWalk> iter_torrent_files(const TorrentMetaV1Info& info);

// One file with the place it takes in the torrent's content.
struct FileDetails {
  std::filesystem::path relative_filename{};
  std::uint64_t length = 0;
  // Sum of the lengths of the files before it.
  std::uint64_t offset = 0;
  // Empty for a file of length 0.
  PieceRange piece_range{};
  FileAttributeFlags attributes{};

  friend bool operator==(const FileDetails&, const FileDetails&) = default;
};

// Walks the files with their paths, offsets, pieces and attributes. Fails with the first refused
// path component, so a caller never builds a file table that could leave the torrent's folder; fails
// as well when two files that go on disk share a path or one's path is another's folder, and when the
// file lengths do not add up to exactly the lengths' total.
[[nodiscard]] Result<std::vector<FileDetails>> next_file_details(const FileWalk& walk, const TorrentLengths& lengths);
// Walks the files with their paths only; fails on paths as next_file_details does.
[[nodiscard]] Result<std::vector<std::filesystem::path>> next_file_name(const FileWalk& walk);

// A torrent's piece layout and file table, consistent with each other and with its piece hashes.
struct TorrentLayout {
  TorrentLengths lengths;
  std::vector<FileDetails> files;
};

// The layout of an info dictionary, as every load of a torrent builds it: refuses file lengths whose
// sum does not fit 64 bits, a piece length or piece count the arithmetic cannot carry, the file walk's
// refusals, and a "pieces" string that is not exactly one 20-byte hash per piece.
[[nodiscard]] Result<TorrentLayout> torrent_layout(const TorrentMetaV1Info& info);

// A path component that is safe to join under the torrent's folder: UTF-8, not "..", ".", empty or
// a root, no separator and no NUL byte. Gives it as text.
[[nodiscard]] Result<std::string_view> check_filename_bit(std::string_view bit);

// The file's path relative to the torrent's folder: its checked components, else the torrent's
// checked name, else "torrent-content".
[[nodiscard]] Result<std::filesystem::path> file_relative_path(const FileWalkEntry& file);
// The same path as one text joined with "/".
[[nodiscard]] Result<std::string> relative_filename_text(const FileWalkEntry& file);
// relative_filename_text for log fields: the text, or "<" + the error + ">" when a component is refused.
[[nodiscard]] std::string relative_filename_display(const FileWalkEntry& file);

}  // namespace vezadivo::core
