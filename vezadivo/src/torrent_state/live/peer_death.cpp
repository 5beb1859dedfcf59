// What becomes of a peer whose task ended: its requests go back to the torrent, then it is parked,
// forgotten, or reconnected after a growing back-off.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/stoppable.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;

// What is left to do once the peer's entry has been let go.
enum class AfterDeath { Nothing, NotFound, RemoveWrongState, Paused, BackoffExhausted, Reconnect };

}  // namespace

// The work has two halves: the callback decides and changes the entry while the table holds it,
// and the switch acts once it is let go. Removing the entry or starting a task belongs in the
// second half, outside the table call.
Result<void> handle_peer_death(std::shared_ptr<LivePeerHandler> handler, std::optional<Error> error) {
  LiveTorrent& live = *handler->live;
  PeerTable& table = live.peer_table;
  const tcp::endpoint addr = handler->addr;
  const core::Span& span = live.span();
  std::string wrong_state;
  core::Duration delay{};

  const AfterDeath next = table.entry(addr, [&](PeerTable::Map::Entry& slot) {
    PeerEntry* entry = slot.value();
    if (entry == nullptr) return AfterDeath::NotFound;
    // Queued is a placeholder while the old state is taken out and examined. The paths below
    // replace it or remove the entry, except the paused one, which leaves the peer Queued.
    PeerStatus previous = table.set_peer_state(*entry, PeerStatus{PeerStatus::Queued{}});
    switch (previous.kind()) {
      case PeerStatusKind::Live: {
        // Table entry first, then the state lock: the order every path keeps.
        std::unique_lock lock(live.locked_mutex);
        // A request breaks its whole piece, not just its chunk: three open chunks of piece 7 mark
        // piece 7 three times.
        for (const core::ChunkInfo& chunk : previous.live()->inflight_requests) {
          VEZADIVO_EVENT(span, Level::Trace, kLiveTarget,
                         fmt::format("peer dead, marking chunk request cancelled, index={}, chunk={}",
                                     chunk.piece_index, chunk.chunk_index));
          // Looked at inside the loop, so a peer with no open requests is handled in the usual way
          // even without a chunk tracker.
          if (!live.locked.chunks) return AfterDeath::Paused;
          // A piece completed by another peer meanwhile is left to its hash check's verdict.
          const bool hashing = live.locked.pieces_hashing.contains(chunk.piece_index);
          if (auto piece = live.lengths.validate_piece_index(chunk.piece_index); piece && !hashing) {
            live.locked.chunks->mark_piece_broken(*piece);
          }
          live.new_pieces_signal.notify_waiters();
        }
        break;
      }
      case PeerStatusKind::Connecting:
        break;
      case PeerStatusKind::NotNeeded:
        table.set_peer_state(*entry, PeerStatus{PeerStatus::NotNeeded{}});
        return AfterDeath::Nothing;
      case PeerStatusKind::Queued:
      case PeerStatusKind::Dead:
        wrong_state = previous.debug_text();
        return AfterDeath::RemoveWrongState;
    }

    if (!error) {
      VEZADIVO_EVENT(span, Level::Trace, kLiveTarget, "peer died without errors, not re-queueing");
      table.set_peer_state(*entry, PeerStatus{PeerStatus::NotNeeded{}});
      return AfterDeath::Nothing;
    }
    entry->counters->failed_connections.fetch_add(1, std::memory_order_relaxed);
    if (is_finished(live)) {
      VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "torrent finished, not re-queueing");
      table.set_peer_state(*entry, PeerStatus{PeerStatus::NotNeeded{}});
      return AfterDeath::Nothing;
    }
    table.set_peer_state(*entry, PeerStatus{PeerStatus::Dead{}});
    // The remote side picked this port for its own outgoing connection, so dialling it would
    // seldom reach a listener. The entry stays Dead rather than being removed.
    if (handler->incoming) {
      VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "incoming peer died, not re-queueing",
                     core::field("peer", endpoint_text(addr)));
      return AfterDeath::Nothing;
    }
    // The back-off lives in the entry, so it carries on across attempts and takes its next step
    // here. No delay left means the peer is removed.
    auto next_delay = core::backoff_next(entry->backoff);
    if (!next_delay) return AfterDeath::BackoffExhausted;
    delay = *next_delay;
    return AfterDeath::Reconnect;
  });

  switch (next) {
    case AfterDeath::Nothing:
      return {};
    case AfterDeath::NotFound:
      VEZADIVO_EVENT(span, Level::Warn, kLiveTarget, "bug: peer not found in table. Forgetting it forever");
      return {};
    case AfterDeath::RemoveWrongState:
      VEZADIVO_EVENT(span, Level::Warn, kLiveTarget,
                     fmt::format("bug: peer was in a wrong state {}, ignoring it forever", wrong_state));
      (void)table.remove_peer(addr);
      return {};
    case AfterDeath::Paused:
      // The one outcome that fails the task; the others return success, even where they log a bug.
      return fail(chunk_tracker_paused_error());
    case AfterDeath::BackoffExhausted:
      VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "dropping peer, backoff exhausted");
      (void)table.remove_peer(addr);
      return {};
    case AfterDeath::Reconnect: {
      auto wait_span = VEZADIVO_SPAN(Level::Error, kLiveTarget, "wait_for_peer", span,
                                     core::field("peer", endpoint_text(addr)),
                                     core::field("duration", duration_debug_text(delay)));
      // Waiting in a task of its own lets the peer's task end and give back its permit, so a peer
      // in back-off takes no live slot.
      spawn_live_task(live, wait_span, dead_to_queued(handler->live, addr, delay, wait_span));
      return {};
    }
  }
  return {};
}

asio::awaitable<Result<void>> dead_to_queued(std::shared_ptr<LiveTorrent> live, tcp::endpoint addr,
                                             core::Duration delay, core::Span span) {
  // The deadline is fixed before the event, so whoever sees the event knows the wait has begun.
  core::Timer timer(co_await asio::this_coro::executor, delay);
  VEZADIVO_EVENT(span, Level::Trace, kLiveTarget, "waiting to reconnect again");
  co_await timer.async_wait(core::use_stoppable);
  VEZADIVO_EVENT(span, Level::Trace, kLiveTarget, "finished waiting");
  // The entry can change during the wait: no result means it is gone, and a failed one means the
  // peer was not put back to Queued.
  auto requeued = live->peer_table.requeue_dead_peer(addr);
  if (!requeued) co_return fail(Error::bug("peer disappeared"));
  if (!*requeued) co_return std::move(*requeued);
  // Sent directly, since add_peer_if_new would turn away an address that is in the table. The peer
  // then passes the blocklist and permit checks of peer_adder again.
  if (!live->peer_queue_sender.send(addr)) co_return fail("channel closed");
  co_return Result<void>{};
}

}  // namespace vezadivo
