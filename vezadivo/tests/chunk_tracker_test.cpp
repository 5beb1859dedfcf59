// Chunk progress: construction errors, totals, chunk marking, broken pieces, stray have bits.
#include "vezadivo/chunk_tracker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "vezadivo_core/capturing_sink.hpp"
#include "vezadivo_core/log.hpp"

namespace vezadivo {
namespace {

using core::kChunkSize;

// A piece length of exactly three chunks (3 * 16384 = 49152 bytes), so piece p owns the chunk bits
// 3p to 3p + 2 and a test can name them by hand.
constexpr std::uint32_t kThreeChunks = 3 * kChunkSize;

// Dereferences the result unchecked, so the total and piece length passed in must be ones
// torrent_lengths_new accepts.
core::TorrentLengths lengths_of(std::uint64_t total, std::uint32_t piece_length) {
  return *core::torrent_lengths_new(total, piece_length);
}

// For indices inside the torrent only. Tests of a bad index pass the raw number to
// mark_chunk_received instead, since an invalid index has no ValidPieceIndex to unwrap.
core::ValidPieceIndex piece(const core::TorrentLengths& l, std::uint32_t i) { return *l.validate_piece_index(i); }

// Files laid end to end, each with its piece range.
std::vector<core::FileDetails> files_of(const core::TorrentLengths& l, std::initializer_list<std::uint64_t> sizes) {
  std::vector<core::FileDetails> files;
  std::uint64_t offset = 0;
  for (const auto size : sizes) {
    files.push_back(core::FileDetails{.relative_filename = fmt::format("f{}", files.size()),
                                      .length = size,
                                      .offset = offset,
                                      .piece_range = l.pieces_for_byte_range(offset, size)});
    // Moves on only after the file is pushed, so each offset is the sum of the earlier sizes. The
    // sizes must add up to the torrent's total for the files to cover every piece, which is why
    // callers pass the remainder as the last size.
    offset += size;
  }
  return files;
}

// Whole bytes for `pieces` bits, the listed ones set.
BitVec bits_of(std::size_t pieces, const std::vector<std::size_t>& set) {
  // Rounds up to whole bytes: 10 pieces give (10 + 7) / 8 * 8 = 16 bits. all_bits rounds the same
  // way, because construction refuses have and selected bitmaps of different lengths.
  BitVec v((pieces + 7) / 8 * 8);
  for (const auto i : set) v.set(i);
  return v;
}

BitVec all_bits(std::size_t pieces) {
  BitVec v((pieces + 7) / 8 * 8);
  // Sets only the bits that stand for pieces. For 10 pieces the last 6 of the 16 bits stay clear.
  v.set_range(0, pieces, true);
  return v;
}

std::unique_ptr<HaveBitmap> have_of(BitVec bits) { return std::make_unique<InMemoryHaveBitmap>(std::move(bits)); }

// Copies into a vector because std::span has no equality operator for the comparisons below.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Builds a tracker that the test expects to be accepted, and prints the whole error chain if it is
// refused. Ownership of the have bitmap passes to the tracker, so tests look at it afterwards
// through have_pieces().
ChunkProgress make(std::unique_ptr<HaveBitmap> have, BitVec selected, const core::TorrentLengths& l,
                   const std::vector<core::FileDetails>& files) {
  auto p = chunk_progress_new(std::move(have), std::move(selected), l, files);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().chain_text());
  return std::move(*p);
}

TEST(ChunkProgress, refuses_bitmaps_of_unequal_or_too_short_length) {
  struct Case {
    std::size_t have_bits;
    std::size_t selected_bits;
    std::vector<std::string> chain;
  };
  // With 10 pieces the first case breaks two rules at once: 8 and 16 bits differ, and 8 is fewer
  // than 10. It must report the difference, which fixes the order of the two checks. The last case
  // has equal lengths and so reaches the second one. In each chain the outer context comes before
  // the cause.
  const std::vector<Case> cases = {
      {8, 16, {"error computing needed pieces", "have_pieces.len() != selected_pieces.len(), 8 != 16"}},
      {16, 8, {"error computing needed pieces", "have_pieces.len() != selected_pieces.len(), 16 != 8"}},
      {8, 8, {"error computing chunk status", "bug: have_pieces.len() < lengths.total_pieces(); 8 < 10"}},
  };
  const auto l = lengths_of(10 * kChunkSize, kChunkSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain.back());
    auto p =
        chunk_progress_new(have_of(BitVec(c.have_bits)), BitVec(c.selected_bits), l, files_of(l, {l.total_length()}));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().chain(), c.chain);
  }
}

