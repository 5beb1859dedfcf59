// The chunk requester: interest, choke waits, picking (reserve, steal, streams) and requesting.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "vezadivo/stream_connect.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/select.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;
using peer_protocol::PeerMessage;

// A wait that could last for ever looks at its condition again this often.
constexpr core::Duration kWaitSlice = std::chrono::seconds(5);
// Lets the Disconnect reach the writer before the requester's end races the connection.
constexpr core::Duration kDisconnectGrace = std::chrono::milliseconds(100);
// A piece is taken over when held longer than this many times our own average piece time: before
// reserving anything new, and (less patient) when there is nothing left to reserve.
constexpr double kStealBeforeReserve = 10.0;
constexpr double kStealWhenIdle = 3.0;

const core::Span& span_or_torrent(const core::Span& span, const LiveTorrent& live) {
  return span.enabled() ? span : live.span();
}

bool is_choked(const LivePeerHandler& handler) {
  std::shared_lock lock(handler.choked_mutex);
  return handler.choked;
}

// Live, and its piece map has arrived.
bool peer_map_known(const LivePeerHandler& handler) {
  return handler.live->peer_table
      .get(handler.addr,
           [](const PeerEntry& entry) {
             const LivePeerState* state = entry.status.live();
             return state != nullptr && state->bitfield.size() > 0;
           })
      .value_or(false);
}

bool peer_is_interested(const LivePeerHandler& handler) {
  return handler.live->peer_table
      .get(handler.addr,
           [](const PeerEntry& entry) {
             const LivePeerState* state = entry.status.live();
             return state != nullptr && state->peer_interested;
           })
      .value_or(false);
}

// How much longer a newly connected peer has to say it is interested.
core::Duration interest_grace_left(const LivePeerHandler& handler) {
  const core::Instant connected(core::Duration(handler.connected_at.load(std::memory_order_relaxed)));
  return kInterestGrace - (core::EngineClock::now() - connected);
}

// Nothing selected is missing and no stream waits for a piece. A paused torrent wants something:
// the next reservation then reports the pause.
bool torrent_wants_nothing(const LiveTorrent& live) {
  std::shared_lock lock(live.locked_mutex);
  if (!live.locked.chunks || live.locked.chunks->needed_bytes() != 0) return false;
  const auto wants = stream_wants_missing_piece(live, live.locked);
  return !(wants && *wants);
}

Result<void> queue_command(const LivePeerHandler& handler, PeerWriterCommand command, std::string_view what) {
  if (!handler.tx.send(std::move(command))) {
    return fail(Error("channel closed").context(fmt::format("error sending {}", what)));
  }
  return {};
}

Result<void> queue_message(const LivePeerHandler& handler, PeerMessage message, std::string_view what) {
  return queue_command(handler, PeerWriterCommand{PeerWriterCommand::Message{std::move(message)}}, what);
}

// True when the signal came first.
asio::awaitable<bool> signal_or_timeout(asio::awaitable<void> signal, core::Duration timeout) {
  auto timer = core::sleep_for(timeout);
  auto selected = co_await core::fair_select(std::move(signal), std::move(timer));
  co_return selected.get<0>().has_value();
}

// The torrent's download limit, then the session's (none once the session is gone).
asio::awaitable<Result<void>> wait_download_limits(const LiveTorrent& live, std::uint32_t bytes) {
  const auto& timers = live.shared->timer_executor;
  auto torrent = co_await wait_download_limit(*live.rate_limits, bytes, timers);
  if (!torrent) co_return torrent;
  std::optional<RateLimitSlot> session_limit;
  if (auto session = live.shared->session.lock()) session_limit.emplace(session->rate_limits().download.load());
  // The wait keeps the limiter it starts with, not the session.
  if (!session_limit) co_return Result<void>{};
  co_return co_await rate_limit_wait(*session_limit, bytes, timers);
}

// None once the semaphore is closed.
asio::awaitable<std::optional<core::Permit>> take_request_permit(const LivePeerHandler& handler) {
  for (;;) {
    auto permit = co_await handler.request_permits.async_acquire_for(kWaitSlice);
    if (permit) co_return std::move(*permit);
    if (permit.error() == core::AcquireError::Closed) co_return std::nullopt;
  }
}

