// The chunk requester: interest, choke waits, picking (reserve, steal, streams) and requesting.
#include "vezadivo/torrent_state/live/live_torrent.hpp"

#include "vezadivo_core/sync/notify.hpp"

namespace vezadivo {

boost::asio::awaitable<Result<void>> chunk_requester(std::shared_ptr<LivePeerHandler> handler, core::Span) {
  const core::Notify never;
  co_await never.notified();
  (void)handler;
  co_return Result<void>{};
}

Result<Reservation> reserve_next_needed_piece(LivePeerHandler&) { return Reservation{}; }
std::optional<std::uint32_t> try_steal_piece(LivePeerHandler&, double) { return std::nullopt; }
std::deque<core::PieceRange> stream_piece_candidates(const StreamRegistry&, const core::TorrentLengths&) { return {}; }
void wake_streams_for_piece(const StreamRegistry&, std::uint32_t, const core::TorrentLengths&) {}
void on_choke(LivePeerHandler&) {}
void on_unchoke(LivePeerHandler&) {}

}  // namespace vezadivo
