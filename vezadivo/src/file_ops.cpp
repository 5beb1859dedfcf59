// File operations: pieces and chunks mapped onto the files of a torrent's storage.
#include "vezadivo/file_ops.hpp"

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "vezadivo_core/log.hpp"
#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {

namespace {

using core::Level;
using core::Span;

constexpr std::string_view kFileOpsTarget = "vezadivo::file_ops";
constexpr std::size_t kHashBlock = 65536;
constexpr std::size_t kDigestLength = 20;

const std::array<std::uint8_t, kHashBlock> kZeros{};

struct FilePosition {
  std::size_t file = 0;
  std::uint64_t offset = 0;
};

// A position exactly at a file's end stays in that file (with nothing left in it), so empty files
// and file ends are walked through rather than skipped.
std::optional<FilePosition> map_position(std::span<const core::FileDetails> files, std::uint64_t position) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (position <= files[i].length) return FilePosition{i, position};
    position -= files[i].length;
  }
  return std::nullopt;
}

std::uint64_t content_position(const FileOps& ops, const core::ChunkInfo& chunk) {
  return std::uint64_t{chunk.piece_index} * ops.lengths.piece_length() + chunk.offset;
}

std::span<const std::uint8_t> expected_hash(std::string_view pieces, std::uint32_t piece) {
  return {reinterpret_cast<const std::uint8_t*>(pieces.data()) + std::size_t{piece} * kDigestLength, kDigestLength};
}

bool has_expected_hash(std::string_view pieces, std::uint32_t piece) {
  return pieces.size() >= (std::uint64_t{piece} + 1) * kDigestLength;
}

bool digest_matches(const sha1::Sha1Digest& digest, std::string_view pieces, std::uint32_t piece) {
  const auto expected = expected_hash(pieces, piece);
  return std::equal(digest.begin(), digest.end(), expected.begin());
}

void feed_zeros(sha1::Sha1Digester& digester, std::uint64_t count) {
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeros.size()));
    digester.update(std::span(kZeros.data(), n));
    count -= n;
  }
}

// ---- The full check: reading on the calling thread, hashing wherever a thread is free. ----
//
// The content is read in order into a few large slabs. When a piece fits a slab, each slab holds
// whole pieces, which hash independently of each other. A larger piece is spread over slabs holding
// one segment each, digested in order through the piece's carry. Slabs go to the pool as they fill;
// the reading thread hashes ready slabs itself whenever it has no free slab, so the check finishes
// even when no pool thread ever comes.

constexpr std::size_t kSlabBytes = std::size_t{4} << 20;
constexpr std::size_t kPooledSlabs = 4;

// The running digest of a piece that spans slabs.
struct Carry {
  std::optional<sha1::Sha1Digester> digester;
  std::uint32_t segments_hashed = 0;
  bool errors = false;
  bool busy = false;
};

struct Segment {
  std::uint32_t piece = 0;
  std::size_t begin = 0;
  std::size_t length = 0;
  bool errors = false;
  bool matched = false;
  Carry* carry = nullptr;  // set for a piece that spans slabs
  std::uint32_t number = 0;
  bool last = true;
  // No byte of a whole piece has come from a file yet: its zeros (missing file data, padding) are
  // not written out, and it hashes as the digest of that many zeros, worked out once. A download
  // starts with a check of files that are all empty.
  bool only_zeros = true;
};

struct Slab {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t used = 0;
  std::vector<Segment> segments;
};

// Shared with the pool's helpers, which may run after the check has returned: they then find no
// work and touch nothing else. While the check runs it outlives every job it hands out.
struct CheckState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<Slab>> slabs;
  std::vector<Slab*> free_slabs;
  std::vector<Slab*> queued;
  std::size_t running = 0;
  std::vector<Carry> carries;
  std::string_view pieces;
  BitVec have;
  // The digests of runs of zeros, by length (a piece length and a last piece's, usually).
  std::mutex zeros_mutex;
  std::vector<std::pair<std::size_t, sha1::Sha1Digest>> zero_digests;
};

