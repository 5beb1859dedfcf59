// Piece and chunk arithmetic of one torrent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vezadivo_core/error.hpp"

namespace vezadivo::core {

// Peers exchange pieces in chunks of this size; the last chunk of a piece may be shorter.
inline constexpr std::uint32_t kChunkSize = 16384;
inline constexpr std::uint32_t kChunkShift = 14;
inline constexpr std::uint32_t kChunkMask = kChunkSize - 1;
// The longest piece whose chunk count, rounded up, still fits 32-bit arithmetic.
inline constexpr std::uint32_t kMaxPieceLength = 0xFFFFFFFFu - kChunkMask;

// A piece index that passed TorrentLengths::validate_piece_index.
class ValidPieceIndex {
 public:
  [[nodiscard]] constexpr std::uint32_t get() const { return value_; }
  friend constexpr auto operator<=>(ValidPieceIndex, ValidPieceIndex) = default;

 private:
  friend class TorrentLengths;
  constexpr explicit ValidPieceIndex(std::uint32_t v) : value_(v) {}
  std::uint32_t value_;
};

// One chunk of a piece. absolute_index always counts full pieces' chunks, also in the last piece.
struct ChunkInfo {
  std::uint32_t piece_index = 0;
  std::uint32_t chunk_index = 0;
  std::uint32_t absolute_index = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;

  // "ChunkInfo { piece_index: 1, chunk_index: 0, absolute_index: 2, size: 7232, offset: 0 }"
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

// Half-open range of piece indices.
struct PieceRange {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  [[nodiscard]] bool empty() const { return first >= end; }
  friend bool operator==(const PieceRange&, const PieceRange&) = default;
};

struct ByteRangeOverlap {
  std::uint64_t overlap_length = 0;
  std::uint64_t overlap_start = 0;
  friend bool operator==(const ByteRangeOverlap&, const ByteRangeOverlap&) = default;
};

class PieceChunks;

// The few numbers from which every piece and chunk position of a torrent follows.
// Invariants: total_length > 0, piece_length > 0, 1 <= last_piece_length <= piece_length, and both the
// piece count and the count of absolute chunk indices fit in 32 bits.
class TorrentLengths {
 public:
  [[nodiscard]] std::uint64_t total_length() const { return total_length_; }
  [[nodiscard]] std::uint32_t piece_length() const { return piece_length_; }
  [[nodiscard]] std::uint32_t last_piece_id() const { return last_piece_id_; }
  [[nodiscard]] std::uint32_t last_piece_length() const { return last_piece_length_; }
  [[nodiscard]] std::uint32_t chunks_per_piece() const { return chunks_per_piece_; }

  [[nodiscard]] std::uint32_t total_pieces() const { return last_piece_id_ + 1; }
  [[nodiscard]] std::optional<ValidPieceIndex> validate_piece_index(std::uint32_t index) const {
    if (index > last_piece_id_) return std::nullopt;
    return ValidPieceIndex(index);
  }
  [[nodiscard]] std::uint32_t piece_length_of(ValidPieceIndex index) const {
    return index.get() == last_piece_id_ ? last_piece_length_ : piece_length_;
  }
  [[nodiscard]] std::uint64_t piece_offset(ValidPieceIndex index) const {
    return std::uint64_t{index.get()} * piece_length_;
  }
  [[nodiscard]] std::uint32_t chunks_in_piece(ValidPieceIndex index) const;
  // The chunks of one piece in order.
  [[nodiscard]] PieceChunks iter_piece_chunks(ValidPieceIndex index) const;
  // The chunk that a peer's block names, when the block is exactly one whole chunk of the layout.
  [[nodiscard]] std::optional<ChunkInfo> chunk_info_for_block(ValidPieceIndex index, std::uint32_t begin,
                                                              std::uint32_t length) const;
  // The pieces that overlap a byte range of the content; an empty range is positioned at its start.
  [[nodiscard]] PieceRange pieces_for_byte_range(std::uint64_t offset, std::uint64_t length) const;
  // How much of a byte range lies in one piece (taken at its nominal length).
  [[nodiscard]] ByteRangeOverlap piece_byte_range_overlap(std::uint32_t piece_index, std::uint64_t offset,
                                                          std::uint64_t length) const;

  friend bool operator==(const TorrentLengths&, const TorrentLengths&) = default;

 private:
  friend Result<TorrentLengths> torrent_lengths_new(std::uint64_t total_length, std::uint32_t piece_length);
  TorrentLengths() = default;

  std::uint64_t total_length_ = 0;
  std::uint32_t piece_length_ = 0;
  std::uint32_t last_piece_id_ = 0;
  std::uint32_t last_piece_length_ = 0;
  std::uint32_t chunks_per_piece_ = 0;
};

// Refuses an empty torrent, a piece length of 0 or above kMaxPieceLength, and layouts whose piece or
// chunk indices overflow 32 bits.
[[nodiscard]] Result<TorrentLengths> torrent_lengths_new(std::uint64_t total_length, std::uint32_t piece_length);

// A forward range over the chunks of one piece.
class PieceChunks {
 public:
  class iterator {
   public:
    using value_type = ChunkInfo;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    ChunkInfo operator*() const;
    iterator& operator++() {
      ++chunk_;
      return *this;
    }
    iterator operator++(int) {
      auto copy = *this;
      ++chunk_;
      return copy;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.chunk_ == b.chunk_; }

   private:
    friend class PieceChunks;
    iterator(const PieceChunks* owner, std::uint32_t chunk) : owner_(owner), chunk_(chunk) {}
    const PieceChunks* owner_ = nullptr;
    std::uint32_t chunk_ = 0;
  };

  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, count_}; }
  [[nodiscard]] std::uint32_t size() const { return count_; }

 private:
  friend class TorrentLengths;
  PieceChunks(std::uint32_t piece_index, std::uint32_t piece_length, std::uint32_t chunks_per_piece)
      : piece_index_(piece_index),
        piece_length_(piece_length),
        chunks_per_piece_(chunks_per_piece),
        count_((piece_length + kChunkMask) >> kChunkShift) {}
  std::uint32_t piece_index_;
  std::uint32_t piece_length_;
  std::uint32_t chunks_per_piece_;
  std::uint32_t count_;
};

}  // namespace vezadivo::core
