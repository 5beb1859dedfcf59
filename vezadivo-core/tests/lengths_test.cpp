/*
 * Checks the arithmetic that divides content into pieces and pieces into chunks of 16384 bytes,
 * where the last piece and the last chunk of a piece may be short. Layouts are built by
 * torrent_lengths_new, which refuses those whose counts would not fit 32 bits. The accepted ones
 * then answer questions about chunks, requested blocks and byte ranges. Many cases sit on a limit
 * or just past it, where rounding or a narrow sum would wrap.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vezadivo_core/lengths.hpp"

namespace vezadivo::core {
namespace {

// For layouts that must be accepted. The expectation reports a failure but does not stop the
// function, and the result is dereferenced either way.
TorrentLengths lengths(std::uint64_t total, std::uint32_t piece) {
  auto l = torrent_lengths_new(total, piece);
  EXPECT_TRUE(l) << l.error().chain_text();
  return *l;
}

// The index must exist in the layout, since the optional is dereferenced unchecked.
ValidPieceIndex piece(const TorrentLengths& l, std::uint32_t i) { return *l.validate_piece_index(i); }

TEST(TorrentLengths, derives_the_last_piece_and_chunk_counts) {
  struct Case {
    std::uint64_t total;
    std::uint32_t piece_length;
    std::uint32_t last_piece_id, last_piece_length, chunks_per_piece, chunks_in_last;
  };
  // In 40000/32768 one full piece leaves 7232 bytes, so piece 0 has two chunks and piece 1 has
  // one. A piece of 16385 bytes is one byte over a chunk and needs a second chunk for it. In the
  // 2^40 + 5 case, 2^18 full pieces come before a last piece of 5 bytes, which gives it index
  // 262144.
  const Case cases[] = {
      {1, 16384, 0, 1, 1, 1},
      {3 * 32768, 32768, 2, 32768, 2, 2},  // exact multiple: the last piece is full, never 0
      {40000, 32768, 1, 7232, 2, 1},
      {16385 * 3, 16385, 2, 16385, 2, 2},
      {(1ull << 40) + 5, 1u << 22, 262144, 5, 256, 1},
      // The longest piece there is, alone and as many times as absolute chunk indices allow.
      {kMaxPieceLength, kMaxPieceLength, 0, kMaxPieceLength, 262143, 262143},
      {16384ull * kMaxPieceLength, kMaxPieceLength, 16383, kMaxPieceLength, 262143, 262143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.piece_length);
    const auto l = lengths(c.total, c.piece_length);
    EXPECT_EQ(l.last_piece_id(), c.last_piece_id);
    EXPECT_EQ(l.last_piece_length(), c.last_piece_length);
    EXPECT_EQ(l.chunks_per_piece(), c.chunks_per_piece);
    EXPECT_EQ(l.total_pieces(), c.last_piece_id + 1);
    EXPECT_EQ(l.chunks_in_piece(piece(l, c.last_piece_id)), c.chunks_in_last);
    // When there is a single piece, piece 0 is also the last one and may be short, so the last
    // piece's count applies.
    EXPECT_EQ(l.iter_piece_chunks(piece(l, 0)).size(), c.last_piece_id == 0 ? c.chunks_in_last : c.chunks_per_piece);
    // Widened before multiplying: 262144 * 2^22 is 2^40, which does not fit 32 bits.
    EXPECT_EQ(l.piece_offset(piece(l, c.last_piece_id)), std::uint64_t{c.last_piece_id} * c.piece_length);
    EXPECT_FALSE(l.validate_piece_index(c.last_piece_id + 1));
  }
}

TEST(TorrentLengths, refuses_layouts_it_cannot_describe) {
  constexpr std::uint64_t kMax64 = ~0ull;
  struct Case {
    std::uint64_t total;
    std::uint32_t piece_length;
    const char* error;
  };
  // The chunk total in a message is pieces times chunks per piece, with the last piece counted as
  // full. One byte past 16384 of the longest pieces gives 16385 * 262143 = 4295213055, although
  // that last piece has one chunk. The piece length is judged before the counts, so the final case
  // reports its length and not its pieces.
  const Case cases[] = {
      {0, 16384, "torrent with 0 length is useless"},
      {100, 0, "torrent with piece length 0 is invalid"},
      {1ull << 40, 1, "torrent has too many pieces (1099511627776), at most 4294967295 are supported"},
      // One byte more than the largest layout of 16384-byte pieces.
      {0xFFFFFFFFull * 16384 + 1, 16384, "torrent has too many pieces (4294967296), at most 4294967295 are supported"},
      // Lengths where rounding the piece count up would wrap.
      {kMax64, 16384, "torrent has too many pieces (1125899906842624), at most 4294967295 are supported"},
      {kMax64, kMaxPieceLength, "torrent has too many pieces (4294983681), at most 4294967295 are supported"},
      {(1ull << 32) * 16384, 16385, "torrent has too many chunks (8589410336), at most 4294967295 are supported"},
      {16384ull * kMaxPieceLength + 1, kMaxPieceLength,
       "torrent has too many chunks (4295213055), at most 4294967295 are supported"},
      // Pieces whose chunk count, rounded up, would wrap 32 bits.
      {1, kMaxPieceLength + 1, "torrent piece length 4294950913 is too large, at most 4294950912 is supported"},
      {kMax64, 0xFFFFFFFF, "torrent piece length 4294967295 is too large, at most 4294950912 is supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto l = torrent_lengths_new(c.total, c.piece_length);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().chain_text(), c.error);
  }
  // The largest layout that still fits is accepted.
  EXPECT_TRUE(torrent_lengths_new(std::uint64_t{0xFFFFFFFF} * 16384, 16384));
}

TEST(TorrentLengths, iterates_the_chunks_of_a_piece) {
  const auto l = lengths(40000, 32768);
  // The two iterators come from separate range objects, so iterators over the same piece must
  // compare equal across ranges.
  std::vector<ChunkInfo> full(l.iter_piece_chunks(piece(l, 0)).begin(), l.iter_piece_chunks(piece(l, 0)).end());
  // The fields are piece, chunk within the piece, absolute chunk, size and offset within the
  // piece. Absolute indices run on across pieces, so piece 1 below starts at 1 * 2 = 2.
  EXPECT_EQ(full, (std::vector<ChunkInfo>{{0, 0, 0, 16384, 0}, {0, 1, 1, 16384, 16384}}));
  std::vector<ChunkInfo> last;
  for (const auto& c : l.iter_piece_chunks(piece(l, 1))) last.push_back(c);
  EXPECT_EQ(last, (std::vector<ChunkInfo>{{1, 0, 2, 7232, 0}}));

  const auto odd = lengths(16385 * 2, 16385);
  std::vector<ChunkInfo> odd_chunks;
  for (const auto& c : odd.iter_piece_chunks(piece(odd, 1))) odd_chunks.push_back(c);
  EXPECT_EQ(odd_chunks, (std::vector<ChunkInfo>{{1, 0, 2, 16384, 0}, {1, 1, 3, 1, 16384}}));
  EXPECT_EQ(odd_chunks[1].debug_text(),
            "ChunkInfo { piece_index: 1, chunk_index: 1, absolute_index: 3, size: 1, offset: 16384 }");
}

TEST(TorrentLengths, accepts_only_blocks_that_are_whole_chunks) {
  struct Case {
    std::uint64_t total;
    std::uint32_t piece_length;
    std::uint32_t index, begin, length;
    // Holds nullopt when the block must be refused.
    std::optional<ChunkInfo> expected;
  };
  // A block has to start on a chunk boundary and have exactly that chunk's size, so 16384 bytes
  // are refused where the chunk has 1. In the last case begin + length is exactly 2^32, which a
  // 32-bit sum would wrap to 0 and so seem to lie inside the piece.
  const Case cases[] = {
      {1, 16384, 0, 0, 1, ChunkInfo{0, 0, 0, 1, 0}},
      {1, 16384, 0, 0, 16384, std::nullopt},
      {16385 * 2, 16385, 0, 0, 16384, ChunkInfo{0, 0, 0, 16384, 0}},
      {16385 * 2, 16385, 0, 16384, 1, ChunkInfo{0, 1, 1, 1, 16384}},
      {16385 * 2, 16385, 0, 16384, 16384, std::nullopt},
      {40000, 32768, 1, 0, 7232, ChunkInfo{1, 0, 2, 7232, 0}},
      {40000, 32768, 1, 16384, 7232, std::nullopt},  // piece 1 has one chunk
      {40000, 32768, 1, 16384, 16384, std::nullopt},
      {40000, 32768, 0, 16384, 16384, ChunkInfo{0, 1, 1, 16384, 16384}},
      {40000, 32768, 0, 100, 16384, std::nullopt},   // misaligned
      {40000, 32768, 0, 0, 16383, std::nullopt},     // short full chunk
      {40000, 32768, 0, 0xFFFFC000, 16384, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << "/" << c.piece_length << " block " << c.index << "," << c.begin
                                    << "," << c.length);
    const auto l = lengths(c.total, c.piece_length);
    EXPECT_EQ(l.chunk_info_for_block(piece(l, c.index), c.begin, c.length), c.expected);
  }
}

TEST(TorrentLengths, maps_byte_ranges_to_pieces) {
  const auto l = lengths(40000, 32768);
  struct Case {
    std::uint64_t offset, length;
    // The end is exclusive: {0, 1} is piece 0 alone, and equal numbers mean no piece.
    PieceRange expected;
  };
  // Bytes 100 to 32868 cross the boundary at 32768, so the second case covers both pieces even
  // though its length equals one piece.
  const Case cases[] = {
      {0, 100, {0, 1}},
      {100, 32768, {0, 2}},
      {32768, 7232, {1, 2}},
      {32768, 0, {1, 1}},            // zero length: empty, positioned at its offset
      {40000, 10, {1, 1}},           // at the end of the content
      {50000, 10, {1, 1}},           // beyond it
      {10, ~0ull, {0, 2}},           // a length that would overflow is clamped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    EXPECT_EQ(l.pieces_for_byte_range(c.offset, c.length), c.expected);
  }
}

TEST(TorrentLengths, measures_the_overlap_of_a_piece_and_a_byte_range) {
  const auto l = lengths(40000, 32768);
  EXPECT_EQ(l.piece_byte_range_overlap(0, 100, 200), (ByteRangeOverlap{200, 100}));
  // The first number is the count of shared bytes, the second where they start in the whole
  // content. The range 30000 to 40000 meets piece 1 from 32768 on, which leaves 7232 bytes. With
  // no overlap the count is 0 and the start stays at the piece's own.
  EXPECT_EQ(l.piece_byte_range_overlap(1, 30000, 10000), (ByteRangeOverlap{7232, 32768}));
  EXPECT_EQ(l.piece_byte_range_overlap(1, 0, 100), (ByteRangeOverlap{0, 32768}));  // ends before the piece
  EXPECT_EQ(l.piece_byte_range_overlap(0, 0, 40000), (ByteRangeOverlap{32768, 0}));
}

}  // namespace
}  // namespace vezadivo::core
