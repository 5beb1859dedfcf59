// The initial check: the stored have bitfield, verified by sampling, or a full hash of the content.
#include "vezadivo/torrent_state/initializing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "vezadivo/chunk_tracker.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/random.hpp"
#include "vezadivo_core/saturating.hpp"
#include "vezadivo_core/spawn_utils.hpp"

namespace vezadivo {

namespace {

using core::Level;

// 2^64: the keep thresholds are fractions of the whole 64-bit draw range.
constexpr double kTwoPow64 = 18446744073709551616.0;
// From the fiftieth candidate on, each is kept with probability 1/50.
constexpr std::size_t kMaxKeepDivisor = 50;

// One generator per thread, so no lock is needed; the reference must be used on the thread that
// asked for it. It is seeded once per thread with 32 random bytes.
std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::array<std::uint32_t, 8> words{};
    std::array<std::uint8_t, sizeof(words)> bytes{};
    core::fill_random_bytes(bytes);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937_64(seed);
  }();
  return rng;
}

// A draw below the threshold keeps the k-th candidate, so its chance is 1/k up to the cap: k = 2
// gives 2^63, half of the range. k must be at least 1, and at 1 the quotient exceeds 64 bits and
// saturates.
std::uint64_t keep_threshold(std::size_t k) {
  return core::saturating_u64(kTwoPow64 / static_cast<double>(std::min(k, kMaxKeepDivisor)));
}

// Rounds up to whole bytes: 9 pieces need 2 bytes.
std::size_t bitmap_bytes(const core::TorrentLengths& lengths) {
  return (std::size_t{lengths.total_pieces()} + 7) / 8;
}

// No list means every file is selected, while an empty list selects none.
bool is_selected(const std::optional<std::vector<std::size_t>>& only_files, std::size_t index) {
  return !only_files || std::find(only_files->begin(), only_files->end(), index) != only_files->end();
}

}  // namespace

// Picks the first claimed piece of each file, then a thinning random share of the others, so the
// cost grows slowly with the torrent. With 1000 pieces left over, about 4.5 are expected from the
// first 50 and 19 from the other 950.
BitVec pick_pieces_to_sample(BitSpan have, std::span<const core::FileDetails> files, std::mt19937_64& rng) {
  BitVec to_check(have.size());
  BitVec candidates = BitVec::from_bytes(have.bytes(), have.size());

  for (const core::FileDetails& file : files) {
    const std::size_t first = file.piece_range.first;
    const std::size_t end = file.piece_range.end;
    if (first > end || end > have.size()) continue;
    // Searches `have` rather than `candidates`, so a piece shared by two files can stand for both.
    // A file with no pieces, or with none claimed, gives a result at or past `end` and is skipped.
    const std::size_t claimed = have.next_set(first);
    if (claimed >= end) continue;
    to_check.set(claimed);
    // Already chosen, so it must not take up a place in the random draw.
    candidates.set(claimed, false);
  }

  std::vector<std::size_t> rest;
  for (std::size_t i = candidates.next_set(0); i < candidates.size(); i = candidates.next_set(i + 1)) rest.push_back(i);
  // The chance of being kept depends on the position in the list; without the shuffle,
  // low-numbered pieces would be favoured.
  if (rest.size() >= 2) std::shuffle(rest.begin(), rest.end(), rng);

  for (std::size_t k = 1; k <= rest.size(); ++k) {
    // The first is kept even on the one draw in 2^64 that reaches its all-ones threshold.
    if (rng() < keep_threshold(k) || k == 1) to_check.set(rest[k - 1]);
  }
  return to_check;
}

// Returns true when the stored bitfield cannot be relied on and false when every sampled piece
// matched, which includes having none to sample. Only cancellation is returned as an error.
Result<bool> sample_check_have_pieces(InitializingTorrent& init, const HaveBitmap& have,
                                      const core::CancellationToken& stop) {
  const core::TorrentLengths& lengths = init.metadata->lengths;
  const BitVec to_check = pick_pieces_to_sample(have.bits(), init.metadata->file_list, thread_rng());
  const std::size_t sampled = to_check.count_ones();
  const double total = static_cast<double>(lengths.total_length());
  const FileOps ops = init.file_ops();

  std::size_t verified = 0;
  for (std::size_t i = to_check.next_set(0); i < to_check.size(); i = to_check.next_set(i + 1)) {
    // Spare bits of the last byte name no piece, and they come last.
    if (i > lengths.last_piece_id()) break;
    if (stop.is_cancelled()) return fail(core::cancelled_error());
    const Result<bool> matched = compare_hash(ops, *lengths.validate_piece_index(static_cast<std::uint32_t>(i)));
    // A piece that cannot be hashed counts as a mismatch, so an unreadable file leads to a full
    // check rather than failing here. The first mismatch settles the answer.
    if (!matched || !*matched) return true;
    ++verified;
    // Scales the sample to the whole torrent: with 4 pieces sampled, each one verified adds a
    // quarter of the total. The minimum absorbs any rounding above the total.
    const double progress = std::min(total, static_cast<double>(verified) * (total / static_cast<double>(sampled)));
    init.checked_bytes.store(core::saturating_u64(progress), std::memory_order_relaxed);
  }
  return false;
}

