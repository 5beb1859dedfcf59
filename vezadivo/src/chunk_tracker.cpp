// A torrent's download bookkeeping.
#include "vezadivo/chunk_tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>

#include "vezadivo_core/log.hpp"

namespace vezadivo {
namespace {

// Tracks which pieces and chunks of a torrent are held or still needed, as bitmaps with byte
// totals beside them. chunk_progress_new derives all of it from the have bitmap, the selection and
// the file list. mark_chunk_received then records arriving blocks and reports when a piece has all
// its chunks. After that, mark_piece_verified turns the piece into a held one, or
// mark_piece_broken clears its chunks so it can be fetched again.
constexpr std::string_view kTrackerTarget = "vezadivo::chunk_tracker";

// Sum of the lengths of the set pieces among the first total_pieces bits: all full pieces but the last.
std::uint64_t set_piece_bytes(BitSpan pieces, const core::TorrentLengths& lengths) {
  const std::uint64_t count = pieces.count_ones();
  std::uint64_t bytes = count * lengths.piece_length();
  // With pieces of 4 bytes and a last piece of 2, pieces 0 and 2 of three give 2 * 4 = 8, less 4 -
  // 2, so 6.
  if (pieces.get(lengths.last_piece_id())) bytes -= lengths.piece_length() - lengths.last_piece_length();
  return bytes;
}

// "[1, 0, 1]": the chunk bits of one piece.
std::string bits_list(const BitVec& bits, std::size_t first, std::size_t end) {
  std::string out = "[";
  for (std::size_t i = first; i < end; ++i) {
    if (i != first) out += ", ";
    out += bits.get(i) ? '1' : '0';
  }
  out += ']';
  return out;
}

}  // namespace

std::string_view chunk_mark_outcome_name(ChunkMarkOutcome outcome) {
  switch (outcome) {
    case ChunkMarkOutcome::PreviouslyCompleted:
      return "PreviouslyCompleted";
    case ChunkMarkOutcome::NotCompleted:
      return "NotCompleted";
    case ChunkMarkOutcome::Completed:
      return "Completed";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// Takes ownership of the have bitmap and modifies it. The checks on null and size come first,
// because the later loops index both maps by piece without further checks.
Result<ChunkProgress> chunk_progress_new(std::unique_ptr<HaveBitmap> have_pieces, BitVec selected_pieces,
                                         core::TorrentLengths lengths, const std::vector<core::FileDetails>& files) {
  if (!have_pieces) return fail(Error::bug("have_pieces is null").context("error computing chunk status"));
  // Both maps count in whole bytes, as they are stored and sent.
  const std::size_t have_len = have_pieces->bit_len();
  // The length is rounded up to whole bytes: 10 pieces take 2 bytes and count as 16.
  const std::size_t selected_len = selected_pieces.bytes().size() * 8;
  if (have_len != selected_len) {
    return fail(Error(fmt::format("have_pieces.len() != selected_pieces.len(), {} != {}", have_len, selected_len))
                    .context("error computing needed pieces"));
  }
  const std::uint32_t pieces = lengths.total_pieces();
  if (have_len < pieces) {
    return fail(Error(fmt::format("bug: have_pieces.len() < lengths.total_pieces(); {} < {}", have_len, pieces))
                    .context("error computing chunk status"));
  }

  ChunkProgress p(lengths);
  // A stored bitfield may carry bits past the last piece; they claim nothing, so they go, and only
  // valid piece indices are walked from here on.
  have_pieces->bits_mut().set_range(pieces, have_len, false);
  // A view into the bitmap's own memory, not a copy, so it is used only while that bitmap is
  // alive.
  const BitSpan have(have_pieces->bytes(), pieces);
  p.selected_pieces_ = BitVec::from_bytes(selected_pieces.bytes(), pieces);

  p.needed_pieces_ = BitVec(pieces);
  {
    const auto sel = p.selected_pieces_.bytes();
    const auto hav = have.bytes();
    auto need = p.needed_pieces_.bytes_mut();
    // Needed means selected and not held: selected 11100000 with held 10100000 leaves 01000000.
    for (std::size_t i = 0; i < need.size(); ++i) need[i] = static_cast<std::uint8_t>(sel[i] & ~hav[i]);
  }

  const std::uint32_t cpp = lengths.chunks_per_piece();
  const std::uint32_t last = lengths.last_piece_id();
  // Every piece but the last has cpp chunks. With last = 2, cpp = 4 and one chunk in the last
  // piece, that is 2 * 4 + 1 = 9 bits.
  const std::uint64_t chunk_bits =
      std::uint64_t{last} * cpp + lengths.chunks_in_piece(*lengths.validate_piece_index(last));
  p.chunk_bf_ = BitVec(chunk_bits);
  for (std::size_t i = have.next_set(0); i < pieces; i = have.next_set(i + 1)) {
    const auto [first, end] = p.chunk_range(*lengths.validate_piece_index(static_cast<std::uint32_t>(i)));
    if (end > p.chunk_bf_.size()) {
      return fail(Error(fmt::format("bug: chunk range {}..{} out of bounds of chunk_bf of {} bits", first, end,
                                    p.chunk_bf_.size()))
                      .context("error computing chunk status"));
    }
    // Held pieces count as fully received, so a late block for one is answered with
    // PreviouslyCompleted.
    p.chunk_bf_.set_range(first, end, true);
  }

  p.per_file_have_bytes_.reserve(files.size());
  for (const auto& file : files) {
    std::uint64_t bytes = 0;
    const std::size_t end = std::min<std::size_t>(file.piece_range.end, pieces);
    for (std::size_t i = have.next_set(file.piece_range.first); i < end; i = have.next_set(i + 1)) {
      // A piece can span files, so each file gets only its share: a 16-byte piece with 10 bytes in
      // one file adds 10 there and 6 to the next.
      bytes += lengths.piece_byte_range_overlap(static_cast<std::uint32_t>(i), file.offset, file.length).overlap_length;
    }
    p.per_file_have_bytes_.push_back(bytes);
  }

  p.have_bytes_ = set_piece_bytes(have, lengths);
  p.selected_bytes_ = set_piece_bytes(p.selected_pieces_.view(), lengths);
  p.needed_bytes_ = set_piece_bytes(p.needed_pieces_.view(), lengths);
  p.have_pieces_ = std::move(have_pieces);
  return p;
}

// Half-open range of the piece's bits in chunk_bf_. With 4 chunks per piece, piece 2 starts at bit
// 8; if it is the last and has one chunk, the range is 8 to 9.
std::pair<std::size_t, std::size_t> ChunkProgress::chunk_range(core::ValidPieceIndex piece) const {
  const std::size_t first = std::size_t{piece.get()} * lengths_.chunks_per_piece();
  return {first, first + lengths_.chunks_in_piece(piece)};
}

// Returns nothing for a piece or block that does not fit the torrent, leaving the state unchanged.
// A repeated block of an unfinished piece sets its bit again and yields NotCompleted, so Completed
// is reported only by the block that fills the piece.
std::optional<ChunkMarkOutcome> ChunkProgress::mark_chunk_received(std::uint32_t piece_index, std::uint32_t begin,
                                                                   std::size_t block_len) {
  const auto piece = lengths_.validate_piece_index(piece_index);
  if (!piece) return std::nullopt;
  // A wire message cannot carry more than 32 bits of length.
  if (block_len > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto chunk = lengths_.chunk_info_for_block(*piece, begin, static_cast<std::uint32_t>(block_len));
  if (!chunk) return std::nullopt;

  const auto [first, end] = chunk_range(*piece);
  // Has to precede the set below; afterwards a piece just filled would look the same as one that
  // was already full.
  if (chunk_bf_.all_in_range(first, end)) return ChunkMarkOutcome::PreviouslyCompleted;
  chunk_bf_.set(chunk->absolute_index);
  VEZADIVO_EVENT(core::Span(), core::Level::Trace, kTrackerTarget,
                 fmt::format("piece={}, chunk_info={}, bits={}", piece_index, chunk->debug_text(),
                             bits_list(chunk_bf_, first, end)));
  return chunk_bf_.all_in_range(first, end) ? ChunkMarkOutcome::Completed : ChunkMarkOutcome::NotCompleted;
}

void ChunkProgress::mark_piece_verified(core::ValidPieceIndex piece) {
  // A second call for the same piece would otherwise count its bytes twice.
  if (have_pieces_->get(piece.get())) return;
  have_pieces_->set(piece.get());
  const std::uint32_t len = lengths_.piece_length_of(piece);
  have_bytes_ += len;
  // The needed bit stays as it is: reserving the piece cleared it.
  if (selected_pieces_.get(piece.get())) needed_bytes_ -= len;
}

void ChunkProgress::mark_piece_broken(core::ValidPieceIndex piece) {
  // A verified piece stays held, even if a late failure is reported for it.
  if (have_pieces_->get(piece.get())) return;
  VEZADIVO_EVENT(core::Span(), core::Level::Debug, kTrackerTarget, fmt::format("marking piece={} as broken", piece.get()));
  // Makes the piece eligible for reservation again. The byte totals stay, as receiving its chunks
  // never changed them.
  needed_pieces_.set(piece.get());
  const auto [first, end] = chunk_range(piece);
  // All chunks go, not just one: bits left set would make mark_chunk_received answer
  // PreviouslyCompleted when the data comes again.
  chunk_bf_.set_range(first, end, false);
}

}  // namespace vezadivo