sha1::Sha1Digest zeros_digest(CheckState& state, std::size_t length) {
  std::lock_guard lock(state.zeros_mutex);
  for (const auto& [known, digest] : state.zero_digests) {
    if (known == length) return digest;
  }
  sha1::Sha1Digester digester;
  feed_zeros(digester, length);
  const sha1::Sha1Digest digest = std::move(digester).finish();
  state.zero_digests.emplace_back(length, digest);
  return digest;
}

bool ready(const Slab& slab) {
  const Segment& first = slab.segments.front();
  return first.carry == nullptr || first.carry->segments_hashed == first.number;
}

// Under the lock.
Slab* take_ready(CheckState& state) {
  const auto it = std::find_if(state.queued.begin(), state.queued.end(), [](Slab* s) { return ready(*s); });
  if (it == state.queued.end()) return nullptr;
  Slab* slab = *it;
  state.queued.erase(it);
  ++state.running;
  return slab;
}

// Without the lock: a ready slab belongs to the one thread that took it.
void hash_slab(CheckState& state, Slab& slab) {
  const std::string_view pieces = state.pieces;
  for (Segment& segment : slab.segments) {
    const std::span<const std::uint8_t> bytes(slab.bytes.get() + segment.begin, segment.length);
    if (segment.carry == nullptr) {
      if (segment.errors) continue;
      const sha1::Sha1Digest digest =
          segment.only_zeros ? zeros_digest(state, segment.length) : sha1::sha1_of(bytes);
      segment.matched = digest_matches(digest, pieces, segment.piece);
      continue;
    }
    Carry& carry = *segment.carry;
    carry.errors = carry.errors || segment.errors;
    if (!carry.errors) carry.digester->update(bytes);
    if (segment.last && !carry.errors) {
      segment.matched = digest_matches(std::move(*carry.digester).finish(), pieces, segment.piece);
    }
  }
}

// Under the lock.
void finish_slab(CheckState& state, Slab& slab) {
  for (const Segment& segment : slab.segments) {
    if (segment.last && segment.matched) state.have.set(segment.piece);
    if (segment.carry != nullptr) {
      ++segment.carry->segments_hashed;
      if (segment.last) {
        segment.carry->digester.reset();
        segment.carry->busy = false;
      }
    }
  }
  slab.used = 0;
  slab.segments.clear();
  state.free_slabs.push_back(&slab);
  --state.running;
  state.changed.notify_all();
}

void run_slab(CheckState& state, std::unique_lock<std::mutex>& lock, Slab& slab) {
  lock.unlock();
  hash_slab(state, slab);
  lock.lock();
  finish_slab(state, slab);
}

void help_until_idle(const std::shared_ptr<CheckState>& state) {
  std::unique_lock lock(state->mutex);
  while (Slab* slab = take_ready(*state)) run_slab(*state, lock, *slab);
}

