// The initial check: which pieces are already on disk, from the stored have bitfield (verified by
// sampling) or by hashing everything, and the paused torrent built from the result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vezadivo/bitv.hpp"
#include "vezadivo/bitv_factory.hpp"
#include "vezadivo/file_ops.hpp"
#include "vezadivo/torrent_state/common.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"

namespace vezadivo {

inline constexpr std::string_view kInitializingTarget = "vezadivo::torrent_state::initializing";

// The data of the Initializing phase. Shared between the controller and the check.
struct InitializingTorrent {
  InitializingTorrent(std::optional<std::vector<std::size_t>> only_files, std::unique_ptr<StorageBackend> storage,
                      std::shared_ptr<const TorrentCommon> common, std::shared_ptr<const ResolvedMetadata> metadata,
                      bool restarted_after_error)
      : only_files(std::move(only_files)),
        storage(std::move(storage)),
        common(std::move(common)),
        metadata(std::move(metadata)),
        restarted_after_error(restarted_after_error) {}

  const std::optional<std::vector<std::size_t>> only_files;  // absent: every file
  // Files already opened or created by the storage factory.
  const std::unique_ptr<StorageBackend> storage;
  const std::shared_ptr<const TorrentCommon> common;
  const std::shared_ptr<const ResolvedMetadata> metadata;
  // Bytes of the content checked so far; the status reads it while the check runs.
  std::atomic<std::uint64_t> checked_bytes{0};
  // Set when rebuilt by a restart from Error: the stored bitfield is discarded and all is hashed.
  const bool restarted_after_error;

  [[nodiscard]] FileOps file_ops() const {
    return FileOps{metadata->info.get(), *storage, metadata->file_list, metadata->lengths};
  }
};

// Loads (or discards) the stored bitfield, samples or fully checks, stores the result, builds the
// chunk progress, sets the selected files' lengths and takes the open files over. Waits for nothing
// but the store and its blocking sections; the caller holds the initial-check permit. `stop` is
// the run's token: the blocking work watches it, since a stop signal only reaches a waiting task,
// and once it fires the check ends with core::cancelled_error() within a piece or so.
[[nodiscard]] boost::asio::awaitable<Result<PausedTorrent>> initial_check(std::shared_ptr<InitializingTorrent> init,
                                                                         core::CancellationToken stop);

// Hashes the first claimed piece of every file and a random sample of the other claimed pieces;
// true when one of them fails to read or does not match. Blocking; fails only with
// core::cancelled_error(), once `stop` has fired.
[[nodiscard]] Result<bool> sample_check_have_pieces(InitializingTorrent& init, const HaveBitmap& have,
                                                    const core::CancellationToken& stop);

// The pieces a sample check hashes: the first claimed piece of every file, then the other claimed
// bits in random order, the k-th kept with probability 1 / min(k, 50). Bits past the last piece
// may be picked; the caller skips them.
[[nodiscard]] BitVec pick_pieces_to_sample(BitSpan have, std::span<const core::FileDetails> files,
                                           std::mt19937_64& rng);

// One bit per piece of a selected file (every file when `only_files` is absent), in ceil(pieces / 8)
// whole bytes. A piece shared by two files is selected when either is.
[[nodiscard]] BitVec compute_selected_pieces(const core::TorrentLengths& lengths,
                                             const std::optional<std::vector<std::size_t>>& only_files,
                                             std::span<const core::FileDetails> files);

// Sets every selected non-padding file to its length; failures are logged and skipped. Blocking;
// fails only with core::cancelled_error(), once `stop` has fired.
[[nodiscard]] Result<void> set_file_lengths(InitializingTorrent& init, const core::CancellationToken& stop);

// "1.50 GiB": a byte count for log lines, in powers of 1024.
[[nodiscard]] std::string human_bytes(std::uint64_t bytes);

}  // namespace vezadivo
