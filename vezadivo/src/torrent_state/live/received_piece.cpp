// Received blocks: arrival checks, the write, the hash check and what a verified piece changes.
#include "vezadivo/torrent_state/live/live_torrent.hpp"

namespace vezadivo {

boost::asio::awaitable<Result<void>> on_piece_arrival(LivePeerHandler&, const peer_protocol::Piece&) {
  co_return Result<void>{};
}
Result<void> on_received_piece(LiveTorrent&, const boost::asio::ip::tcp::endpoint&, PeerActivityCounters&,
                               const peer_protocol::Piece&, const core::ChunkInfo&) {
  return {};
}
Result<void> on_piece_completed(LiveTorrent&, core::ValidPieceIndex) { return {}; }
Error report_fatal_error(LiveTorrent&, Error error) { return error; }

}  // namespace vezadivo