class Scheduler {
 public:
  Scheduler(std::string_view pieces, std::size_t total_pieces, std::size_t piece_length,
            std::optional<boost::asio::thread_pool::executor_type> pool)
      : state_(std::make_shared<CheckState>()), pool_(std::move(pool)) {
    const std::size_t count = pool_ ? kPooledSlabs : 1;
    // Whole pieces, and a shorter last piece after them.
    const std::size_t per_slab = kSlabBytes / std::max<std::size_t>(1, piece_length) + 1;
    state_->pieces = pieces;
    state_->have = BitVec((total_pieces + 7) / 8 * 8);
    state_->carries.resize(count);
    state_->free_slabs.reserve(count);
    state_->queued.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto slab = std::make_unique<Slab>();
      slab->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kSlabBytes);
      slab->segments.reserve(per_slab);
      state_->free_slabs.push_back(slab.get());
      state_->slabs.push_back(std::move(slab));
    }
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Every job handed out refers to the caller's piece hashes: none may outlive the check.
  ~Scheduler() { drain(); }

  // A free slab; hashes ready slabs on this thread while none is free.
  Slab* acquire() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (!state_->free_slabs.empty()) {
        Slab* slab = state_->free_slabs.back();
        state_->free_slabs.pop_back();
        return slab;
      }
      if (Slab* slab = take_ready(*state_)) {
        run_slab(*state_, lock, *slab);
        continue;
      }
      state_->changed.wait(lock);
    }
  }

  void submit(Slab* slab) {
    {
      std::lock_guard lock(state_->mutex);
      state_->queued.push_back(slab);
    }
    if (pool_) boost::asio::post(*pool_, [state = state_] { help_until_idle(state); });
  }

  // A carry for a piece that spans slabs. One is always free: every busy one belongs to a piece
  // with a slab still queued or hashing, and the reader already holds a slab of its own.
  Result<Carry*> take_carry() {
    std::lock_guard lock(state_->mutex);
    for (Carry& carry : state_->carries) {
      if (carry.busy) continue;
      carry.busy = true;
      carry.segments_hashed = 0;
      carry.errors = false;
      carry.digester.emplace();
      return &carry;
    }
    return fail("bug: no free piece digest in the initial check");
  }

  // Waits for every handed-out slab to be hashed, hashing on this thread where it can.
  void drain() {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (Slab* slab = take_ready(*state_)) {
        run_slab(*state_, lock, *slab);
        continue;
      }
      if (state_->queued.empty() && state_->running == 0) return;
      state_->changed.wait(lock);
    }
  }

  // The bitmap, once drained.
  BitVec take_have() {
    drain();
    std::lock_guard lock(state_->mutex);
    return std::move(state_->have);
  }

 private:
  std::shared_ptr<CheckState> state_;
  std::optional<boost::asio::thread_pool::executor_type> pool_;
};

// Reads the content in order into slabs and hands them to the scheduler.
class CheckReader {
 public:
  CheckReader(const FileOps& ops, std::atomic<std::uint64_t>& progress, Scheduler& scheduler,
              std::optional<core::CancellationToken> stop)
      : ops_(ops),
        progress_(progress),
        scheduler_(scheduler),
        stop_(std::move(stop)),
        spread_(ops.lengths.piece_length() > kSlabBytes) {}

  Result<void> run() {
    const std::uint32_t last = ops_.lengths.last_piece_id();
    for (std::uint32_t i = 0;; ++i) {
      if (auto piece = read_piece(i); !piece) return piece;
      if (i == last) break;
    }
    if (slab_ != nullptr && !slab_->segments.empty()) scheduler_.submit(std::exchange(slab_, nullptr));
    return {};
  }

 private:
  enum class Fill { Skip, Zeros };

  // Asked between pieces and between the slabs of a spread piece, so a stop ends the check within
  // one slab's reading and hashing.
  [[nodiscard]] Result<void> keep_going() const {
    if (stop_ && stop_->is_cancelled()) return fail(core::cancelled_error());
    return {};
  }

  Result<void> read_piece(std::uint32_t index) {
    if (auto go = keep_going(); !go) return go;
    const std::uint32_t length = ops_.lengths.piece_length_of(*ops_.lengths.validate_piece_index(index));
    progress_.fetch_add(length, std::memory_order_relaxed);
    if (auto begun = begin_piece(index, length); !begun) return begun;

    bool errors = false;
    std::uint64_t remaining = length;
    while (remaining > 0) {
      if (offset_ >= ops_.file_list[file_].length) {
        std::size_t next = file_ + 1;
        while (next < ops_.file_list.size() && ops_.file_list[next].length == 0) ++next;
        if (next >= ops_.file_list.size()) return fail("broken torrent metadata");
        file_ = next;
        offset_ = 0;
        file_failed_ = false;
      }
      const core::FileDetails& file = ops_.file_list[file_];
      const std::uint64_t n = std::min(remaining, file.length - offset_);
      const std::uint64_t span_offset = offset_;
      offset_ += n;
      remaining -= n;
      if (file_failed_) {
        errors = true;
        if (auto filled = fill(n, Fill::Skip); !filled) return filled;
      } else if (file.attributes.padding) {
        if (auto filled = fill(n, Fill::Zeros); !filled) return filled;
      } else {
        auto read = read_span(span_offset, n);
        if (!read) return fail(std::move(read.error()));
        errors = errors || !*read;
      }
    }

    Segment& segment = slab_->segments.back();
    segment.errors = segment.errors || errors;
    segment.last = true;
    if (errors) {
      VEZADIVO_EVENT(Span(), Level::Trace, kFileOpsTarget, fmt::format("piece {} had errors, marking as needed", index));
    } else if (!has_expected_hash(ops_.torrent_info.pieces, index)) {
      return fail("bug: either torrent info broken or we have a bug - piece index invalid");
    }
    if (spread_) scheduler_.submit(std::exchange(slab_, nullptr));
    return {};
  }

