// A torrent's download bookkeeping: have, selected and needed pieces, received chunks, byte totals.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vezadivo/bitv.hpp"
#include "vezadivo/bitv_factory.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

// What recording one received chunk did.
enum class ChunkMarkOutcome : std::uint8_t {
  // Every chunk of the piece had arrived before; nothing changed.
  PreviouslyCompleted,
  // The chunk is recorded; the piece still lacks chunks.
  NotCompleted,
  // The chunk is recorded and was the piece's last missing one.
  Completed,
};

// "PreviouslyCompleted", "NotCompleted", "Completed": the form log fields print.
[[nodiscard]] std::string_view chunk_mark_outcome_name(ChunkMarkOutcome outcome);

// Has no lock of its own: the live torrent guards it. Piece indices handed in have been validated
// by the caller (ValidPieceIndex); received blocks are validated here.
class ChunkProgress {
 public:
  ChunkProgress(ChunkProgress&&) noexcept = default;
  ChunkProgress& operator=(ChunkProgress&&) noexcept = default;

  // Records a received block. None when the piece index, begin or length do not name one whole
  // chunk of the torrent; then nothing changes.
  [[nodiscard]] std::optional<ChunkMarkOutcome> mark_chunk_received(std::uint32_t piece_index, std::uint32_t begin,
                                                                    std::size_t block_len);
  // After the piece's hash matched: sets its have bit (in the bitmap's store) and moves the totals.
  void mark_piece_verified(core::ValidPieceIndex piece);
  // After a hash mismatch, or when the peer holding the piece's reservation is gone: unless the piece
  // is had, it becomes needed again and its chunks are fetched again.
  void mark_piece_broken(core::ValidPieceIndex piece);
  // Clears the piece's needed bit once the live torrent has reserved it for a peer.
  void reserve_needed_piece(core::ValidPieceIndex piece) { needed_pieces_.set(piece.get(), false); }

  // The have bits; its bytes are the initial Bitfield message, bits past the last piece being 0.
  [[nodiscard]] const HaveBitmap& have_pieces() const { return *have_pieces_; }
  // Flushes the have bitmap to its backing store as verified pieces accumulate.
  [[nodiscard]] Result<void> flush_have_pieces() { return have_pieces_->flush(); }
  [[nodiscard]] bool is_have(core::ValidPieceIndex piece) const { return have_pieces_->get(piece.get()); }
  // One bit per piece (total_pieces bits).
  [[nodiscard]] const BitVec& selected_pieces() const { return selected_pieces_; }
  // Selected, not had and not reserved; one bit per piece (total_pieces bits).
  [[nodiscard]] const BitVec& needed_pieces() const { return needed_pieces_; }
  // One bit per absolute chunk index; piece i owns [i × chunks_per_piece, + chunks_in_piece(i)).
  [[nodiscard]] const BitVec& chunk_bf() const { return chunk_bf_; }
  [[nodiscard]] const core::TorrentLengths& lengths() const { return lengths_; }

  [[nodiscard]] std::uint64_t have_bytes() const { return have_bytes_; }
  [[nodiscard]] std::uint64_t needed_bytes() const { return needed_bytes_; }
  [[nodiscard]] std::uint64_t selected_bytes() const { return selected_bytes_; }
  // Bytes of each file (metainfo order) that lie in have pieces.
  [[nodiscard]] std::span<const std::uint64_t> per_file_have_bytes() const { return per_file_have_bytes_; }
  // The live torrent adds each verified piece's overlap with its files here.
  [[nodiscard]] std::span<std::uint64_t> per_file_have_bytes_mut() { return per_file_have_bytes_; }

 private:
  friend Result<ChunkProgress> chunk_progress_new(std::unique_ptr<HaveBitmap> have_pieces, BitVec selected_pieces,
                                                  core::TorrentLengths lengths,
                                                  const std::vector<core::FileDetails>& files);
  explicit ChunkProgress(core::TorrentLengths lengths) : lengths_(lengths) {}

  // The absolute chunk indices of one piece.
  [[nodiscard]] std::pair<std::size_t, std::size_t> chunk_range(core::ValidPieceIndex piece) const;

  std::unique_ptr<HaveBitmap> have_pieces_;
  BitVec selected_pieces_;
  BitVec needed_pieces_;
  BitVec chunk_bf_;
  core::TorrentLengths lengths_;
  std::uint64_t have_bytes_ = 0;
  std::uint64_t needed_bytes_ = 0;
  std::uint64_t selected_bytes_ = 0;
  std::vector<std::uint64_t> per_file_have_bytes_;
};

// Builds the bookkeeping from the have bitmap (loaded or from the full check) and the selection.
// Both bitmaps are taken in whole bytes and must be equally long and cover every piece; bits past
// the last piece are cleared, also in the have bitmap's store, so they never count.
[[nodiscard]] Result<ChunkProgress> chunk_progress_new(std::unique_ptr<HaveBitmap> have_pieces, BitVec selected_pieces,
                                                       core::TorrentLengths lengths,
                                                       const std::vector<core::FileDetails>& files);

}  // namespace vezadivo

template <>
struct fmt::formatter<vezadivo::ChunkMarkOutcome> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(vezadivo::ChunkMarkOutcome outcome, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vezadivo::chunk_mark_outcome_name(outcome), ctx);
  }
};
