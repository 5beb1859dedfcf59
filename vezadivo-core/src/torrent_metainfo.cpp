// Torrent metainfo: the record tables, the info capture, owned copies and the file walk.
#include "vezadivo_core/torrent_metainfo.hpp"

#include "vezadivo_core/log.hpp"
#include "vezadivo_core/quoted.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/utf8.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo::core {
namespace {

using bencode::BencodeReader;
using bencode::BResult;
using bencode::kOptional;
using bencode::kRequired;
using bencode::RecordField;
using bencode::store;

// Decodes bencoded torrent metainfo into records and derives the checked file layout from them.
// The field tables tell the reader which keys to accept and where to store them; the records hold
// string views, which own_bytes re-points when a record must outlive its input. From an info
// record, iter_torrent_files lists the files, next_file_details gives them paths and offsets, and
// torrent_layout runs both and matches the piece hashes against the result. Every name that
// becomes a path component goes through check_filename_bit, apart from the fixed fallback name.
BResult<std::string_view> read_bytes(BencodeReader& r) { return r.expect_byte_string(); }
BResult<std::vector<std::string_view>> read_bytes_list(BencodeReader& r) { return r.read_list_of(read_bytes); }

// Each row ties a key to the code that reads its value into a member. A new member holding views
// also needs a line in the matching for_each_bytes overload, or owned copies would keep pointing
// into the old storage.
constexpr RecordField<TorrentMetaV1File> kFileFields[] = {
    {"length", kRequired,
     [](BencodeReader& r, TorrentMetaV1File& f) { return store(f.length, r.read_unsigned<std::uint64_t>()); }},
    {"path", kRequired, [](BencodeReader& r, TorrentMetaV1File& f) { return store(f.path, read_bytes_list(r)); }},
    {"attr", kOptional, [](BencodeReader& r, TorrentMetaV1File& f) { return store(f.attr, read_bytes(r)); }},
    {"sha1", kOptional, [](BencodeReader& r, TorrentMetaV1File& f) { return store(f.sha1, read_bytes(r)); }},
    {"symlink path", kOptional,
     [](BencodeReader& r, TorrentMetaV1File& f) { return store(f.symlink_path, read_bytes_list(r)); }},
};

BResult<TorrentMetaV1File> read_file(BencodeReader& r) { return r.read_record<TorrentMetaV1File>(kFileFields); }

// length and files are both optional here, since which one is present depends on the kind of
// torrent; iter_torrent_files insists on exactly one.
constexpr RecordField<TorrentMetaV1Info> kInfoFields[] = {
    {"name", kOptional, [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.name, read_bytes(r)); }},
    {"pieces", kRequired, [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.pieces, read_bytes(r)); }},
    {"piece length", kRequired,
     [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.piece_length, r.read_unsigned<std::uint32_t>()); }},
    {"length", kOptional,
     [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.length, r.read_unsigned<std::uint64_t>()); }},
    {"attr", kOptional, [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.attr, read_bytes(r)); }},
    {"sha1", kOptional, [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.sha1, read_bytes(r)); }},
    {"symlink path", kOptional,
     [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.symlink_path, read_bytes_list(r)); }},
    {"md5sum", kOptional, [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.md5sum, read_bytes(r)); }},
    {"files", kOptional,
     [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.files, r.read_list_of(read_file)); }},
    {"private", kOptional, [](BencodeReader& r, TorrentMetaV1Info& i) { return store(i.is_private, r.read_bool()); }},
};

BResult<TorrentMetaV1Info> read_info(BencodeReader& r) { return r.read_record<TorrentMetaV1Info>(kInfoFields); }

