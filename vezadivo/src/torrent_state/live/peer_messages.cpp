// What a live torrent does with its peers' messages: the dispatcher and its handlers, the extended
// handshake, metadata answers and peer exchange.
#include "vezadivo/torrent_state/live/live_torrent.hpp"

namespace vezadivo {

Result<void> LivePeerHandler::on_extended_handshake(const peer_protocol::extended::ExtendedHandshake&) { return {}; }

boost::asio::awaitable<Result<void>> LivePeerHandler::on_received_message(const peer_protocol::PeerMessage&) {
  co_return Result<void>{};
}

Result<void> on_bitfield(LivePeerHandler&, std::span<const std::uint8_t>) { return {}; }
void on_have(LivePeerHandler&, std::uint32_t) {}
void on_interested(LivePeerHandler&) {}
Result<void> on_download_request(LivePeerHandler&, const peer_protocol::Request&) { return {}; }
Result<void> serve_metadata_request(LivePeerHandler&, std::uint32_t) { return {}; }
boost::asio::awaitable<Result<void>> sending_pex_to_peer(std::shared_ptr<LiveTorrent>, boost::asio::ip::tcp::endpoint,
                                                         PeerCommandSender) {
  co_return Result<void>{};
}

}  // namespace vezadivo