// The peer's outstanding requests go to its released set and their pieces back to the needed ones
// (the reservation too, where this peer holds it); `current`, a piece being requested, goes back
// only when this peer still holds it. Waiting requesters are woken. False when the peer is not live.
bool give_back_requests(LivePeerHandler& handler, std::optional<std::uint32_t> current) {
  LiveTorrent& live = *handler.live;
  const bool was_live =
      live.peer_table
          .get_mut(handler.addr,
                   [&](PeerEntry& entry) {
                     LivePeerState* state = entry.status.live();
                     if (state == nullptr) return false;
                     std::vector<std::uint32_t> pieces;
                     for (const core::ChunkInfo& chunk : state->inflight_requests) pieces.push_back(chunk.piece_index);
                     std::sort(pieces.begin(), pieces.end());
                     pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
                     state->released_requests.insert(state->inflight_requests.begin(), state->inflight_requests.end());
                     state->inflight_requests.clear();

                     // Table entry first, then the state lock.
                     std::unique_lock lock(live.locked_mutex);
                     auto& in_flight = live.locked.pieces_in_flight;
                     const auto give_back = [&](std::uint32_t piece, bool only_if_ours) {
                       const auto it = in_flight.find(piece);
                       const bool ours = it != in_flight.end() && it->second.peer == handler.addr;
                       if (only_if_ours && !ours) return;
                       if (live.locked.chunks) {
                         if (auto index = live.lengths.validate_piece_index(piece)) {
                           live.locked.chunks->mark_piece_broken(*index);
                         }
                       }
                       if (ours) in_flight.erase(it);
                     };
                     // A piece another peer has taken over since is left to it.
                     for (const std::uint32_t piece : pieces) give_back(piece, true);
                     if (current && !std::binary_search(pieces.begin(), pieces.end(), *current)) {
                       give_back(*current, true);
                     }
                     return true;
                   })
          .value_or(false);
  if (was_live) live.new_pieces_signal.notify_waiters();
  return was_live;
}

enum class ChunkStep : std::uint8_t { Request, AlreadyRequested, Abandon, PeerGone };

// Records the chunk as asked of the peer, unless it already is or the peer chokes us.
ChunkStep claim_chunk(LivePeerHandler& handler, const core::ChunkInfo& chunk) {
  return handler.live->peer_table
      .get_mut(handler.addr,
               [&](PeerEntry& entry) {
                 LivePeerState* state = entry.status.live();
                 if (state == nullptr) return ChunkStep::PeerGone;
                 if (is_choked(handler)) return ChunkStep::Abandon;
                 if (!state->inflight_requests.insert(chunk).second) return ChunkStep::AlreadyRequested;
                 // Asked again: a block that answers it is no longer one to drop.
                 state->released_requests.erase(chunk);
                 return ChunkStep::Request;
               })
      .value_or(ChunkStep::PeerGone);
}

// After the waits: a choke meanwhile has given the chunk back, or is about to.
ChunkStep chunk_still_wanted(const LivePeerHandler& handler, const core::ChunkInfo& chunk) {
  return handler.live->peer_table
      .get(handler.addr,
           [&](const PeerEntry& entry) {
             const LivePeerState* state = entry.status.live();
             if (state == nullptr) return ChunkStep::PeerGone;
             if (is_choked(handler) || !state->inflight_requests.contains(chunk)) return ChunkStep::Abandon;
             return ChunkStep::Request;
           })
      .value_or(ChunkStep::PeerGone);
}

// Overdue pieces first, then a new reservation, then (when none) pieces overdue by a lower bar.
Result<Reservation> pick_piece(LivePeerHandler& handler, const core::Span& span) {
  if (auto stolen = try_steal_piece(handler, kStealBeforeReserve, span)) {
    return Reservation{ReserveOutcome::Reserved, *stolen};
  }
  auto reserved = reserve_next_needed_piece(handler, span);
  if (!reserved || reserved->outcome == ReserveOutcome::Reserved) return reserved;
  if (auto stolen = try_steal_piece(handler, kStealWhenIdle, span)) {
    return Reservation{ReserveOutcome::Reserved, *stolen};
  }
  return reserved;
}