constexpr RecordField<TorrentMetaV1> kMetaFields[] = {
    {"announce", kOptional, [](BencodeReader& r, TorrentMetaV1& m) { return store(m.announce, read_bytes(r)); }},
    {"announce-list", kOptional,
     [](BencodeReader& r, TorrentMetaV1& m) { return store(m.announce_list, r.read_list_of(read_bytes_list)); }},
    {"info", kRequired, [](BencodeReader& r, TorrentMetaV1& m) { return store(m.info, read_info(r)); }},
    {"comment", kOptional, [](BencodeReader& r, TorrentMetaV1& m) { return store(m.comment, read_bytes(r)); }},
    {"created by", kOptional, [](BencodeReader& r, TorrentMetaV1& m) { return store(m.created_by, read_bytes(r)); }},
    {"encoding", kOptional, [](BencodeReader& r, TorrentMetaV1& m) { return store(m.encoding, read_bytes(r)); }},
    {"publisher", kOptional, [](BencodeReader& r, TorrentMetaV1& m) { return store(m.publisher, read_bytes(r)); }},
    {"publisher-url", kOptional,
     [](BencodeReader& r, TorrentMetaV1& m) { return store(m.publisher_url, read_bytes(r)); }},
    {"creation date", kOptional,
     [](BencodeReader& r, TorrentMetaV1& m) { return store(m.creation_date, r.read_unsigned<std::size_t>()); }},
};

// Calls f on every byte string of a record, as a mutable view, in member order.
template <class F>
void for_each_bytes(std::vector<std::string_view>& list, F& f) {
  for (auto& bytes : list) f(bytes);
}
// An absent value is skipped and stays absent.
template <class F>
void for_each_bytes(std::optional<std::string_view>& bytes, F& f) {
  if (bytes) f(*bytes);
}
template <class F>
void for_each_bytes(std::optional<std::vector<std::string_view>>& list, F& f) {
  if (list) for_each_bytes(*list, f);
}
template <class F>
void for_each_bytes(TorrentMetaV1File& file, F& f) {
  for_each_bytes(file.path, f);
  for_each_bytes(file.attr, f);
  for_each_bytes(file.sha1, f);
  for_each_bytes(file.symlink_path, f);
}
// Visits files last and only if present. Numbers and flags have no bytes to re-point and are left
// out.
template <class F>
void for_each_bytes(TorrentMetaV1Info& info, F& f) {
  for_each_bytes(info.name, f);
  f(info.pieces);
  for_each_bytes(info.attr, f);
  for_each_bytes(info.sha1, f);
  for_each_bytes(info.symlink_path, f);
  for_each_bytes(info.md5sum, f);
  if (info.files) {
    for (auto& file : *info.files) for_each_bytes(file, f);
  }
}
template <class F>
void for_each_bytes(TorrentMetaV1& meta, F& f) {
  for_each_bytes(meta.announce, f);
  for (auto& tier : meta.announce_list) for_each_bytes(tier, f);
  for_each_bytes(meta.info, f);
  for_each_bytes(meta.comment, f);
  for_each_bytes(meta.created_by, f);
  for_each_bytes(meta.encoding, f);
  for_each_bytes(meta.publisher, f);
  for_each_bytes(meta.publisher_url, f);
}

// True if the whole view is inside buffer. In a 10-byte buffer, a view at offset 8 passes with 2
// bytes and fails with 3.
bool lies_within(std::string_view bytes, std::string_view buffer) {
  // Pointers of unrelated objects are compared through std::less, which orders all of them.
  const std::less<const char*> before;
  const char* begin = buffer.data();
  const char* end = buffer.data() + buffer.size();
  // The two pointer tests must come first: the subtraction is valid only once bytes.data() is
  // known to be in the buffer.
  return !before(bytes.data(), begin) && !before(end, bytes.data()) &&
         bytes.size() <= static_cast<std::size_t>(end - bytes.data());
}

// Re-points every view of `record` into `buffer` or into one freshly copied block, which it returns.
template <class Record>
std::shared_ptr<const char[]> own_bytes(Record& record, const std::shared_ptr<const std::string>& buffer) {
  // Without a buffer nothing counts as inside, so every non-empty view is copied.
  const std::string_view inside = buffer ? std::string_view(*buffer) : std::string_view();
  std::size_t outside_size = 0;
  auto measure = [&](std::string_view& bytes) {
    if (!lies_within(bytes, inside)) outside_size += bytes.size();
  };
  // First pass: add up what has to be copied, so that the block is allocated once at its final
  // size and views into it never move.
  for_each_bytes(record, measure);
  // Stays null when there is nothing to copy; the second pass then never reaches the memcpy.
  std::shared_ptr<char[]> block = outside_size == 0 ? nullptr : std::make_shared<char[]>(outside_size);
  std::size_t used = 0;
  auto copy = [&](std::string_view& bytes) {
    if (lies_within(bytes, inside)) return;
    if (bytes.empty()) {
      // Keeps no pointer into storage that may go away.
      bytes = {};
      return;
    }
    std::memcpy(block.get() + used, bytes.data(), bytes.size());
    // Outside views of 3 and 5 bytes get an 8-byte block and land at offsets 0 and 3.
    bytes = std::string_view(block.get() + used, bytes.size());
    used += bytes.size();
  };
  // Must visit the same views as the first pass, or the block would not have the right size.
  for_each_bytes(record, copy);
  return block;
}