TEST(ChunkProgress, ten_pieces_all_had_need_nothing_and_refuse_nothing_twice) {
  // The last piece is shorter but still has three chunks.
  const auto l = lengths_of(10ull * kThreeChunks - 100, kThreeChunks);
  // The files meet at byte 100000, inside piece 2, which starts at 98304. That piece therefore
  // gives 1696 bytes to the first file and the rest to the second.
  const auto files = files_of(l, {100000, l.total_length() - 100000});
  auto p = make(have_of(all_bits(10)), all_bits(10), l, files);

  EXPECT_EQ(p.needed_pieces().count_ones(), 0u);
  EXPECT_EQ(p.needed_bytes(), 0u);
  EXPECT_EQ(p.have_bytes(), l.total_length());
  EXPECT_EQ(p.selected_bytes(), l.total_length());
  EXPECT_EQ(p.chunk_bf().size(), 30u);
  EXPECT_EQ(p.chunk_bf().count_ones(), 30u);
  EXPECT_EQ(std::vector<std::uint64_t>(p.per_file_have_bytes().begin(), p.per_file_have_bytes().end()),
            (std::vector<std::uint64_t>{100000, l.total_length() - 100000}));
  // The bound is inclusive because last_piece_id is an index and not a count. Every chunk of a
  // piece that was had from the start must be reported as already complete, the shorter final one
  // included.
  for (std::uint32_t i = 0; i <= l.last_piece_id(); ++i) {
    for (const auto& chunk : l.iter_piece_chunks(piece(l, i))) {
      EXPECT_EQ(p.mark_chunk_received(i, chunk.offset, chunk.size), ChunkMarkOutcome::PreviouslyCompleted)
          << chunk.debug_text();
    }
  }
}

// Four pieces of 32768 bytes, the last 31768; file 0 covers pieces 0-1, file 1 pieces 1-3.
struct TwoFiles {
  // Must stay declared before files, whose initializer reads it. The total is 130072 bytes, so
  // file 1 holds 90072.
  core::TorrentLengths l = lengths_of(4 * 32768 - 1000, 32768);
  std::vector<core::FileDetails> files = files_of(l, {40000, l.total_length() - 40000});
};

TEST(ChunkProgress, only_selected_pieces_are_needed) {
  const TwoFiles t;
  auto p = make(have_of(bits_of(4, {})), bits_of(4, {0, 1}), t.l, t.files);
  // Pieces 0 and 1 are both full length, so the selection is 65536 bytes. The short piece 3 is
  // left out of it and is used below to show that have and needed move independently.
  EXPECT_EQ(p.selected_bytes(), 2u * 32768);
  EXPECT_EQ(p.needed_bytes(), 2u * 32768);
  EXPECT_EQ(p.have_bytes(), 0u);

  struct Step {
    std::uint32_t piece;
    std::uint64_t have_bytes;
    std::uint64_t needed_bytes;
  };
  // An unselected piece raises have only; a selected one lowers needed; a repeat changes nothing.
  for (const auto s : {Step{3, 31768, 65536}, Step{0, 31768 + 32768, 32768}, Step{0, 31768 + 32768, 32768}}) {
    SCOPED_TRACE(s.piece);
    p.mark_piece_verified(piece(t.l, s.piece));
    EXPECT_TRUE(p.is_have(piece(t.l, s.piece)));
    EXPECT_EQ(p.have_bytes(), s.have_bytes);
    EXPECT_EQ(p.needed_bytes(), s.needed_bytes);
    EXPECT_EQ(p.selected_bytes(), 2u * 32768);
  }
}

TEST(ChunkProgress, per_file_have_bytes_split_a_shared_piece) {
  const TwoFiles t;
  struct Case {
    std::vector<std::size_t> have;
    std::vector<std::uint64_t> want;
  };
  // Nothing is selected here, so the per-file counts can come only from the have bits. Piece 1
  // spans bytes 32768 to 65536 and file 0 ends at 40000, so having it alone gives 7232 bytes to
  // file 0 and 25536 to file 1.
  const std::vector<Case> cases = {
      {{}, {0, 0}},
      {{1}, {40000 - 32768, 2 * 32768 - 40000}},
      {{0, 3}, {32768, 31768}},
      {{0, 1, 2, 3}, {40000, t.l.total_length() - 40000}},
  };
  for (const auto& c : cases) {
    auto p = make(have_of(bits_of(4, c.have)), bits_of(4, {}), t.l, t.files);
    EXPECT_EQ(std::vector<std::uint64_t>(p.per_file_have_bytes().begin(), p.per_file_have_bytes().end()), c.want);
  }
}