  Result<void> begin_piece(std::uint32_t index, std::uint32_t length) {
    if (spread_) {
      // The slab first: holding it leaves at most one slab fewer busy than there are carries.
      slab_ = scheduler_.acquire();
      auto carry = scheduler_.take_carry();
      if (!carry) return fail(std::move(carry.error()));
      slab_->segments.push_back(Segment{.piece = index, .carry = *carry, .last = false, .only_zeros = false});
      return {};
    }
    if (slab_ != nullptr && slab_->used + length > kSlabBytes) scheduler_.submit(std::exchange(slab_, nullptr));
    if (slab_ == nullptr) slab_ = scheduler_.acquire();
    slab_->segments.push_back(Segment{.piece = index, .begin = slab_->used});
    return {};
  }

  // Room for at least one more byte of the current piece. Only a spread piece ever runs out: the
  // next slab continues it as a new segment.
  void make_room() {
    if (slab_->used < kSlabBytes) return;
    const Segment previous = slab_->segments.back();
    scheduler_.submit(std::exchange(slab_, nullptr));
    slab_ = scheduler_.acquire();
    slab_->segments.push_back(Segment{.piece = previous.piece,
                                      .errors = previous.errors,
                                      .carry = previous.carry,
                                      .number = previous.number + 1,
                                      .last = false,
                                      .only_zeros = false});
  }

  std::span<std::uint8_t> claim(std::uint64_t wanted) {
    make_room();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kSlabBytes - slab_->used));
    std::span<std::uint8_t> out(slab_->bytes.get() + slab_->used, n);
    slab_->used += n;
    slab_->segments.back().length += n;
    return out;
  }

  Result<void> fill(std::uint64_t count, Fill how) {
    while (count > 0) {
      if (auto go = keep_going(); !go) return go;
      const auto out = claim(count);
      if (how == Fill::Zeros) zero(out);
      count -= out.size();
    }
    return {};
  }

  // Zeros of the current segment: left unwritten while it holds nothing else.
  void zero(std::span<std::uint8_t> out) {
    if (!slab_->segments.back().only_zeros) std::memset(out.data(), 0, out.size());
  }

  // Bytes from a file arrive: the zeros the segment skipped so far are written out first.
  void take_data(std::span<std::uint8_t> out) {
    Segment& segment = slab_->segments.back();
    if (!segment.only_zeros) return;
    segment.only_zeros = false;
    std::uint8_t* const begin = slab_->bytes.get() + segment.begin;
    std::memset(begin, 0, static_cast<std::size_t>(out.data() - begin));
  }

  // False after a read error, which marks the file failed; the rest of the span is skipped.
  Result<bool> read_span(std::uint64_t span_offset, std::uint64_t count) {
    std::uint64_t done = 0;
    while (done < count) {
      if (auto go = keep_going(); !go) return fail(std::move(go.error()));
      const auto out = claim(count - done);
      auto read = ops_.storage.storage_read_at(file_, span_offset + done, out);
      if (!read) {
        const Error error = std::move(read.error())
                                .context(fmt::format("failed reading chunk of size {}, read so far {}", out.size(), done));
        VEZADIVO_EVENT(Span(), Level::Debug, kFileOpsTarget,
                       fmt::format("error reading from file {} ({}) at {}: {}", file_,
                                   quoted_path(ops_.file_list[file_].relative_filename), span_offset, error.chain_text()));
        file_failed_ = true;
        slab_->segments.back().errors = true;
        auto skipped = fill(count - done - out.size(), Fill::Skip);
        if (!skipped) return fail(std::move(skipped.error()));
        return false;
      }
      if (*read > 0) take_data(out);
      // A file shorter than the torrent says hashes as zeros past its end, never as old bytes.
      if (*read < out.size()) zero(out.subspan(*read));
      done += out.size();
    }
    return true;
  }

  const FileOps& ops_;
  std::atomic<std::uint64_t>& progress_;
  Scheduler& scheduler_;
  const std::optional<core::CancellationToken> stop_;
  const bool spread_;
  Slab* slab_ = nullptr;
  std::size_t file_ = 0;
  std::uint64_t offset_ = 0;
  bool file_failed_ = false;
};

}  // namespace

