// Piece and chunk arithmetic.
#include "vezadivo_core/lengths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vezadivo::core {

// Checks a torrent's total and piece length once, then does piece, chunk and byte-range arithmetic
// on the stored result. The factory refuses zero lengths and sizes whose piece or absolute chunk
// count would not fit in 32 bits. The methods that build absolute chunk indices rely on this and
// multiply in 32 bits without checking again. Only the last piece may be shorter than the others,
// so chunk sizes come from the piece's own length.
Result<TorrentLengths> torrent_lengths_new(std::uint64_t total_length, std::uint32_t piece_length) {
  if (total_length == 0) return fail("torrent with 0 length is useless");
  if (piece_length == 0) return fail("torrent with piece length 0 is invalid");
  if (piece_length > kMaxPieceLength) {
    return fail(fmt::format("torrent piece length {} is too large, at most {} is supported", piece_length,
                            kMaxPieceLength));
  }
  // Rounded up without adding to total_length, which may be as large as its type allows.
  const std::uint64_t pieces = total_length / piece_length + (total_length % piece_length != 0 ? 1 : 0);
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (pieces > kMax32) {
    return fail(fmt::format("torrent has too many pieces ({}), at most {} are supported", pieces, kMax32));
  }
  const std::uint32_t chunks_per_piece = (piece_length >> kChunkShift) + ((piece_length & kChunkMask) ? 1 : 0);
  // Absolute chunk indices count full pieces' chunks for every piece, the last included.
  if (pieces * chunks_per_piece > kMax32) {
    return fail(fmt::format("torrent has too many chunks ({}), at most {} are supported", pieces * chunks_per_piece,
                            kMax32));
  }
  TorrentLengths l;
  l.total_length_ = total_length;
  l.piece_length_ = piece_length;
  // pieces is at least 1 because total_length is not zero, so the subtraction cannot wrap. With 10
  // bytes in pieces of 4 there are 3 pieces and the last id is 2.
  l.last_piece_id_ = static_cast<std::uint32_t>(pieces - 1);
  const auto rem = static_cast<std::uint32_t>(total_length % piece_length);
  // An exact division means the last piece is full, not empty: 8 bytes in pieces of 4 end with a
  // piece of 4, 10 bytes with one of 2.
  l.last_piece_length_ = rem == 0 ? piece_length : rem;
  l.chunks_per_piece_ = chunks_per_piece;
  return l;
}

std::uint32_t TorrentLengths::chunks_in_piece(ValidPieceIndex index) const {
  if (index.get() != last_piece_id_) return chunks_per_piece_;
  return (last_piece_length_ + kChunkMask) >> kChunkShift;
}

PieceChunks TorrentLengths::iter_piece_chunks(ValidPieceIndex index) const {
  // The piece's own length cuts its final chunk short, while absolute indices need the chunk count
  // of a full piece.
  return PieceChunks(index.get(), piece_length_of(index), chunks_per_piece_);
}

ChunkInfo PieceChunks::iterator::operator*() const {
  const std::uint32_t offset = chunk_ << kChunkShift;
  return ChunkInfo{
      .piece_index = owner_->piece_index_,
      .chunk_index = chunk_,
      .absolute_index = owner_->piece_index_ * owner_->chunks_per_piece_ + chunk_,
      .size = std::min(owner_->piece_length_ - offset, kChunkSize),
      .offset = offset,
  };
}

std::optional<ChunkInfo> TorrentLengths::chunk_info_for_block(ValidPieceIndex index, std::uint32_t begin,
                                                              std::uint32_t length) const {
  const std::uint32_t piece_len = piece_length_of(index);
  const std::uint32_t chunk = begin >> kChunkShift;
  const std::uint32_t tail = piece_len & kChunkMask;
  // Without a tail the last chunk is a full one, and its index is one below the quotient.
  const std::uint32_t last_chunk = (piece_len >> kChunkShift) - (tail == 0 ? 1 : 0);
  const std::uint32_t expected = (chunk < last_chunk || tail == 0) ? kChunkSize : tail;
  // A block must be exactly one chunk: aligned start, inside the piece, and the length that chunk
  // has.
  if (chunk > last_chunk || length != expected || (begin & kChunkMask) != 0) return std::nullopt;
  return ChunkInfo{
      .piece_index = index.get(),
      .chunk_index = chunk,
      .absolute_index = chunk + index.get() * chunks_per_piece_,
      .size = length,
      .offset = begin,
  };
}

PieceRange TorrentLengths::pieces_for_byte_range(std::uint64_t offset, std::uint64_t length) const {
  const std::uint64_t start = std::min(offset, total_length_);
  // Saturating: start + length may not overflow past the content.
  const std::uint64_t end = length > total_length_ - start ? total_length_ : start + length;
  const auto first = static_cast<std::uint32_t>(start / piece_length_);
  // An empty range must stop here: with pieces of 4 and both ends at 5, rounding the end up would
  // give {1, 2} and claim a piece.
  if (start == end) return {first, first};
  // Rounded up to an exclusive end. With pieces of 4, offset 3 and length 2 touch pieces 0 and 1,
  // given as {0, 2}.
  const auto last_end = static_cast<std::uint32_t>((end + piece_length_ - 1) / piece_length_);
  return {first, last_end};
}

ByteRangeOverlap TorrentLengths::piece_byte_range_overlap(std::uint32_t piece_index, std::uint64_t offset,
                                                          std::uint64_t length) const {
  // Widened before multiplying, since a 32-bit product would wrap for content past 4 GiB.
  const std::uint64_t piece_start = std::uint64_t{piece_index} * piece_length_;
  const std::uint64_t piece_end = piece_start + piece_length_;
  const std::uint64_t range_end = length > std::numeric_limits<std::uint64_t>::max() - offset
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : offset + length;
  const std::uint64_t start = std::max(piece_start, offset);
  const std::uint64_t end = std::min(piece_end, range_end);
  // Where piece and range do not meet, end lies below start and the unsigned difference would
  // wrap, so the length is set to 0.
  return {end >= start ? end - start : 0, start};
}

std::string ChunkInfo::debug_text() const {
  return fmt::format("ChunkInfo {{ piece_index: {}, chunk_index: {}, absolute_index: {}, size: {}, offset: {} }}",
                     piece_index, chunk_index, absolute_index, size, offset);
}

}  // namespace vezadivo::core