TEST(ChunkProgress, a_three_chunk_piece_completes_on_its_last_missing_chunk) {
  const auto l = lengths_of(2 * kThreeChunks, kThreeChunks);
  auto p = make(have_of(bits_of(2, {})), all_bits(2), l, files_of(l, {l.total_length()}));
  using enum ChunkMarkOutcome;
  struct Step {
    std::uint32_t chunk;
    ChunkMarkOutcome want;
  };
  // Chunk 0 arrives twice before the piece is full and both times yields NotCompleted, so that
  // result does not tell a new chunk from a repeated one. Chunk 1 fills the last gap although it
  // is not the last in the piece. From then on any repeat yields PreviouslyCompleted.
  const std::vector<Step> steps = {{0, NotCompleted},       {0, NotCompleted},        {2, NotCompleted},
                                   {1, Completed},          {0, PreviouslyCompleted}, {1, PreviouslyCompleted},
                                   {2, PreviouslyCompleted}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.mark_chunk_received(1, steps[i].chunk * kChunkSize, kChunkSize), steps[i].want);
  }
  // The marks went to piece 1, whose bits are 3 to 5, so bits 0 to 2 of piece 0 must still be
  // clear.
  EXPECT_EQ(p.chunk_bf().count_ones(), 3u);
  EXPECT_FALSE(p.chunk_bf().any_in_range(0, 3));
}

TEST(ChunkProgress, a_broken_piece_is_needed_and_fetched_again) {
  const auto l = lengths_of(2 * kThreeChunks, kThreeChunks);
  auto p = make(have_of(bits_of(2, {})), all_bits(2), l, files_of(l, {l.total_length()}));
  // Reserving takes the piece out of the needed set, and receiving chunks does not put it back.
  // Without this step the later check that breaking the piece makes it needed again would prove
  // nothing.
  p.reserve_needed_piece(piece(l, 0));
  ASSERT_EQ(p.mark_chunk_received(0, 0, kChunkSize), ChunkMarkOutcome::NotCompleted);
  ASSERT_EQ(p.mark_chunk_received(0, kChunkSize, kChunkSize), ChunkMarkOutcome::NotCompleted);
  ASSERT_EQ(p.mark_chunk_received(1, 0, kChunkSize), ChunkMarkOutcome::NotCompleted);
  ASSERT_FALSE(p.needed_pieces().get(0));

  p.mark_piece_broken(piece(l, 0));
  EXPECT_TRUE(p.needed_pieces().get(0));
  // This is the check that proves the old chunks were forgotten. The marks further down return
  // NotCompleted for a chunk that is already set too, so they could not show it.
  EXPECT_FALSE(p.chunk_bf().any_in_range(0, 3));
  EXPECT_TRUE(p.chunk_bf().get(3));  // the other piece keeps its chunk

  EXPECT_EQ(p.mark_chunk_received(0, 0, kChunkSize), ChunkMarkOutcome::NotCompleted);
  EXPECT_EQ(p.mark_chunk_received(0, kChunkSize, kChunkSize), ChunkMarkOutcome::NotCompleted);
  EXPECT_EQ(p.mark_chunk_received(0, 2 * kChunkSize, kChunkSize), ChunkMarkOutcome::Completed);
}

TEST(ChunkProgress, a_had_piece_is_never_broken) {
  const auto l = lengths_of(2 * kThreeChunks, kThreeChunks);
  auto p = make(have_of(bits_of(2, {0})), all_bits(2), l, files_of(l, {l.total_length()}));
  p.mark_piece_broken(piece(l, 0));
  EXPECT_FALSE(p.needed_pieces().get(0));
  // A piece had at construction starts with all its chunk bits set, and the refused break must
  // leave them so. Needed bytes then cover piece 1 alone.
  EXPECT_TRUE(p.chunk_bf().all_in_range(0, 3));
  EXPECT_EQ(p.needed_bytes(), kThreeChunks);
}

