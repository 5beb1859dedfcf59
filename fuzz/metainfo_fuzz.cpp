// Metainfo and info bytes from arbitrary input: no crash, a hash over the right bytes, owned copies
// equal to the borrowed records, and layouts that hold together whenever one is accepted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

// The chunks of one piece: in order, whole chunks as a peer's block would name them, covering it.
void check_piece_chunks(const TorrentLengths& l, ValidPieceIndex piece) {
  std::uint64_t covered = 0;
  std::uint32_t count = 0;
  for (const ChunkInfo chunk : l.iter_piece_chunks(piece)) {
    check(chunk.offset == covered && chunk.size >= 1 && chunk.size <= kChunkSize);
    check(chunk.absolute_index == piece.get() * l.chunks_per_piece() + chunk.chunk_index);
    check(l.chunk_info_for_block(piece, chunk.offset, chunk.size) == chunk);
    covered += chunk.size;
    ++count;
  }
  check(covered == l.piece_length_of(piece));
  check(count == l.chunks_in_piece(piece));
}

void check_lengths(const TorrentLengths& l) {
  check(l.total_length() > 0);
  check(l.piece_length() > 0 && l.piece_length() <= kMaxPieceLength);
  check(l.last_piece_length() >= 1 && l.last_piece_length() <= l.piece_length());
  check(std::uint64_t{l.last_piece_id()} * l.piece_length() + l.last_piece_length() == l.total_length());
  check(l.total_pieces() == std::uint64_t{l.last_piece_id()} + 1);
  // Every absolute chunk index fits 32 bits.
  check(std::uint64_t{l.total_pieces()} * l.chunks_per_piece() <= std::numeric_limits<std::uint32_t>::max());
  check_piece_chunks(l, *l.validate_piece_index(0));
  check_piece_chunks(l, *l.validate_piece_index(l.last_piece_id()));
  check(!l.validate_piece_index(l.last_piece_id() + 1));
}

// Whether `folder` is `path` or one of its folders, component by component.
bool same_or_folder_of(const std::filesystem::path& folder, const std::filesystem::path& path) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// Builds the layout as a load does; an accepted one is consistent in every way a consumer relies on.
void check_layout(const TorrentMetaV1Info& info) {
  if (auto walk = iter_torrent_files(info)) {
    (void)next_file_name(*walk);
    for (const auto& file : *walk) (void)relative_filename_display(file);
  }

  auto layout = torrent_layout(info);
  if (!layout) return;
  const TorrentLengths& l = layout->lengths;
  check_lengths(l);
  check(info.pieces.size() == std::uint64_t{l.total_pieces()} * vezadivo::sha1::Sha1Digest{}.size());

  const auto& files = layout->files;
  std::uint64_t offset = 0;
  for (const auto& file : files) {
    check(file.offset == offset);
    check(!file.relative_filename.is_absolute());
    check(file.piece_range.end <= l.total_pieces());
    check(file.length == 0 ? file.piece_range.empty() : !file.piece_range.empty());
    check(file.length <= l.total_length() - offset);
    offset += file.length;
  }
  check(offset == l.total_length());
  // No two files that go on disk take one place there.
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if (files[i].attributes.padding || files[j].attributes.padding) continue;
      check(!same_or_folder_of(files[i].relative_filename, files[j].relative_filename));
      check(!same_or_folder_of(files[j].relative_filename, files[i].relative_filename));
    }
  }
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
    check_layout(owned->info);
  }

  if (auto info = info_dict_from_bytes(input)) {
    const TorrentMetaV1InfoOwned owned = info_to_owned(*info, buffer);
    check(owned.get() == *info);
    check_layout(*info);
  }
  return 0;
}
