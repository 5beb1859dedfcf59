// Received blocks: arrival checks, the write, the hash check and what a verified piece changes.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vezadivo/stream_connect.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

// The block's length stands in for its bytes.
std::string piece_debug_text(const peer_protocol::Piece& piece) {
  return fmt::format("Piece {{ index: {}, begin: {}, block: <{} bytes> }}", piece.index, piece.begin,
                     piece.block.size());
}


// A completed piece between the in-flight table and its verdict: neither needed nor had, so only
// its check can settle it. It waits in the hashing set, where a pause finds it, and however the
// check ends (a verdict, a read error, any early return) the piece ends had or needed again.
class PieceCheck {
 public:
  // With the state lock held for writing, the piece just taken out of the in-flight table.
  PieceCheck(LiveTorrent& live, LiveLockedState& locked, core::ValidPieceIndex piece, core::Instant started)
      : live_(live), piece_(piece), started_(started) {
    locked.pieces_hashing.insert(piece.get());
  }
  PieceCheck(const PieceCheck&) = delete;
  PieceCheck& operator=(const PieceCheck&) = delete;
  // Without a verdict: needed again, its chunks fetched anew.
  ~PieceCheck() {
    if (!settled_) (void)settle(false);
  }

  [[nodiscard]] core::ValidPieceIndex piece() const { return piece_; }
  [[nodiscard]] core::Instant started() const { return started_; }

  // Had when `verified`, else needed again with its chunks fetched anew; the waiting requesters are
  // woken then. A pause that came first has made it needed in the bookkeeping it took: "chunk
  // tracker empty, torrent was paused".
  Result<void> settle(bool verified) {
    settled_ = true;
    {
      std::unique_lock state(live_.locked_mutex);
      live_.locked.pieces_hashing.erase(piece_.get());
      if (!live_.locked.chunks) return fail(chunk_tracker_paused_error());
      if (verified) {
        live_.locked.chunks->mark_piece_verified(piece_);
        return {};
      }
      live_.locked.chunks->mark_piece_broken(piece_);
    }
    live_.new_pieces_signal.notify_waiters();
    return {};
  }

 private:
  LiveTorrent& live_;
  const core::ValidPieceIndex piece_;
  const core::Instant started_;
  bool settled_ = false;
};

// After the chunk's bytes are on disk and the piece's hash matched.
Result<void> on_piece_verified(LiveTorrent& live, const tcp::endpoint& addr, PeerActivityCounters& counters,
                               PieceCheck& check, const core::Span& span) {
  if (auto settled = check.settle(true); !settled) return settled;
  const core::ValidPieceIndex index = check.piece();
  const std::uint64_t length = live.lengths.piece_length_of(index);
  const std::uint64_t elapsed_ms = whole_millis(core::EngineClock::now() - check.started());
  constexpr auto relaxed = std::memory_order_relaxed;
  live.had_bytes.fetch_add(length, relaxed);
  live.verified_bytes.fetch_add(length, relaxed);
  live.verified_pieces.fetch_add(1, relaxed);
  live.piece_time_ms.fetch_add(elapsed_ms, relaxed);
  counters.verified_bytes.fetch_add(length, relaxed);
  counters.piece_time_ms.fetch_add(elapsed_ms, relaxed);
  counters.verified_pieces.fetch_add(1, relaxed);
  live.peer_table.reset_peer_backoff(addr);
  VEZADIVO_EVENT(span, Level::Debug, kLiveTarget,
                 fmt::format("piece={} successfully downloaded and verified", index.get()));

  if (auto completed = on_piece_completed(live, index, span); !completed) return completed;
  // Only now: the have bit is set, so a peer that asks back at once is served.
  (void)live.have_sender.send(index.get());
  return {};
}

Result<void> on_piece_broken(PieceCheck& check, const core::Span& span) {
  VEZADIVO_EVENT(span, Level::Warn, kLiveTarget,
                 fmt::format("checksum for piece={} did not validate. disconecting peer.", check.piece().get()));
  if (auto settled = check.settle(false); !settled) return settled;
  return fail("i am probably a bogus peer. dying.");
}