// With the state lock held and the bookkeeping present: streams' pieces first, one per stream and
// turn, then the needed pieces file by file.
std::optional<std::uint32_t> next_candidate(const LiveTorrent& live, const BitVec& peer_pieces) {
  const LiveLockedState& locked = live.locked;
  const ChunkProgress& chunks = *locked.chunks;
  const std::uint32_t last = live.lengths.last_piece_id();
  const auto peer_has = [&](std::size_t piece) { return piece < peer_pieces.size() && peer_pieces.get(piece); };

  auto queue = stream_piece_candidates(*live.streams, live.lengths);
  while (!queue.empty()) {
    const core::PieceRange range = queue.front();
    queue.pop_front();
    if (range.empty() || range.first > last) continue;
    const std::uint32_t piece = range.first;
    queue.push_back(core::PieceRange{piece + 1, range.end});
    if (!chunks.have_pieces().get(piece) && !locked.pieces_in_flight.contains(piece) &&
        !locked.pieces_hashing.contains(piece) && peer_has(piece)) {
      return piece;
    }
  }

  const auto& files = live.metadata->file_list;
  const auto verified = chunks.per_file_have_bytes();
  const BitVec& needed = chunks.needed_pieces();
  for (const std::size_t file_index : locked.file_order) {
    if (file_index >= files.size()) continue;
    const core::FileDetails& file = files[file_index];
    if (file_index < verified.size() && verified[file_index] == file.length) continue;
    const std::size_t end = std::min<std::size_t>(file.piece_range.end, std::size_t{last} + 1);
    for (std::size_t piece = needed.next_set(file.piece_range.first); piece < end; piece = needed.next_set(piece + 1)) {
      if (peer_has(piece)) return static_cast<std::uint32_t>(piece);
    }
  }
  return std::nullopt;
}

std::string inflight_debug_text(const InflightPiece& inflight, core::Instant now) {
  return fmt::format("InflightPiece {{ peer: {}, started: {} ago }}", endpoint_text(inflight.peer),
                     duration_debug_text(std::max(now - inflight.started, core::Duration::zero())));
}

}  // namespace

asio::awaitable<Result<void>> chunk_requester(std::shared_ptr<LivePeerHandler> handler, core::Span span) {
  LiveTorrent& live = *handler->live;
  const core::TorrentLengths& lengths = live.lengths;
  bool interested = false;

  // The peer's piece map first; one wake-up is enough to go on.
  for (;;) {
    auto available = handler->availability_signal.notified();
    if (peer_map_known(*handler)) break;
    if (co_await signal_or_timeout(std::move(available), kWaitSlice)) break;
  }

  for (;;) {
    if (torrent_wants_nothing(live)) {
      if (interested) {
        if (auto sent = queue_message(*handler, PeerMessage{peer_protocol::NotInterested{}}, "NotInterested"); !sent) {
          co_return sent;
        }
        interested = false;
      }
      if (peer_is_interested(*handler)) {
        co_await core::sleep_for(kWaitSlice);
        continue;
      }
      // A new peer may not have told us yet that it wants something.
      if (const core::Duration left = interest_grace_left(*handler); left > core::Duration::zero()) {
        VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "neither of us is interested yet, giving the new peer time");
        co_await core::sleep_for(std::min(left, kWaitSlice));
        continue;
      }
      VEZADIVO_EVENT(span, Level::Debug, kLiveTarget,
                     "nothing left to do, neither of us is interested, disconnecting peer");
      if (auto sent = queue_command(*handler, PeerWriterCommand{PeerWriterCommand::Disconnect{Result<void>{}}},
                                    "Disconnect");
          !sent) {
        co_return sent;
      }
      co_await core::sleep_for(kDisconnectGrace);
      co_return Result<void>{};
    }
    if (!interested) {
      if (auto sent = queue_message(*handler, PeerMessage{peer_protocol::Interested{}}, "Interested"); !sent) {
        co_return sent;
      }
      interested = true;
    }

    for (;;) {
      auto unchoked = handler->unchoke_signal.notified();
      if (!is_choked(*handler)) break;
      if (co_await signal_or_timeout(std::move(unchoked), kWaitSlice)) break;
    }

    // Registered before the search, so pieces given back during it are not missed.
    auto new_pieces = live.new_pieces_signal.notified();
    auto picked = pick_piece(*handler, span);
    if (!picked) co_return fail(std::move(picked.error()));
    switch (picked->outcome) {
      case ReserveOutcome::PeerUnknown:
      case ReserveOutcome::PeerNotLive:
        // The peer left: nobody is left to ask.
        co_return Result<void>{};
      case ReserveOutcome::NothingToReserve: {
        VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "no pieces to request");
        if (co_await signal_or_timeout(std::move(new_pieces), kWaitSlice)) {
          VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "woken up, new pieces might be available");
        } else {
          VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "woken up by sleep timer");
        }
        continue;
      }
      case ReserveOutcome::Reserved:
        break;
    }

    const std::uint32_t piece = picked->piece;
    const auto index = lengths.validate_piece_index(piece);
    if (!index) co_return fail(Error::bug(fmt::format("picked an invalid piece {}", piece)));
    std::uint32_t left = lengths.piece_length_of(*index);
    std::uint32_t offset = 0;
    const std::uint32_t first_chunk = piece * lengths.chunks_per_piece();
    for (std::uint32_t chunk_index = 0; left > 0; ++chunk_index) {
      const std::uint32_t size = std::min(left, core::kChunkSize);
      const core::ChunkInfo chunk{piece, chunk_index, first_chunk + chunk_index, size, offset};
      offset += size;
      left -= size;

      const ChunkStep claimed = claim_chunk(*handler, chunk);
      if (claimed == ChunkStep::PeerGone) co_return Result<void>{};
      if (claimed == ChunkStep::AlreadyRequested) {
        VEZADIVO_EVENT(span, Level::Warn, kLiveTarget,
                       fmt::format("we already requested {} previously", chunk.debug_text()));
        continue;
      }
      if (claimed == ChunkStep::Abandon) {
        (void)give_back_requests(*handler, piece);
        break;
      }

      auto limited = co_await wait_download_limits(live, size);
      if (!limited) co_return limited;
      auto permit = co_await take_request_permit(*handler);
      if (!permit) co_return fail("request permits closed");

      // The permit goes back with `permit` unless the request is sent.
      const ChunkStep still = chunk_still_wanted(*handler, chunk);
      if (still == ChunkStep::PeerGone) co_return Result<void>{};
      if (still == ChunkStep::Abandon) {
        if (is_choked(*handler)) (void)give_back_requests(*handler, piece);
        break;
      }
      const peer_protocol::Request request{piece, chunk.offset, size};
      if (!handler->tx.send(PeerWriterCommand{PeerWriterCommand::Message{PeerMessage{request}}})) {
        co_return Result<void>{};
      }
      permit->forget();
    }
  }
}