void note_unknown_file_attribute(std::uint8_t attr) {
  VEZADIVO_EVENT(Span(), Level::Debug, "vezadivo_core::torrent_metainfo", "unknown file attribute",
                 field("attr", unsigned{attr}));
}


constexpr std::string_view kNoNameComponent = "torrent-content";

// Calls f with each checked component of the file's path, in order; stops at the first refusal.
template <class F>
Result<void> for_each_component(const FileWalkEntry& file, F&& f) {
  // A path takes precedence over the name, so files of a multi-file torrent get paths without the
  // torrent's own name.
  if (file.path) {
    // An empty path would name the torrent's folder itself as a file.
    if (file.path->empty()) return fail("empty path in file entry");
    for (std::string_view bit : *file.path) {
      auto checked = check_filename_bit(bit);
      // f may already have seen earlier components, so callers must drop what they built when this
      // fails.
      if (!checked) return std::unexpected(std::move(checked.error()));
      f(*checked);
    }
    return {};
  }
  if (!file.name) {
    // Reached only when there is neither a path nor a name; the constant is used without a check.
    f(kNoNameComponent);
    return {};
  }
  auto checked = check_filename_bit(*file.name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  f(*checked);
  return {};
}

constexpr std::size_t kPieceHashLength = std::tuple_size_v<sha1::Sha1Digest>;

Error file_lengths_overflow() {
  return Error(fmt::format("the torrent's file lengths add up to more than {} bytes",
                           std::numeric_limits<std::uint64_t>::max()));
}

// A key of checked_paths back as "a/b" text.
std::string key_text(std::string_view key) {
  // Drops the closing NUL, then turns the inner ones into slashes. A key is never empty, because
  // each accepted file yields at least one component.
  std::string text(key.substr(0, key.size() - 1));
  std::replace(text.begin(), text.end(), '\0', '/');
  return text;
}

// Padding is never written to disk, so it takes no place there whatever its path.
bool is_padding(const FileWalkEntry& file) { return file.attr && file.attr->find('p') != std::string_view::npos; }

// The checked path of every file; refuses two files that go on disk with one path, or with one's
// path a folder of the other's: on disk they cannot both exist, and the torrent's data would be
// written over itself.
Result<std::vector<std::filesystem::path>> checked_paths(const FileWalk& walk) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(walk.size());
  // Each component followed by a NUL, which no checked component holds: byte order is then
  // component order, and a folder's key is a prefix of the keys of the files below it.
  std::vector<std::string> keys;
  for (const auto& file : walk) {
    std::filesystem::path path;
    std::string key;
    auto done = for_each_component(file, [&](std::string_view bit) {
      path /= bit;
      key += bit;
      key += '\0';
    });
    if (!done) return std::unexpected(std::move(done.error()));
    // Padding files get a path too, which keeps paths in step with walk; only the clash check
    // leaves them out.
    paths.push_back(std::move(path));
    if (!is_padding(file)) keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  // Keys that start with a given key follow it directly in this order.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const std::string& first = keys[i - 1];
    const std::string& second = keys[i];
    // The closing NUL keeps mere name prefixes apart: "a" is a folder of "a/b" but does not match
    // "ab".
    if (!second.starts_with(first)) continue;
    // A prefix of equal length is the same key, hence a duplicate; a longer second key lies below
    // the first.
    if (second.size() == first.size()) {
      return fail(fmt::format("two files of the torrent have the same path {}", core::quoted(key_text(first))));
    }
    return fail(fmt::format("the torrent's file {} is also the folder of its file {}", core::quoted(key_text(first)),
                            core::quoted(key_text(second))));
  }
  return paths;
}

}  // namespace