// The download is done: seeders have nothing left for us. Leechers stay, they may still want ours.
void release_seeders(LiveTorrent& live) {
  const std::size_t pieces = live.lengths.total_pieces();
  std::vector<tcp::endpoint> seeders;
  live.peer_table.for_each([&](const tcp::endpoint& addr, const PeerEntry& entry) {
    const LivePeerState* state = entry.status.live();
    if (state && bitfield_has_all(state->bitfield, pieces)) seeders.push_back(addr);
  });
  // Disconnects go out after the shard locks are released: sending may wake the writer.
  std::vector<PeerCommandSender> to_disconnect;
  for (const auto& addr : seeders) {
    live.peer_table.get_mut(addr, [&](PeerEntry& entry) {
      const LivePeerState* state = entry.status.live();
      if (!state || !bitfield_has_all(state->bitfield, pieces)) return;
      PeerCommandSender tx = state->tx;
      (void)live.peer_table.set_peer_state(entry, PeerStatus{PeerStatus::NotNeeded{}});
      to_disconnect.push_back(std::move(tx));
    });
  }
  for (const auto& tx : to_disconnect) {
    // A closed channel: the connection is ending anyway.
    (void)tx.send(PeerWriterCommand{PeerWriterCommand::Disconnect{Result<void>{}}});
  }
}

// The arrival checks and counts: the block's chunk, or none when it is dropped unwritten. Touches
// only what is locked or atomic, so it may run beside the requester, on a pool thread too. The
// request permit an outstanding block frees is counted in `permits`, for the caller to give back on
// the peer's own strand: given back from a pool thread, each one would wake a worker for the requester.
Result<std::optional<core::ChunkInfo>> accept_block(LivePeerHandler& handler, const peer_protocol::Piece& piece,
                                                    std::size_t& permits) {
  LiveTorrent& live = *handler.live;
  const auto index = live.lengths.validate_piece_index(piece.index);
  if (!index) return fail(fmt::format("peer sent an invalid piece {}", piece.index));
  const std::size_t block_length = piece.block.size();
  if (block_length > std::numeric_limits<std::uint32_t>::max()) return fail("bug");
  const auto chunk = live.lengths.chunk_info_for_block(*index, piece.begin, static_cast<std::uint32_t>(block_length));
  if (!chunk) return fail(fmt::format("peer sent us an invalid piece {}", piece_debug_text(piece)));

  handler.counters->received_bytes.fetch_add(block_length, std::memory_order_relaxed);
  handler.counters->received_chunks.fetch_add(1, std::memory_order_relaxed);

  auto taken = live.peer_table.take_inflight_request(handler.addr, *chunk, piece_debug_text(piece));
  if (!taken) return fail("peer not found");
  if (!*taken) return fail(std::move(taken->error()));
  if (**taken == InflightTake::Released) {
    // Asked before the peer choked us; the piece went back to the needed ones then.
    VEZADIVO_EVENT(live.span(), Level::Debug, kLiveTarget,
                   fmt::format("dropping {}: its request was released by a choke", chunk->debug_text()));
    return std::nullopt;
  }
  ++permits;
  live.received_bytes.fetch_add(block_length, std::memory_order_relaxed);
  live.session_counters->received_bytes.fetch_add(block_length, std::memory_order_relaxed);
  return *chunk;
}

// The arrival checks, then the write (and, for a piece's last block, the hash check). Runs where
// the blocking section puts it.
Result<void> take_block(LivePeerHandler& handler, const peer_protocol::Piece& piece, std::size_t& permits) {
  auto accepted = accept_block(handler, piece, permits);
  if (!accepted) return fail(std::move(accepted.error()));
  if (!*accepted) return {};
  const core::ChunkInfo& chunk = **accepted;
  Result<void> done = on_received_piece(*handler.live, handler.addr, *handler.counters, piece, chunk);
  return context(std::move(done), fmt::format("error processing received chunk {}", chunk.debug_text()));
}

// A block's write as the disk writer runs it, later: it owns everything it needs, the block's
// bytes too, since the arrival's view into the read buffer is reused once the arrival returns.
struct DeferredWrite {
  core::Span span;  // deferred_write
  std::shared_ptr<LiveTorrent> live;
  tcp::endpoint addr;
  std::shared_ptr<PeerActivityCounters> counters;
  peer_protocol::Piece piece;
  core::ChunkInfo chunk;
  PeerCommandSender tx;

  // Never fails itself: what goes wrong ends the peer's connection, as it would have at arrival.
  void operator()() {
    Result<void> done = on_received_piece(*live, addr, *counters, piece, chunk, span);
    // A closed channel: the connection is gone already.
    if (!done) (void)tx.send(PeerWriterCommand{PeerWriterCommand::Disconnect{std::move(done)}});
  }
};