Result<Reservation> reserve_next_needed_piece(LivePeerHandler& handler, const core::Span& requester_span) {
  LiveTorrent& live = *handler.live;
  const core::Span& span = span_or_torrent(requester_span, live);
  auto answer = live.peer_table.get_mut(handler.addr, [&](PeerEntry& entry) -> Result<Reservation> {
    const LivePeerState* state = entry.status.live();
    if (state == nullptr) return Reservation{ReserveOutcome::PeerNotLive};
    if (is_choked(handler)) {
      VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "we are choked, can't reserve next piece");
      return Reservation{ReserveOutcome::NothingToReserve};
    }
    // Table entry first, then the state lock.
    std::unique_lock lock(live.locked_mutex);
    if (!live.locked.chunks) return fail(chunk_tracker_paused_error());
    const auto piece = next_candidate(live, state->bitfield);
    if (!piece) return Reservation{ReserveOutcome::NothingToReserve};
    live.locked.pieces_in_flight.insert_or_assign(*piece, InflightPiece{handler.addr, core::EngineClock::now()});
    live.locked.chunks->reserve_needed_piece(*live.lengths.validate_piece_index(*piece));
    return Reservation{ReserveOutcome::Reserved, *piece};
  });
  if (!answer) return Reservation{ReserveOutcome::PeerUnknown};
  return std::move(*answer);
}