Result<void> read_chunk(const FileOps& ops, const boost::asio::ip::tcp::endpoint& peer, const core::ChunkInfo& chunk,
                        std::span<std::uint8_t> buffer) {
  if (buffer.size() < chunk.size) return fail("read_chunk(): not enough capacity in the provided buffer");
  // A chunk sent to a peer must be whole: bytes the files do not have would go out as stale memory.
  auto past_the_files = [&](std::size_t filled) {
    return fail(fmt::format("chunk runs past the end of the torrent's files (read {} of {} bytes)", filled,
                            buffer.size()));
  };
  const auto start = map_position(ops.file_list, content_position(ops, chunk));
  if (!start) return past_the_files(0);
  std::size_t file_index = start->file;
  std::uint64_t offset = start->offset;
  std::size_t filled = 0;
  for (;;) {
    const core::FileDetails& file = ops.file_list[file_index];
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, file.length - offset));
    VEZADIVO_EVENT(Span(), Level::Trace, kFileOpsTarget,
                   fmt::format("piece={}, handle={}, file_idx={}, seeking to {}. To read chunk: {}", chunk.piece_index,
                               fmt::streamed(peer), file_index, offset, chunk.debug_text()));
    const auto out = buffer.subspan(filled, n);
    if (file.attributes.padding) {
      std::memset(out.data(), 0, out.size());
    } else {
      auto read = ops.storage.storage_read_at(file_index, offset, out);
      if (!read || *read < n) {
        Error error = read ? Error(fmt::format("unexpected end of file: read {} of {} bytes", *read, n))
                           : std::move(read.error());
        return fail(std::move(error).context(fmt::format("error reading {} bytes, file_id: {}", n, file_index)));
      }
    }
    filled += n;
    if (filled == buffer.size()) return {};
    if (++file_index == ops.file_list.size()) return past_the_files(filled);
    offset = 0;
  }
}

Result<void> write_chunk(const FileOps& ops, const boost::asio::ip::tcp::endpoint& peer,
                         std::span<const std::uint8_t> bytes, const core::ChunkInfo& chunk) {
  const auto start = map_position(ops.file_list, content_position(ops, chunk));
  if (!start) return {};
  std::size_t file_index = start->file;
  std::uint64_t offset = start->offset;
  std::size_t written = 0;
  for (;;) {
    const core::FileDetails& file = ops.file_list[file_index];
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - written, file.length - offset));
    VEZADIVO_EVENT(Span(), Level::Trace, kFileOpsTarget,
                   fmt::format("piece={}, chunk={}, handle={}, begin={}, file={}, writing {} bytes at {}",
                               chunk.piece_index, chunk.debug_text(), fmt::streamed(peer), chunk.offset, file_index, n,
                               offset));
    if (!file.attributes.padding) {
      if (auto w = ops.storage.storage_write_all_at(file_index, offset, bytes.subspan(written, n)); !w) {
        return fail(std::move(w.error())
                        .context(fmt::format("error writing to file {} (\"{}\")", file_index,
                                             quoted_path(file.relative_filename))));
      }
    }
    written += n;
    if (written == bytes.size()) return {};
    if (++file_index == ops.file_list.size()) return {};
    offset = 0;
  }
}