// The arrival checks on the peer's own task, then the block waits in the session's queue for the
// disk writer. While the queue is full we wait, and so does the reader: that bounds what is queued.
// The block's request permit is back before that wait, as it is for a block written at once.
asio::awaitable<Result<void>> queue_block(LivePeerHandler& handler, const core::Sender<DiskJob>& queue,
                                          const peer_protocol::Piece& piece) {
  std::size_t permits = 0;
  auto accepted = accept_block(handler, piece, permits);
  if (permits > 0) handler.request_permits.add_permits(permits);
  if (!accepted) co_return fail(std::move(accepted.error()));
  if (!*accepted) co_return Result<void>{};
  LiveTorrent& live = *handler.live;
  DiskJob job = DeferredWrite{
      VEZADIVO_SPAN(Level::Error, kLiveTarget, "deferred_write", live.span()),
      handler.live,
      handler.addr,
      handler.counters,
      peer_protocol::Piece{piece.index, piece.begin, piece.block.to_owned()},
      **accepted,
      handler.tx,
  };
  auto queued = co_await queue.async_send(std::move(job));
  if (!queued) co_return fail("channel closed");
  co_return Result<void>{};
}

// Runs `take` (which counts the request permits its blocks free) in one blocking section, then
// gives those permits back here, on the peer's own strand.
template <class Take>
asio::awaitable<Result<void>> take_blocks(LivePeerHandler& handler, Take& take) {
  std::size_t permits = 0;
  auto job = [&take, &permits] { return take(permits); };
  Result<void> done = co_await run_in_blocking_section(handler.live->shared->connection.blocking, job);
  if (permits > 0) handler.request_permits.add_permits(permits);
  co_return done;
}

}  // namespace

asio::awaitable<Result<void>> on_piece_arrival(LivePeerHandler& handler, const peer_protocol::Piece& piece) {
  if (const auto& queue = handler.live->shared->disk_write_tx) co_return co_await queue_block(handler, *queue, piece);
  // The reader waits here: the block's bytes view its buffer until we return.
  auto take = [&handler, &piece](std::size_t& permits) { return take_block(handler, piece, permits); };
  co_return co_await take_blocks(handler, take);
}

asio::awaitable<Result<void>> on_pieces_arrival(LivePeerHandler& handler,
                                                std::span<const peer_protocol::PeerMessage> pieces) {
  if (const auto& queue = handler.live->shared->disk_write_tx) {
    for (const peer_protocol::PeerMessage& message : pieces) {
      const auto* piece = std::get_if<peer_protocol::Piece>(&message.value);
      if (piece == nullptr) co_return fail(Error::bug("not a piece message"));
      auto queued = co_await queue_block(handler, *queue, *piece);
      if (!queued) co_return queued;
    }
    co_return Result<void>{};
  }
  // One trip to the blocking pool for all of them: per block, the trip costs more than the write.
  auto take = [&handler, pieces](std::size_t& permits) -> Result<void> {
    for (const peer_protocol::PeerMessage& message : pieces) {
      const auto* piece = std::get_if<peer_protocol::Piece>(&message.value);
      if (piece == nullptr) return fail(Error::bug("not a piece message"));
      if (auto taken = take_block(handler, *piece, permits); !taken) return taken;
    }
    return {};
  };
  co_return co_await take_blocks(handler, take);
}