Result<DecodedTorrent> decode_torrent_metainfo(std::string_view bytes) {
  // torrent_mode is what makes the reader provide the digest and the info bytes used below.
  BencodeReader reader(bytes, /*torrent_mode=*/true);
  auto meta = reader.read_record<TorrentMetaV1>(kMetaFields);
  if (!meta) return std::unexpected(meta.error().to_error());
  const auto& digest = reader.digest();
  const auto info_bytes = reader.info_bytes();
  // info is a required key, so after a successful read both should be there; their absence is
  // reported as a bug, not as bad input.
  if (!digest || !info_bytes) {
    return fail(
        Error::bug(fmt::format("the info capture was left incomplete (digest present: {}, info bytes present: {})",
                               digest.has_value(), info_bytes.has_value())));
  }
  // No table row fills info_hash; it comes from the reader's digest.
  meta->info_hash = HashId20::from_bytes(*digest);
  return DecodedTorrent{std::move(*meta), *info_bytes};
}

Result<TorrentMetaV1Info> info_dict_from_bytes(std::string_view bytes) {
  return bencode::bencode_from_bytes(bytes, read_info);
}

// The result keeps both the buffer and the copied block, because views of the record may point
// into either. A null buffer is allowed.
TorrentMetaV1Owned torrent_meta_to_owned(const TorrentMetaV1& meta, std::shared_ptr<const std::string> buffer) {
  TorrentMetaV1 record = meta;
  auto copies = own_bytes(record, buffer);
  // Moving the shared pointers leaves the memory they own in place, so the views set by own_bytes
  // remain valid.
  return TorrentMetaV1Owned(std::move(buffer), std::move(copies), std::move(record));
}

TorrentMetaV1InfoOwned info_to_owned(const TorrentMetaV1Info& info, std::shared_ptr<const std::string> buffer) {
  TorrentMetaV1Info record = info;
  auto copies = own_bytes(record, buffer);
  return TorrentMetaV1InfoOwned(std::move(buffer), std::move(copies), std::move(record));
}

// Each character is one flag, so "xh" means executable and hidden. Repeats change nothing, and
// unknown characters are logged and otherwise ignored.
FileAttributeFlags parse_file_attributes(std::optional<std::string_view> attr) {
  FileAttributeFlags flags;
  if (!attr) return flags;
  for (char c : *attr) {
    switch (c) {
      case 'l':
        flags.symlink = true;
        break;
      case 'h':
        flags.hidden = true;
        break;
      case 'p':
        flags.padding = true;
        break;
      case 'x':
        flags.executable = true;
        break;
      default:
        note_unknown_file_attribute(static_cast<std::uint8_t>(c));
    }
  }
  return flags;
}

// The entries borrow from info, including spans over its path vectors, so info must stay alive and
// unchanged while the walk is in use.
Result<FileWalk> iter_torrent_files(const TorrentMetaV1Info& info) {
  // Equal means both or neither are present, and both cases are refused with this message.
  if (info.length.has_value() == info.files.has_value()) {
    return fail("torrent can't be both in single and multi-file mode");
  }
  // A single file has no path, so its name becomes its only component.
  if (info.length) return FileWalk{{std::nullopt, info.name, *info.length, info.attr}};
  if (info.files->empty()) return fail("expected multi-file torrent to have at least one file");
  FileWalk walk;
  walk.reserve(info.files->size());
  for (const auto& file : *info.files) {
    walk.push_back({std::span<const std::string_view>(file.path), info.name, file.length, file.attr});
  }
  return walk;
}

// Returns the same view when the component is acceptable. Callers rely on this to join components,
// and checked_paths also on the absence of NUL, which it uses as a separator.
Result<std::string_view> check_filename_bit(std::string_view bit) {
  if (auto fault = bencode::check_utf8(bit)) {
    return fail(Error(fault->display()).context("cannot decode filename bit as UTF-8"));
  }
  // Only a component that is exactly ".." is refused here; "a..b" is an ordinary name.
  if (bit == "..") return fail(fmt::format(R"(path traversal detected, ".." in filename bit {})", quoted(bit)));
  if (bit.find_first_of("/\\") != std::string_view::npos) {
    return fail(fmt::format("suspicios separator in filename bit {}", quoted(bit)));
  }
  // Joined under the torrent's folder, these would name the folder itself or be cut short by the OS.
  if (bit.empty()) return fail("empty filename bit");
  if (bit == ".") return fail(R"(filename bit "." names the folder itself)");
  if (bit.find('\0') != std::string_view::npos) return fail(fmt::format("NUL byte in filename bit {}", quoted(bit)));
  // A root would make the joined path absolute; with "/" refused above none can reach here on Linux.
  if (std::filesystem::path(bit).has_root_path()) {
    return fail(fmt::format("filename bit {} is read as a root", quoted(bit)));
  }
  return bit;
}