BitVec compute_selected_pieces(const core::TorrentLengths& lengths,
                               const std::optional<std::vector<std::size_t>>& only_files,
                               std::span<const core::FileDetails> files) {
  // Sized in whole bytes like the stored bitfield, so 9 pieces give 16 bits.
  BitVec selected(bitmap_bytes(lengths) * 8);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!is_selected(only_files, i)) continue;
    const auto [first, end] = files[i].piece_range;
    if (first > end || end > selected.size()) continue;
    // A piece shared with an unselected file is still selected, since selection only adds bits.
    selected.set_range(first, end, true);
  }
  return selected;
}

// A file whose length cannot be set is logged and passed over, so cancellation is the only error
// returned. Unselected and padding files are left untouched.
Result<void> set_file_lengths(InitializingTorrent& init, const core::CancellationToken& stop) {
  const auto& files = init.metadata->file_list;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const core::FileDetails& file = files[i];
    if (!is_selected(init.only_files, i) || file.attributes.padding) continue;
    if (stop.is_cancelled()) return fail(core::cancelled_error());
    const auto started = std::chrono::steady_clock::now();
    const Result<void> set = init.storage->storage_set_file_length(i, file.length);
    if (!set) {
      VEZADIVO_EVENT(init.common->span, Level::Warn, kInitializingTarget,
                     fmt::format("Error setting length for file {} to {}: {}", quoted_path(file.relative_filename),
                                 file.length, set.error().chain_text()));
      continue;
    }
    VEZADIVO_EVENT(init.common->span, Level::Trace, kInitializingTarget,
                   fmt::format("Set length for file {} to {} in {:.3f}ms", quoted_path(file.relative_filename),
                               file.length,
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                                   .count()));
  }
  return {};
}

// Prints whole bytes below 1024 and two decimals above: 1536 gives "1.50 KiB". 1048575 bytes are
// 1023.999 KiB, past the rounding limit, so they print as "1.00 MiB".
std::string human_bytes(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 8> kPrefixes = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t prefix = 0;
  // 1023.999 would print as "1024.00".
  while (value >= 1023.995 && prefix + 1 < kPrefixes.size()) {
    value /= 1024.0;
    ++prefix;
  }
  return fmt::format("{:.2f} {}B", value, kPrefixes[prefix]);
}

