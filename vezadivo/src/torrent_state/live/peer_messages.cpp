// What a live torrent does with its peers' messages, and the chunk requester.
#include "vezadivo/torrent_state/live/live_torrent.hpp"

#include "vezadivo_core/sync/notify.hpp"

namespace vezadivo {

Result<void> LivePeerHandler::on_extended_handshake(const peer_protocol::extended::ExtendedHandshake&) { return {}; }

boost::asio::awaitable<Result<void>> LivePeerHandler::on_received_message(const peer_protocol::PeerMessage&) {
  co_return Result<void>{};
}

// Requesting pieces comes with the received-message handling; until then a requester keeps its peer
// connected and asks for nothing.
boost::asio::awaitable<Result<void>> chunk_requester(std::shared_ptr<LivePeerHandler> handler, core::Span) {
  const core::Notify never;
  co_await never.notified();
  (void)handler;
  co_return Result<void>{};
}

}  // namespace vezadivo
