// File operations: chunk reads and writes, piece hashing and the full initial check over a
// torrent's storage, and the blocking sections they run in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "vezadivo/bitv.hpp"
#include "vezadivo/storage.hpp"
#include "vezadivo_core/cancellation.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/runtime.hpp"
#include "vezadivo_core/torrent_metainfo.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {

// The view the operations work on, borrowed from the torrent's state for one call. The content is
// the files laid end to end in list order; padding files read as zeros and are never written.
struct FileOps {
  const core::TorrentMetaV1Info& torrent_info;  // its piece hashes
  StorageBackend& storage;
  std::span<const core::FileDetails> file_list;
  const core::TorrentLengths& lengths;
};

// Fills the buffer (at least the chunk's size) with the chunk's bytes for upload. A file that ends
// before its share of the chunk is an error: a peer never gets stale bytes. `peer` is for tracing.
[[nodiscard]] Result<void> read_chunk(const FileOps& ops, const boost::asio::ip::tcp::endpoint& peer,
                                      const core::ChunkInfo& chunk, std::span<std::uint8_t> buffer);

// Writes a received chunk across the files it spans; bytes past the last file are dropped.
[[nodiscard]] Result<void> write_chunk(const FileOps& ops, const boost::asio::ip::tcp::endpoint& peer,
                                       std::span<const std::uint8_t> bytes, const core::ChunkInfo& chunk);

// Hashes one piece from disk and compares it with its expected SHA-1. Bytes a file is missing
// hash as zeros.
[[nodiscard]] Result<bool> compare_hash(const FileOps& ops, core::ValidPieceIndex piece);
// compare_hash for a piece whose first `hashed` bytes, as they are on disk, `digester` has taken
// already: only the rest is read.
[[nodiscard]] Result<bool> compare_hash_continuing(const FileOps& ops, core::ValidPieceIndex piece,
                                                   sha1::Sha1Digester digester, std::uint32_t hashed);

// The full initial check: hashes every piece in one sequential pass over the content and gives the
// have bitmap (ceil(pieces / 8) bytes, bit length a multiple of 8). Adds each piece's length to
// `progress` as its reading starts. A read error only leaves pieces unverified; the rest of that
// file is not read again. With `hash_pool`, pieces are hashed there in parallel with the reading
// (this thread helps, so a busy pool never stalls the check). Once `stop` fires, the check ends
// with core::cancelled_error() before its next piece or read slab: a check of a large torrent
// would otherwise outlive the torrent's stop by many minutes.
[[nodiscard]] Result<BitVec> check_all_pieces(
    const FileOps& ops, std::atomic<std::uint64_t>& progress,
    std::optional<boost::asio::thread_pool::executor_type> hash_pool = std::nullopt,
    std::optional<core::CancellationToken> stop = std::nullopt);

// Runs blocking file work off the runtime's workers: on the blocking pool when
// `use_blocking_sections` is set, directly in the calling coroutine otherwise. The coroutine stays
// suspended until the job has returned, so the job may refer to the caller's frame.
// With g++ 12, a job lambda that captures anything with a destructor must be named before the
// co_await (see core::run_blocking).
template <class F>
  requires std::invocable<F&> && (!std::is_reference_v<std::invoke_result_t<F&>>)
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_in_blocking_section(
    bool use_blocking_sections, boost::asio::thread_pool::executor_type pool, F job) {
  if (use_blocking_sections) co_return co_await core::run_blocking(pool, std::move(job));
  co_return job();
}

// Where a connection's and a torrent's file jobs run: on the blocking pool when
// `use_blocking_sections` is set and a pool is given, otherwise directly on the calling task.
struct BlockingSectionPolicy {
  bool use_blocking_sections = false;
  std::optional<boost::asio::thread_pool::executor_type> pool;
};

// run_in_blocking_section as the policy says.
template <class F>
  requires std::invocable<F&> && (!std::is_reference_v<std::invoke_result_t<F&>>)
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_in_blocking_section(
    const BlockingSectionPolicy& policy, F job) {
  if (policy.use_blocking_sections && policy.pool) co_return co_await core::run_blocking(*policy.pool, std::move(job));
  co_return job();
}

}  // namespace vezadivo