Result<void> on_received_piece(LiveTorrent& live, const tcp::endpoint& addr, PeerActivityCounters& counters,
                               const peer_protocol::Piece& piece, const core::ChunkInfo& chunk,
                               const core::Span& span) {
  const core::Span& at = span.enabled() ? span : live.span();
  const auto index = live.lengths.validate_piece_index(chunk.piece_index);
  if (!index) return fail(Error::bug(fmt::format("chunk of an invalid piece {}", chunk.piece_index)));

  // Declared before the locks: ending without a verdict takes the state lock itself.
  std::optional<PieceCheck> check;
  // The piece's lock, held until the chunk is marked, keeps a steal (which holds the state lock and
  // only tries the piece lock) from moving the piece while its block is written. It is always taken
  // before the state lock, so nobody ever waits for a piece lock while holding the state lock.
  std::shared_lock piece_lock(live.piece_locks[index->get()]);
  std::shared_lock read_state(live.locked_mutex);
  {
    // A write queued before a pause would go to files the pause has taken.
    if (!live.locked.chunks) return fail(chunk_tracker_paused_error());
    const auto it = live.locked.pieces_in_flight.find(index->get());
    if (it == live.locked.pieces_in_flight.end()) {
      VEZADIVO_EVENT(at, Level::Debug, kLiveTarget,
                     fmt::format("in-flight piece {} not found. it was probably completed by someone else",
                                 index->get()));
      return {};
    }
    if (it->second.peer != addr) {
      VEZADIVO_EVENT(at, Level::Debug, kLiveTarget,
                     fmt::format("in-flight piece {} was stolen by {}, ignoring", index->get(),
                                 endpoint_text(it->second.peer)));
      return {};
    }
  }
  read_state.unlock();

  const auto bytes = piece.block.view();
  auto written = write_chunk(live.file_ops(), addr,
                             std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), chunk);
  if (!written) {
    VEZADIVO_EVENT(at, Level::Error, kLiveTarget,
                   fmt::format("FATAL: error writing chunk to disk: {}", written.error().chain_text()));
    return fail(report_fatal_error(live, std::move(written.error())));
  }
  live.piece_digests.on_block_written(chunk,
                                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));

  {
    std::unique_lock state(live.locked_mutex);
    if (!live.locked.chunks) return fail(chunk_tracker_paused_error());
    const auto outcome = live.locked.chunks->mark_chunk_received(piece.index, piece.begin, piece.block.size());
    VEZADIVO_EVENT(at, Level::Trace, kLiveTarget, "", core::field("piece", piece_debug_text(piece)),
                   core::field("chunk_marking_result",
                               outcome ? std::string(chunk_mark_outcome_name(*outcome)) : std::string("None")));
    if (!outcome) {
      return fail(fmt::format("bogus data received: {}, cannot map this to a chunk, dropping peer",
                              piece_debug_text(piece)));
    }
    switch (*outcome) {
      case ChunkMarkOutcome::PreviouslyCompleted:
        VEZADIVO_EVENT(at, Level::Debug, kLiveTarget,
                       fmt::format("piece={} was done by someone else, ignoring", index->get()));
        return {};
      case ChunkMarkOutcome::NotCompleted:
        return {};
      case ChunkMarkOutcome::Completed:
        break;
    }
    VEZADIVO_EVENT(at, Level::Trace, kLiveTarget,
                   fmt::format("piece={} done, will write and checksum", index->get()));
    // Out of the in-flight table before hashing: nobody may steal or re-request it meanwhile.
    if (auto node = live.locked.pieces_in_flight.extract(index->get())) {
      check.emplace(live, live.locked, *index, node.mapped().started);
    }
  }
  piece_lock.unlock();
  if (!check) return {};

  auto digest = live.piece_digests.take(index->get());
  auto matches = digest ? compare_hash_continuing(live.file_ops(), *index, std::move(digest->first), digest->second)
                        : compare_hash(live.file_ops(), *index);
  if (!matches) return fail(std::move(matches.error()).context(fmt::format("error checking piece={}", index->get())));
  if (*matches) return on_piece_verified(live, addr, counters, *check, at);
  return on_piece_broken(*check, at);
}

Result<void> on_piece_completed(LiveTorrent& live, core::ValidPieceIndex piece, const core::Span& span) {
  const core::Span& at = span.enabled() ? span : live.span();
  if (auto told = live.storage->on_piece_completed(piece.get()); !told) {
    VEZADIVO_EVENT(at, Level::Debug, kLiveTarget,
                   fmt::format("file storage errored in on_piece_completed(): {}", told.error().chain_text()),
                   core::field("id", piece.get()));
  }

  std::unique_lock state(live.locked_mutex);
  if (!live.locked.chunks) return fail(chunk_tracker_paused_error());
  ChunkProgress& chunks = *live.locked.chunks;

  // Files are contiguous: the piece's files follow one another in the list.
  const auto per_file = chunks.per_file_have_bytes_mut();
  const auto& files = live.metadata->file_list;
  bool matched = false;
  for (std::size_t i = 0; i < files.size() && i < per_file.size(); ++i) {
    const core::FileDetails& file = files[i];
    // An empty file owns no bytes of any piece; it must not end the walk between two that do.
    if (file.length == 0) continue;
    const bool contains = file.piece_range.first <= piece.get() && piece.get() < file.piece_range.end;
    if (!contains) {
      if (matched) break;
      continue;
    }
    matched = true;
    per_file[i] += live.lengths.piece_byte_range_overlap(piece.get(), file.offset, file.length).overlap_length;
  }

  wake_streams_for_piece(*live.streams, piece.get(), live.lengths);

  live.locked.bytes_since_flush += live.lengths.piece_length_of(piece);
  if (live.locked.bytes_since_flush >= kHaveFlushBytes) flush_have_bitfield(live, live.locked);

  if (chunks.needed_bytes() != 0) return {};

  if (chunks.selected_pieces().get(piece.get())) {
    flush_have_bitfield(live, live.locked);
    VEZADIVO_EVENT(at, Level::Info, kLiveTarget, "torrent finished downloading");
  }
  live.finished_signal.notify_waiters();
  // A stream still reading a file with holes keeps its sources.
  if (auto wants = stream_wants_missing_piece(live, live.locked); wants && *wants) return {};
  state.unlock();
  release_seeders(live);
  return {};
}