TEST(ChunkProgress, a_block_that_is_no_whole_chunk_changes_nothing) {
  // Two pieces of three chunks, the last piece one chunk of 100 bytes.
  const auto l = lengths_of(kThreeChunks + 100, kThreeChunks);
  struct Case {
    const char* name;
    std::uint32_t piece;
    std::uint32_t begin;
    std::size_t len;
  };
  // Several cases would look valid to a looser check. A begin of three chunks in piece 0 would
  // land on bit 3, which belongs to piece 1. A length of 2^32 + 16384 cut down to 32 bits would
  // become 16384, a proper chunk. The tail piece holds one chunk of 100 bytes, so there a full
  // 16384 is the wrong length.
  const std::vector<Case> cases = {
      {"begin not chunk aligned", 0, 100, kChunkSize},
      {"piece past the last", 2, 0, kChunkSize},
      {"piece far past the last", 0xFFFFFFFF, 0, kChunkSize},
      {"begin past the piece", 0, kThreeChunks, kChunkSize},
      {"short full chunk", 0, 0, kChunkSize - 1},
      {"tail chunk of wrong length", 1, 0, kChunkSize},
      {"second chunk of a one-chunk piece", 1, kChunkSize, 100},
      {"length beyond 32 bits", 0, 0, (std::size_t{1} << 32) + kChunkSize},
  };
  auto p = make(have_of(bits_of(2, {})), all_bits(2), l, files_of(l, {l.total_length()}));
  // Sets one bit first, so that the comparison with the saved copy catches a refused block that
  // clears bits as well as one that sets them.
  ASSERT_EQ(p.mark_chunk_received(0, kChunkSize, kChunkSize), ChunkMarkOutcome::NotCompleted);
  const BitVec before = p.chunk_bf();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.mark_chunk_received(c.piece, c.begin, c.len), std::nullopt);
    EXPECT_EQ(p.chunk_bf(), before);
  }
}

TEST(ChunkProgress, have_bits_past_the_last_piece_are_cleared_and_never_count) {
  // Ten pieces; the stored bitfield may be longer than the pieces need.
  const auto l = lengths_of(10ull * kChunkSize - 1, kChunkSize);
  struct Case {
    std::vector<std::uint8_t> have;
    std::vector<std::uint8_t> want;
  };
  // Pieces 8 and 9 are the top two bits of the second byte, so the mask for it is 0xC0. 0x3F holds
  // only stray bits and becomes 0x00, and a third byte is stray altogether. The bitmap keeps its
  // length and is not cut.
  const std::vector<Case> cases = {
      {{0xFF, 0xFF}, {0xFF, 0xC0}},
      {{0x00, 0x3F}, {0x00, 0x00}},
      {{0xFF, 0xFF, 0xFF}, {0xFF, 0xC0, 0x00}},
  };
  for (const auto& c : cases) {
    // A label that differs for each case: 455, 263 and 555.
    SCOPED_TRACE(c.have.size() * 100 + c.have.back());
    const std::size_t bits = c.have.size() * 8;
    BitVec selected(bits);
    // The selection carries the stray bits too, so the selected and needed totals below also show
    // that bits past piece 9 add no bytes.
    selected.set_range(0, bits, true);
    auto p = make(have_of(BitVec::from_bytes(c.have, bits)), selected, l, files_of(l, {l.total_length()}));
    EXPECT_EQ(bytes_of(p.have_pieces().bytes()), c.want);
    // In these cases the pieces are either all had or all missing, so the first byte of the wanted
    // result decides every total.
    const std::uint64_t have = c.want[0] == 0xFF ? l.total_length() : 0;
    EXPECT_EQ(p.have_bytes(), have);
    EXPECT_EQ(p.selected_bytes(), l.total_length());
    EXPECT_EQ(p.needed_bytes(), l.total_length() - have);
    EXPECT_EQ(p.needed_pieces().count_ones(), have ? 0u : 10u);
    EXPECT_EQ(p.chunk_bf().count_ones(), have ? 10u : 0u);
    EXPECT_EQ(p.per_file_have_bytes()[0], have);
  }
}

TEST(ChunkProgress, verified_pieces_land_in_the_have_bytes_high_bit_first) {
  const auto l = lengths_of(10ull * kChunkSize, kChunkSize);
  auto p = make(have_of(bits_of(10, {})), all_bits(10), l, files_of(l, {l.total_length()}));
  p.mark_piece_verified(piece(l, 0));
  EXPECT_EQ(bytes_of(p.have_pieces().bytes()), (std::vector<std::uint8_t>{0x80, 0x00}));
  // Piece 9 is bit 1 of the second byte counted from the top, so it adds 0x80 >> 1 = 0x40.
  p.mark_piece_verified(piece(l, 9));
  EXPECT_EQ(bytes_of(p.have_pieces().bytes()), (std::vector<std::uint8_t>{0x80, 0x40}));
  EXPECT_TRUE(p.flush_have_pieces().has_value());
}

