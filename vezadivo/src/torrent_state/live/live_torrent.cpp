// The live torrent: construction, pause, statistics, the have-bitfield flush and its own tasks.
#include "vezadivo/torrent_state/live/live_torrent.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "vezadivo_core/spawn_utils.hpp"
#include "vezadivo_core/stoppable.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

// Returns indices rather than moving the files, because other code addresses a file by its
// position in the list. Names b, a, c give {1, 0, 2}; the stable sort leaves files with equal
// names in list order.
std::vector<std::size_t> sorted_file_order(const std::vector<core::FileDetails>& files) {
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (order.size() < 2) return order;
  // path::compare goes component by component.
  std::stable_sort(order.begin(), order.end(), [&files](std::size_t a, std::size_t b) {
    return files[a].relative_filename.compare(files[b].relative_filename) < 0;
  });
  return order;
}

core::Span live_task_span(const LiveTorrent& live, std::string_view name) {
  return VEZADIVO_SPAN(Level::Error, kLiveTarget, name, live.span());
}

// Samples the transfer counters once a second. The task ends without error once the torrent is
// destroyed, and with the paused error once a pause has taken the chunk bookkeeping.
asio::awaitable<Result<void>> speed_estimator_updater(std::weak_ptr<LiveTorrent> weak) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      // The strong reference lives only in this block. If it reached past the block into the
      // one-second wait, the sleeping task would keep an otherwise released torrent alive.
      auto live = weak.lock();
      if (!live) co_return Result<void>{};
      const core::Instant now = core::EngineClock::now();
      const std::uint64_t received = live->received_bytes.load(std::memory_order_relaxed);
      const std::uint64_t uploaded = live->uploaded_bytes.load(std::memory_order_relaxed);
      std::uint64_t needed = 0;
      {
        // The shared lock covers just the read of the chunk bookkeeping and is gone before the
        // estimators run, so it is never held across a suspension.
        std::shared_lock lock(live->locked_mutex);
        if (!live->locked.chunks) co_return fail(chunk_tracker_paused_error());
        needed = live->locked.chunks->needed_bytes();
      }
      // Both estimators receive running totals, not differences, and the same instant. Upload
      // passes nullopt because it has no remaining amount to reach.
      live->download_speed.record_transfer_sample(received, needed, now);
      live->upload_speed.record_transfer_sample(uploaded, std::nullopt, now);
    }
    core::Timer timer(executor, std::chrono::seconds(1));
    co_await timer.async_wait(core::use_stoppable);
  }
}

}  // namespace

Error chunk_tracker_paused_error() { return Error("chunk tracker empty, torrent was paused"); }

// Takes the paused torrent apart. Members are initialized in the order the class declares them,
// whatever the order here, so lengths must be declared before piece_locks, session_counters before
// peer_table, shared before rate_limits and metadata before piece_digests. Piece ids start at
// zero, hence the extra lock: a last id of 9 needs 10. piece_digests is true only when no file is
// padding.
LiveTorrent::LiveTorrent(PausedTorrent paused, core::OneshotSender<Error> fatal_errors_tx, core::CancellationToken token,
                         std::shared_ptr<SessionCounters> counters, core::UnboundedSender<tcp::endpoint> peer_queue,
                         core::UnboundedSender<UploadJob> upload_queue)
    : shared(std::move(paused.common)),
      metadata(std::move(paused.metadata)),
      storage(std::move(paused.storage)),
      streams(std::move(paused.streams)),
      session_counters(std::move(counters)),
      lengths(paused.chunks.lengths()),
      piece_locks(std::make_unique<std::shared_mutex[]>(std::size_t{lengths.last_piece_id()} + 1)),
      peer_table(session_counters),
      peer_queue_sender(std::move(peer_queue)),
      upload_queue_sender(std::move(upload_queue)),
      // The first receiver goes at once; every connection subscribes its own.
      have_sender(core::broadcast<std::uint32_t>(kHaveBroadcastCapacity).first),
      cancellation_token(std::move(token)),
      rate_limits(make_transfer_limits(shared->options.download_rate_limit, shared->options.upload_rate_limit)),
      piece_digests(std::none_of(metadata->file_list.begin(), metadata->file_list.end(),
                                  [](const core::FileDetails& file) { return file.attributes.padding; })) {
  // Has to be read before the move of paused.chunks at the end of this body. No lock is needed,
  // since no other thread can see the object yet.
  had_bytes.store(paused.chunks.have_bytes(), std::memory_order_relaxed);
  locked.fatal_errors_tx.emplace(std::move(fatal_errors_tx));
  locked.file_order = sorted_file_order(metadata->file_list);
  locked.chunks.emplace(std::move(paused.chunks));
}