void PieceDigests::on_block_written(const core::ChunkInfo& chunk, std::span<const std::uint8_t> bytes) {
  if (!enabled_) return;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[chunk.piece_index];
    if (!slot) slot = std::make_shared<Entry>();
    entry = slot;
  }
  std::unique_lock lock(entry->mutex);
  if (entry->gone) return;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (chunk.offset < entry->hashed) {
    // Bytes the digest took were written again: it no longer tells what is on disk. A piece that
    // starts over from its first block gets a new one.
    retire(*entry);
    lock.unlock();
    std::lock_guard map_lock(mutex_);
    auto it = entries_.find(chunk.piece_index);
    if (it == entries_.end() || it->second != entry) return;
    if (chunk.offset != 0) {
      entries_.erase(it);
      return;
    }
    auto fresh = std::make_shared<Entry>();
    fresh->digester.update(bytes);
    fresh->hashed = size;
    it->second = std::move(fresh);
    return;
  }
  if (chunk.offset > entry->hashed) {
    // Ahead of a gap: kept (replacing an earlier copy of the same block) while the budget allows.
    auto same = std::find_if(entry->waiting.begin(), entry->waiting.end(),
                             [&](const Waiting& w) { return w.offset == chunk.offset; });
    if (same != entry->waiting.end()) {
      waiting_bytes_.fetch_sub(same->size, std::memory_order_relaxed);
      entry->waiting.erase(same);
    }
    if (waiting_bytes_.load(std::memory_order_relaxed) + size > kDigestWaitingBudget) return;
    auto copy = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(copy.get(), bytes.data(), size);
    entry->waiting.push_back(Waiting{chunk.offset, size, std::move(copy)});
    waiting_bytes_.fetch_add(size, std::memory_order_relaxed);
    return;
  }
  entry->digester.update(bytes);
  entry->hashed += size;
  for (;;) {
    auto next = std::find_if(entry->waiting.begin(), entry->waiting.end(),
                             [&](const Waiting& w) { return w.offset == entry->hashed; });
    if (next == entry->waiting.end()) break;
    entry->digester.update(std::span<const std::uint8_t>(next->bytes.get(), next->size));
    entry->hashed += next->size;
    waiting_bytes_.fetch_sub(next->size, std::memory_order_relaxed);
    entry->waiting.erase(next);
  }
}

std::optional<std::pair<sha1::Sha1Digester, std::uint32_t>> PieceDigests::take(std::uint32_t piece) {
  if (!enabled_) return std::nullopt;
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto node = entries_.extract(piece);
    if (!node) return std::nullopt;
    entry = std::move(node.mapped());
  }
  std::lock_guard lock(entry->mutex);
  if (entry->gone) return std::nullopt;
  retire(*entry);
  return std::pair<sha1::Sha1Digester, std::uint32_t>{std::move(entry->digester), entry->hashed};
}

void PieceDigests::retire(Entry& entry) {
  entry.gone = true;
  for (const Waiting& w : entry.waiting) waiting_bytes_.fetch_sub(w.size, std::memory_order_relaxed);
  entry.waiting.clear();
}

Error report_fatal_error(LiveTorrent& live, Error error) {
  std::unique_lock state(live.locked_mutex);
  std::optional<core::OneshotSender<Error>> tx = std::exchange(live.locked.fatal_errors_tx, std::nullopt);
  if (!tx) return Error("fatal_errors_tx already taken");
  Error answer("fatal error: " + error.report_text());
  if (!std::move(*tx).send(std::move(error))) {
    VEZADIVO_EVENT(live.span(), Level::Warn, kLiveTarget, "there's nowhere to send fatal error, receiver is dead");
  }
  return answer;
}

}  // namespace vezadivo