Result<bool> compare_hash(const FileOps& ops, core::ValidPieceIndex piece) {
  return compare_hash_continuing(ops, piece, sha1::Sha1Digester(), 0);
}

Result<bool> compare_hash_continuing(const FileOps& ops, core::ValidPieceIndex piece, sha1::Sha1Digester digester,
                                     std::uint32_t hashed) {
  const std::uint32_t piece_length = ops.lengths.piece_length_of(piece);
  hashed = std::min(hashed, piece_length);
  // Stack-held: this runs for every piece a download completes.
  std::array<std::uint8_t, kHashBlock> block_buffer;
  const std::size_t block_size = std::min<std::size_t>(piece_length, block_buffer.size());

  std::uint64_t remaining = piece_length - hashed;
  if (auto start = map_position(ops.file_list, ops.lengths.piece_offset(piece) + hashed);
      start && remaining > 0) {
    std::size_t file_index = start->file;
    std::uint64_t offset = start->offset;
    while (remaining > 0 && file_index < ops.file_list.size()) {
      const core::FileDetails& file = ops.file_list[file_index];
      const std::uint64_t n = std::min(remaining, file.length - offset);
      VEZADIVO_EVENT(Span(), Level::Trace, kFileOpsTarget,
                     fmt::format("piece={}, file_idx={}, seeking to {}", piece.get(), file_index, offset));
      if (file.attributes.padding) {
        feed_zeros(digester, n);
      } else {
        std::uint64_t done = 0;
        while (done < n) {
          const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, block_size));
          const std::span block(block_buffer.data(), size);
          auto read = ops.storage.storage_read_at(file_index, offset + done, block);
          if (!read) {
            return fail(std::move(read.error())
                            .context(fmt::format("failed reading chunk of size {}, read so far {}", size, done))
                            .context(fmt::format("error reading {} bytes, file_id: {} (\"{}\")", n, file_index,
                                                 quoted_path(file.relative_filename))));
          }
          // A file shorter than the torrent says hashes as zeros past its end, never as old bytes.
          if (*read < size) std::memset(block.data() + *read, 0, size - *read);
          digester.update(block);
          done += size;
        }
      }
      remaining -= n;
      ++file_index;
      offset = 0;
    }
  }

  if (!has_expected_hash(ops.torrent_info.pieces, piece.get())) {
    VEZADIVO_EVENT(Span(), Level::Warn, kFileOpsTarget, "compare_hash() did not find the piece");
    return fail("compare_hash() did not find the piece");
  }
  if (digest_matches(std::move(digester).finish(), ops.torrent_info.pieces, piece.get())) {
    VEZADIVO_EVENT(Span(), Level::Trace, kFileOpsTarget, fmt::format("piece={} hash matches", piece.get()));
    return true;
  }
  VEZADIVO_EVENT(Span(), Level::Warn, kFileOpsTarget, fmt::format("the piece={} hash does not match", piece.get()));
  return false;
}

Result<BitVec> check_all_pieces(const FileOps& ops, std::atomic<std::uint64_t>& progress,
                                std::optional<boost::asio::thread_pool::executor_type> hash_pool,
                                std::optional<core::CancellationToken> stop) {
  if (ops.file_list.empty()) return fail("empty input file list");
  Scheduler scheduler(ops.torrent_info.pieces, ops.lengths.total_pieces(), ops.lengths.piece_length(), hash_pool);
  CheckReader reader(ops, progress, scheduler, std::move(stop));
  if (auto read = reader.run(); !read) return fail(std::move(read.error()));
  return scheduler.take_have();
}

}  // namespace vezadivo