FileOps LiveTorrent::file_ops() const {
  return FileOps{metadata->info.get(), *storage, metadata->file_list, lengths};
}

// Builds the live torrent and starts its three tasks. A vanished session is reported before any
// task exists, so that failure leaves nothing to stop.
Result<std::shared_ptr<LiveTorrent>> live_torrent_new(PausedTorrent paused, core::OneshotSender<Error> fatal_errors_tx,
                                                      core::CancellationToken token) {
  auto [peer_queue_tx, peer_queue_rx] = core::unbounded_channel<tcp::endpoint>();
  auto session = paused.common->session.lock();
  if (!session) return fail("session is dead, cannot start torrent");
  auto counters = session->counters();
  auto [upload_tx, upload_rx] = core::unbounded_channel<UploadJob>();
  auto live = std::make_shared<LiveTorrent>(std::move(paused), std::move(fatal_errors_tx), std::move(token),
                                            std::move(counters), std::move(peer_queue_tx), std::move(upload_tx));

  // Tasks start only after make_shared, since they need a shared or weak pointer to the finished
  // object. The scheduler below holds a strong pointer while the torrent owns the sender of its
  // queue, so dropping outside references does not close that queue; cancelling the token is what
  // pause uses to end it.
  spawn_live_task(*live, live_task_span(*live, "speed_estimator_updater"),
                  speed_estimator_updater(std::weak_ptr<LiveTorrent>(live)));
  spawn_live_task(*live, live_task_span(*live, "peer_adder"), peer_adder(live, std::move(peer_queue_rx)));
  spawn_live_task(*live, live_task_span(*live, "upload_scheduler"), upload_scheduler(live, std::move(upload_rx)));
  return live;
}

Result<PausedTorrent> pause_live_torrent(LiveTorrent& live) {
  // Cancelling comes before the lock so that tasks are told to stop as early as possible. One that
  // still gets the lock after this function finds the chunks gone and must handle that.
  live.cancellation_token.cancel();
  std::unique_lock lock(live.locked_mutex);
  live.locked.fatal_errors_tx.reset();
  if (!live.locked.chunks) return fail(Error::bug("pausing already paused torrent"));
  // Moving from an optional leaves it engaged, so the reset below is essential: an empty chunks is
  // how the other functions recognize a paused torrent.
  ChunkProgress chunks = std::move(*live.locked.chunks);
  live.locked.chunks.reset();
  // Pieces still being downloaded are marked broken in the bookkeeping handed over, so it does not
  // present them as good. An index that fails validation is skipped.
  for (const auto& [piece, inflight] : live.locked.pieces_in_flight) {
    if (auto index = live.lengths.validate_piece_index(piece)) chunks.mark_piece_broken(*index);
  }
  // Their checks end after this one: whatever they find, it no longer reaches this bookkeeping.
  for (const std::uint32_t piece : live.locked.pieces_hashing) {
    if (auto index = live.lengths.validate_piece_index(piece)) chunks.mark_piece_broken(*index);
  }
  auto storage = live.storage->storage_take();
  if (!storage) return fail(std::move(storage.error()));
  // The common state, metadata and streams are copied, not moved, because tasks that have not
  // stopped yet may still reach them through the live torrent.
  return PausedTorrent{std::move(chunks), std::move(*storage), live.shared, live.metadata, live.streams};
}

// One shared lock covers all three numbers, so they describe the same moment.
Result<LiveStats> live_stats_snapshot(const LiveTorrent& live) {
  std::shared_lock lock(live.locked_mutex);
  if (!live.locked.chunks) return fail(chunk_tracker_paused_error());
  const auto& chunks = *live.locked.chunks;
  return LiveStats{chunks.have_bytes(), chunks.needed_bytes(), chunks.selected_bytes()};
}

// Takes no lock: each value is sound by itself, but the set may mix slightly different moments.
// The values are positional and must follow the field order of the result type.
LiveCounterSnapshot live_counter_snapshot(const LiveTorrent& live) {
  const auto& peers = live.peer_table.counters();
  constexpr auto relaxed = std::memory_order_relaxed;
  return LiveCounterSnapshot{
      live.verified_bytes.load(relaxed), live.received_bytes.load(relaxed), live.uploaded_bytes.load(relaxed),
      live.verified_pieces.load(relaxed), live.piece_time_ms.load(relaxed),  peers.queued.load(relaxed),
      peers.connecting.load(relaxed),     peers.live.load(relaxed),          peers.seen.load(relaxed),
      peers.dead.load(relaxed),           peers.not_needed.load(relaxed),    peers.steals.load(relaxed),
  };
}