std::optional<std::uint32_t> try_steal_piece(LivePeerHandler& handler, double factor,
                                             const core::Span& requester_span) {
  LiveTorrent& live = *handler.live;
  const core::Span& span = span_or_torrent(requester_span, live);
  const std::uint32_t completed = handler.counters->verified_pieces.load(std::memory_order_relaxed);
  const std::uint64_t total_ms = handler.counters->piece_time_ms.load(std::memory_order_relaxed);
  // Without a piece of our own there is nothing to compare a holder's time with.
  if (completed == 0 || total_ms == 0) return std::nullopt;
  const core::Duration average = std::chrono::milliseconds(total_ms / completed);

  struct Stolen {
    tcp::endpoint victim;
    std::uint32_t piece;
  };
  // Table entry, then the state lock, then (only tried) the piece lock.
  const auto stolen = live.peer_table.get(handler.addr, [&](const PeerEntry& entry) -> std::optional<Stolen> {
    const LivePeerState* state = entry.status.live();
    if (state == nullptr) return std::nullopt;
    const BitVec& peer_pieces = state->bitfield;
    std::unique_lock lock(live.locked_mutex);
    auto& in_flight = live.locked.pieces_in_flight;
    const core::Instant now = core::EngineClock::now();
    auto oldest = in_flight.end();
    core::Duration oldest_elapsed{};
    for (auto it = in_flight.begin(); it != in_flight.end(); ++it) {
      const std::uint32_t piece = it->first;
      if (it->second.peer == handler.addr || piece > live.lengths.last_piece_id()) continue;
      if (piece >= peer_pieces.size() || !peer_pieces.get(piece)) continue;
      const core::Duration elapsed = std::max(now - it->second.started, core::Duration::zero());
      if (oldest == in_flight.end() || elapsed >= oldest_elapsed) {
        oldest = it;
        oldest_elapsed = elapsed;
      }
    }
    if (oldest == in_flight.end()) return std::nullopt;
    const double elapsed_s = std::chrono::duration<double>(oldest_elapsed).count();
    const double average_s = std::chrono::duration<double>(average).count();
    if (!(elapsed_s > factor * average_s)) return std::nullopt;

    const std::uint32_t piece = oldest->first;
    std::unique_lock piece_lock(live.piece_locks[piece], std::try_to_lock);
    if (!piece_lock.owns_lock()) {
      VEZADIVO_EVENT(span, Level::Debug, kLiveTarget, "attempted to steal but peer was writing",
                     core::field("idx", piece), core::field("piece_req", inflight_debug_text(oldest->second, now)));
      return std::nullopt;
    }
    const tcp::endpoint victim = oldest->second.peer;
    VEZADIVO_EVENT(span, Level::Debug, kLiveTarget,
                   fmt::format("will steal piece {} from {}: elapsed time {}, my avg piece time: {}", piece,
                               endpoint_text(victim), duration_debug_text(oldest_elapsed),
                               duration_debug_text(average)));
    oldest->second = InflightPiece{handler.addr, now};
    return Stolen{victim, piece};
  });
  if (!stolen || !*stolen) return std::nullopt;
  live.peer_table.record_steal((*stolen)->victim, handler.addr, (*stolen)->piece);
  return (*stolen)->piece;
}

std::deque<core::PieceRange> stream_piece_candidates(const StreamRegistry&, const core::TorrentLengths&) {
  // A stream here names only its file, not where its reader is, so it has no read-ahead window to
  // put first; the picker goes by file order.
  return {};
}

void wake_streams_for_piece(const StreamRegistry&, std::uint32_t, const core::TorrentLengths&) {
  // No stream here has a waiting reader to wake.
}

void on_choke(LivePeerHandler& handler) {
  {
    std::unique_lock lock(handler.choked_mutex);
    handler.choked = true;
  }
  // A choking peer drops what we asked; its pieces must not wait for it.
  (void)give_back_requests(handler, std::nullopt);
}

void on_unchoke(LivePeerHandler& handler) {
  LiveTorrent& live = *handler.live;
  VEZADIVO_EVENT(live.span(), Level::Trace, kLiveTarget, "we are unchoked");
  {
    std::unique_lock lock(handler.choked_mutex);
    handler.choked = false;
  }
  // Outstanding requests count against the budget, so repeated Unchokes never raise it past it.
  // The budget is set before the requester wakes, so a chunk it claims meanwhile is not counted twice.
  const std::size_t outstanding = live.peer_table
                                      .get(handler.addr,
                                           [](const PeerEntry& entry) -> std::size_t {
                                             const LivePeerState* state = entry.status.live();
                                             return state != nullptr ? state->inflight_requests.size() : 0;
                                           })
                                      .value_or(0);
  const std::size_t budget = outstanding + handler.request_permits.available_permits();
  if (budget < kRequestBudget) handler.request_permits.add_permits(kRequestBudget - budget);
  handler.unchoke_signal.notify_waiters();
}

}  // namespace vezadivo