TEST(ChunkProgress, last_piece_chunks_start_at_a_full_pieces_stride) {
  // Three pieces of three chunks, the last of one chunk: absolute indices 0-5, then 6.
  const auto l = lengths_of(2ull * kThreeChunks + 100, kThreeChunks);
  auto p = make(have_of(bits_of(3, {})), all_bits(3), l, files_of(l, {l.total_length()}));
  // Two full pieces take 2 * 3 = 6 bits and the tail of 100 bytes takes one more. Since that tail
  // is a single chunk, its first mark completes the piece.
  EXPECT_EQ(p.chunk_bf().size(), 7u);
  EXPECT_EQ(p.mark_chunk_received(2, 0, 100), ChunkMarkOutcome::Completed);
  EXPECT_TRUE(p.chunk_bf().get(6));
  EXPECT_EQ(p.chunk_bf().count_ones(), 1u);

  // Builds the chunk bits from the have bitmap instead of from marks. Both ways must place the
  // last piece at bit 6, and the range filled for it must be one bit long and not three.
  auto all = make(have_of(all_bits(3)), all_bits(3), l, files_of(l, {l.total_length()}));
  EXPECT_EQ(all.chunk_bf().count_ones(), 7u);
  EXPECT_EQ(all.have_bytes(), l.total_length());
}

TEST(ChunkProgress, logs_recorded_chunks_and_broken_pieces) {
  auto sink = std::make_shared<core::CapturingSink>();
  core::set_log_sink(sink);
  const auto l = lengths_of(2 * kThreeChunks, kThreeChunks);
  auto p = make(have_of(bits_of(2, {})), all_bits(2), l, files_of(l, {l.total_length()}));
  (void)p.mark_chunk_received(1, kChunkSize, kChunkSize);
  p.mark_piece_broken(piece(l, 1));
  // Detaches the sink before the events are read, so that later tests do not log into it.
  core::set_log_sink(nullptr);

  const auto events = sink->events();
  // Exactly two events, so construction must send nothing to the sink. The absolute index 4 is 1 *
  // 3 + 1, and the bits are printed after the new chunk was recorded.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, core::Level::Trace);
  EXPECT_EQ(events[0].target, "vezadivo::chunk_tracker");
  EXPECT_EQ(events[0].message,
            "piece=1, chunk_info=ChunkInfo { piece_index: 1, chunk_index: 1, absolute_index: 4, size: 16384, "
            "offset: 16384 }, bits=[0, 1, 0]");
  EXPECT_EQ(events[1].level, core::Level::Debug);
  EXPECT_EQ(events[1].target, "vezadivo::chunk_tracker");
  EXPECT_EQ(events[1].message, "marking piece=1 as broken");
}

TEST(ChunkMarkOutcome, prints_its_name) {
  EXPECT_EQ(fmt::format("{}", ChunkMarkOutcome::PreviouslyCompleted), "PreviouslyCompleted");
  EXPECT_EQ(fmt::format("{}", ChunkMarkOutcome::NotCompleted), "NotCompleted");
  EXPECT_EQ(fmt::format("{}", ChunkMarkOutcome::Completed), "Completed");
}

TEST(InMemoryHaveBitmap, counts_whole_bytes_and_survives_a_move_into_a_new_box) {
  std::unique_ptr<HaveBitmap> b = std::make_unique<InMemoryHaveBitmap>(BitVec(10));
  // Ten bits are widened to two bytes, which is what makes setting bit 15 below valid.
  EXPECT_EQ(b->bit_len(), 16u);
  EXPECT_EQ(b->bits().size(), 16u);
  // Writes once through the exposed bits and once through set(), and both must reach the same
  // bytes: bit 3 is 0x80 >> 3 = 0x10 in the first and bit 15 is 0x01 in the second.
  b->bits_mut().set(3);
  b->set(15);
  EXPECT_EQ(bytes_of(b->bytes()), (std::vector<std::uint8_t>{0x10, 0x01}));
  // Consumes the bitmap, so from here on only the new box is used.
  auto moved = std::move(*b).into_boxed();
  EXPECT_EQ(bytes_of(moved->bytes()), (std::vector<std::uint8_t>{0x10, 0x01}));
  EXPECT_TRUE(moved->get(15));
  EXPECT_TRUE(moved->flush().has_value());
}

}  // namespace
}  // namespace vezadivo