// Finished means that no selected bytes are needed and no open stream lacks a piece. A stream on
// an unselected, incomplete file therefore keeps the answer false.
bool is_finished(const LiveTorrent& live) {
  auto stats = live_stats_snapshot(live);
  if (!stats || stats->needed_bytes != 0) return false;
  // The snapshot above has already released its own lock. Calling it with this one held would lock
  // a shared_mutex twice on one thread, which is undefined.
  std::shared_lock lock(live.locked_mutex);
  auto wants = stream_wants_missing_piece(live, live.locked);
  // Paused meanwhile: with no chunk bookkeeping no stream can be missing a piece, so that error reads as finished.
  return !wants || !*wants;
}

// Takes no lock itself; the caller must hold locked_mutex for as long as the call runs.
Result<bool> stream_wants_missing_piece(const LiveTorrent& live, const LiveLockedState& locked) {
  if (!locked.chunks) return fail(chunk_tracker_paused_error());
  const BitSpan have = locked.chunks->have_pieces().bits();
  bool missing = false;
  live.streams->streams.for_each([&](const std::uint64_t&, const FileStream& stream) {
    // The visit cannot be cut short from here, so once a gap is found the remaining streams return
    // at once.
    if (missing || stream.file_index >= live.metadata->file_list.size()) return;
    const auto range = live.metadata->file_list[stream.file_index].piece_range;
    // The range is half-open and is checked before any bit is read. With 100 bits, a range of 90
    // to 101 is skipped rather than read past the end.
    if (have.size() < range.first || range.end < range.first || range.end > have.size()) return;
    if (!have.all_in_range(range.first, range.end)) missing = true;
  });
  return missing;
}

// The caller must hold locked_mutex exclusively, since the counter is written here.
void flush_have_bitfield(const LiveTorrent& live, LiveLockedState& locked) {
  if (locked.bytes_since_flush == 0) return;
  VEZADIVO_EVENT(live.span(), Level::Trace, kLiveTarget, "trying to flush bitfield");
  if (locked.chunks) {
    auto flushed = locked.chunks->flush_have_pieces();
    if (!flushed) {
      VEZADIVO_EVENT(live.span(), Level::Warn, kLiveTarget, "error flushing bitfield",
                     core::field("error", flushed.error().chain_text()));
      // Leaving early keeps bytes_since_flush nonzero, so the next call tries the write again.
      return;
    }
  }
  VEZADIVO_EVENT(live.span(), Level::Trace, kLiveTarget, "flushed bitfield");
  locked.bytes_since_flush = 0;
}

void spawn_live_task(const LiveTorrent& live, core::Span span, asio::awaitable<Result<void>> task) {
  (void)core::spawn_traced_task(live.shared->executor, std::move(span), live.cancellation_token, std::move(task));
}

PeerSnapshotMap snapshot_peers(const LiveTorrent& live, bool live_only) {
  return live.peer_table.snapshot_peers(live_only);
}

// Handles one job at a time in queue order, so a job waiting for its allowance also delays those
// behind it. A chunk of 16384 bytes is charged in full to the torrent limit and then to the
// session limit.
asio::awaitable<Result<void>> upload_scheduler(std::shared_ptr<LiveTorrent> live, core::Receiver<UploadJob> queue) {
  for (;;) {
    auto job = co_await queue.async_receive();
    // An empty result means the queue has ended, which is a normal finish rather than an error.
    if (!job) {
      queue.close();
      co_return Result<void>{};
    }
    const auto timers = live->shared->timer_executor;
    auto torrent_wait = co_await wait_upload_limit(*live->rate_limits, job->chunk.size, timers);
    if (!torrent_wait) co_return torrent_wait;
    // The strong pointer stays in scope during the wait, keeping the session's limits alive. With
    // the session gone, only the torrent's own limit applies.
    if (auto session = live->shared->session.lock()) {
      auto session_wait = co_await wait_upload_limit(session->rate_limits(), job->chunk.size, timers);
      if (!session_wait) co_return session_wait;
    }
    // The peer may be gone by now; its command then goes nowhere, as nobody waits for it.
    (void)job->writer.send(PeerWriterCommand{PeerWriterCommand::ReadChunkRequest{job->chunk}});
  }
}

}  // namespace vezadivo
