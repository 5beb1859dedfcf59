// Metainfo and info bytes from arbitrary input: no crash, a hash over the right bytes, owned copies
// equal to the borrowed records, and file offsets that add up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace {

using namespace vezadivo::core;

void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the files when their lengths make a valid layout, and checks that the offsets add up.
void walk_files(const TorrentMetaV1Info& info) {
  auto walk = iter_torrent_files(info);
  if (!walk) return;
  (void)next_file_name(*walk);
  for (const auto& file : *walk) (void)relative_filename_display(file);

  std::uint64_t total = 0;
  for (const auto& file : *walk) {
    if (file.length > std::numeric_limits<std::uint64_t>::max() - total) return;
    total += file.length;
  }
  auto lengths = torrent_lengths_new(total, info.piece_length);
  if (!lengths) return;
  auto files = next_file_details(*walk, *lengths);
  if (!files) return;
  check(files->size() == walk->size());
  std::uint64_t offset = 0;
  for (const auto& file : *files) {
    check(file.offset == offset);
    check(!file.relative_filename.is_absolute());
    check(file.piece_range.end <= lengths->total_pieces());
    check(file.length == 0 ? file.piece_range.empty() : !file.piece_range.empty());
    offset += file.length;
  }
  check(offset == total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto buffer = std::make_shared<const std::string>(reinterpret_cast<const char*>(data), size);
  const std::string_view input = *buffer;

  if (auto decoded = decode_torrent_metainfo(input)) {
    const std::string_view info = decoded->info_bytes;
    check(info.data() >= input.data() && info.data() + info.size() <= input.data() + input.size());
    check(decoded->meta.info_hash == HashId20::from_bytes(vezadivo::sha1::sha1_of(info)));
    // The captured bytes are one info dictionary on their own.
    auto again = info_dict_from_bytes(info);
    check(again && *again == decoded->meta.info);

    const TorrentMetaV1Owned owned = torrent_meta_to_owned(decoded->meta, buffer);
    check(owned.get() == decoded->meta);
    // Copied out of a buffer that does not hold them, the bytes stay equal.
    const TorrentMetaV1Owned copied = torrent_meta_to_owned(decoded->meta, nullptr);
    check(copied.get() == decoded->meta);
    walk_files(owned->info);
  }

  if (auto info = info_dict_from_bytes(input)) {
    const TorrentMetaV1InfoOwned owned = info_to_owned(*info, buffer);
    check(owned.get() == *info);
    walk_files(*info);
  }
  return 0;
}