namespace {

// The stored bitfield once it has passed the length and sample checks, else null.
boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> verified_stored_bitfield(
    const std::shared_ptr<InitializingTorrent>& init, HaveBitfieldStore& store, const core::CancellationToken& stop) {
  // A null result is not a failure: it tells initial_check to hash everything. Errors are kept for
  // a failed load and for cancellation.
  const TorrentCommon& common = *init->common;
  std::unique_ptr<HaveBitmap> have;
  if (init->restarted_after_error) {
    // The fault that stopped the torrent may have left data the stored bitfield does not describe.
    const Result<void> cleared = co_await store.clear_have_bitfield(TorrentKey::info_hash(common.info_hash));
    if (!cleared) {
      VEZADIVO_EVENT(common.span, Level::Warn, kInitializingTarget, "error clearing bitfield",
                     core::field("error", cleared.error().report_text()));
    }
    // Null even if the clearing failed, so the old bitfield is not used in this run either way.
    co_return have;
  }

  auto loaded = co_await store.load_have_bitfield(TorrentKey::info_hash(common.info_hash));
  if (!loaded) co_return fail(std::move(loaded.error()).context("error loading have_pieces"));
  have = std::move(*loaded);
  if (!have) co_return have;

  const std::size_t actual = have->bytes().size();
  const std::size_t expected = bitmap_bytes(init->metadata->lengths);
  // Tested before sampling, because a bitfield of another size cannot be matched to this torrent's
  // pieces.
  if (actual != expected) {
    VEZADIVO_EVENT(common.span, Level::Warn, kInitializingTarget,
                   "the bitfield loaded isn't of correct length, ignoring it, will do full check",
                   core::field("actual", actual), core::field("expected", expected));
    have.reset();
    co_return have;
  }

  // The captures are references to values in this coroutine's frame, which stays alive while it
  // waits for the blocking section.
  auto sample = [&init, &have, &stop] { return sample_check_have_pieces(*init, *have, stop); };
  const Result<bool> corrupted = co_await run_in_blocking_section(common.connection.blocking, sample);
  if (!corrupted) co_return fail(std::move(corrupted.error()));
  if (!*corrupted) co_return have;

  VEZADIVO_EVENT(common.span, Level::Warn, kInitializingTarget, "data corrupted, ignoring fastresume data");
  const Result<void> cleared = co_await store.clear_have_bitfield(TorrentKey::id(common.id));
  if (!cleared) {
    VEZADIVO_EVENT(common.span, Level::Warn, kInitializingTarget, "error clearing bitfield",
                   core::field("error", cleared.error().report_text()));
  }
  // Sampling has already moved the progress counter, which the full check is about to use.
  init->checked_bytes.store(0, std::memory_order_relaxed);
  have.reset();
  co_return have;
}

// Hashes every piece and stores the result.
boost::asio::awaitable<Result<std::unique_ptr<HaveBitmap>>> full_check(const std::shared_ptr<InitializingTorrent>& init,
                                                                       HaveBitfieldStore& store,
                                                                       const core::CancellationToken& stop) {
  const TorrentCommon& common = *init->common;
  const BlockingSectionPolicy& policy = common.connection.blocking;
  VEZADIVO_EVENT(common.span, Level::Info, kInitializingTarget,
                 "Doing initial checksum validation, this might take a while...");
  auto check = [&init, &policy, &stop] {
    return check_all_pieces(init->file_ops(), init->checked_bytes, policy.pool, stop);
  };
  // Hashing all content is long blocking work, so it goes through the blocking section; `stop` is
  // handed along so that it can be cancelled.
  Result<BitVec> checked = co_await run_in_blocking_section(policy, check);
  if (!checked) co_return fail(std::move(checked.error()));
  // The bitmap used from here on is the one the store returns, not the raw check result, so a
  // failure to store it fails the whole check.
  auto stored = co_await store.store_initial_check(TorrentKey::info_hash(common.info_hash), std::move(*checked));
  co_return context(std::move(stored), "error storing initial check bitfield");
}

}  // namespace

// Turns an initializing torrent into a paused one: obtain a verified bitfield, or build one by
// hashing, derive the chunk tracker from it, set the file lengths and hand over the storage.
// `init` and `stop` are taken by value so that they outlive each suspension.
boost::asio::awaitable<Result<PausedTorrent>> initial_check(std::shared_ptr<InitializingTorrent> init,
                                                            core::CancellationToken stop) {
  const TorrentCommon& common = *init->common;
  const ResolvedMetadata& metadata = *init->metadata;

  std::shared_ptr<HaveBitfieldStore> store;
  {
    // The strong reference to the session is dropped at the end of this block, so a long check
    // does not keep the session alive; only the store is held.
    const auto session = common.session.lock();
    if (!session) co_return fail("session is dead");
    store = session->have_bitfield_store();
  }
  if (!store) co_return fail(Error::bug("session has no have-bitfield store"));

  auto have = co_await verified_stored_bitfield(init, *store, stop);
  if (!have) co_return fail(std::move(have.error()));
  if (!*have) {
    have = co_await full_check(init, *store, stop);
    if (!have) co_return fail(std::move(have.error()));
  }

  // Computed before the tracker takes ownership of both bitfields, which are moved into it on the
  // next line.
  BitVec selected = compute_selected_pieces(metadata.lengths, init->only_files, metadata.file_list);
  auto chunks = context(chunk_progress_new(std::move(*have), std::move(selected), metadata.lengths, metadata.file_list),
                        "error creating chunk tracker");
  if (!chunks) co_return fail(std::move(chunks.error()));

  VEZADIVO_EVENT(common.span, Level::Info, kInitializingTarget,
                 fmt::format("Initial check results: have {}, needed {}, total selected {}",
                             human_bytes(chunks->have_bytes()), human_bytes(chunks->needed_bytes()),
                             human_bytes(chunks->selected_bytes())));

  auto lengths = [&init, &stop] { return set_file_lengths(*init, stop); };
  const Result<void> lengths_set = co_await run_in_blocking_section(common.connection.blocking, lengths);
  if (!lengths_set) co_return fail(lengths_set.error());

  // Taken last, after the other steps that can fail, so an earlier error returns with the storage
  // still in `init`.
  auto storage = init->storage->storage_take();
  if (!storage) co_return fail(std::move(storage.error()));
  co_return PausedTorrent{std::move(*chunks), std::move(*storage), init->common, init->metadata,
                          std::make_shared<StreamRegistry>()};
}

}  // namespace vezadivo