// Looks at one file alone; clashes between files are found only by checked_paths.
Result<std::filesystem::path> file_relative_path(const FileWalkEntry& file) {
  std::filesystem::path path;
  auto done = for_each_component(file, [&](std::string_view bit) { path /= bit; });
  if (!done) return std::unexpected(std::move(done.error()));
  return path;
}

// Joins with '/' on every platform, unlike the filesystem path above, and runs the same component
// checks.
Result<std::string> relative_filename_text(const FileWalkEntry& file) {
  std::string text;
  bool first = true;
  auto done = for_each_component(file, [&](std::string_view bit) {
    if (!first) text += '/';
    first = false;
    text += bit;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return text;
}

// For showing to people: a refused path yields its error text in angle brackets, so the result
// must not be used as a path.
std::string relative_filename_display(const FileWalkEntry& file) {
  auto text = relative_filename_text(file);
  if (!text) return "<" + text.error().chain_text() + ">";
  return std::move(*text);
}

// Files lie end to end in walk order, so each offset is the sum of the lengths before it: lengths
// 10, 0 and 5 start at 0, 10 and 10 and add up to 15.
Result<std::vector<FileDetails>> next_file_details(const FileWalk& walk, const TorrentLengths& lengths) {
  auto paths = checked_paths(walk);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<FileDetails> files;
  files.reserve(walk.size());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const FileWalkEntry& file = walk[i];
    // paths has one entry per walk entry in the same order, and each is used once, so it can be
    // moved out.
    files.push_back({std::move((*paths)[i]), file.length, offset, lengths.pieces_for_byte_range(offset, file.length),
                     parse_file_attributes(file.attr)});
    // The builtin stores the sum in offset and returns true if it did not fit in 64 bits.
    if (__builtin_add_overflow(offset, file.length, &offset)) return fail(file_lengths_overflow());
  }
  // Anything else would leave content with no file to hold it, or files no piece covers.
  if (offset != lengths.total_length()) {
    return fail(fmt::format("the torrent's file lengths add up to {} bytes, not to its length of {}", offset,
                            lengths.total_length()));
  }
  return files;
}

Result<std::vector<std::filesystem::path>> next_file_name(const FileWalk& walk) { return checked_paths(walk); }

// The order matters: the total has to be known before the lengths can be built, and the lengths
// before files can be mapped to pieces. The first failure ends it, so a returned layout has passed
// all the checks.
Result<TorrentLayout> torrent_layout(const TorrentMetaV1Info& info) {
  auto walk = iter_torrent_files(info);
  if (!walk) return std::unexpected(std::move(walk.error()));
  std::uint64_t total = 0;
  for (const auto& file : *walk) {
    if (__builtin_add_overflow(total, file.length, &total)) return fail(file_lengths_overflow());
  }
  auto lengths = torrent_lengths_new(total, info.piece_length);
  if (!lengths) return std::unexpected(std::move(lengths.error()));
  auto files = next_file_details(*walk, *lengths);
  if (!files) return std::unexpected(std::move(files.error()));
  // Checked here, once, so that no piece of a loaded torrent lacks its hash and none is left over.
  if (info.pieces.size() % kPieceHashLength != 0) {
    return fail(fmt::format("the piece hashes take {} bytes, not a multiple of {}", info.pieces.size(),
                            kPieceHashLength));
  }
  // A SHA-1 hash is 20 bytes, so 60 bytes of pieces make 3 hashes and the torrent must have
  // exactly 3 pieces.
  if (const std::size_t hashes = info.pieces.size() / kPieceHashLength; hashes != lengths->total_pieces()) {
    return fail(fmt::format("expected {} piece hashes, one per piece, but found {}", lengths->total_pieces(), hashes));
  }
  return TorrentLayout{*lengths, std::move(*files)};
}

}  // namespace vezadivo::core
