// The session's TCP listener: accepts peers, reads and checks their handshake, and hands each one
// to the live torrent it asked for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/log.hpp"

namespace vezadivo {

class TorrentSession;

// Connections waiting for their handshake at once. Past it a new connection is closed at once: a
// crowd of silent peers must not pile up sockets and 32 KiB buffers until their time-outs.
inline constexpr std::size_t kMaxIncomingChecks = 128;

// The pause after a failed accept. Such a failure (out of descriptors, buffers or memory) repeats at
// once while the connection waits in the queue, so without it the loop would spin and log each turn.
inline constexpr core::Duration kAcceptErrorPause = std::chrono::seconds(1);

// A connection whose handshake passed the checks, and the torrent it goes to.
struct IncomingPeer {
  std::shared_ptr<LiveTorrent> live;
  AcceptedPeerConnection connection;
};

// Accepts connections until cancelled, each checked by `incoming` beside the accepting, and hands
// those that pass to their torrent. Ends with "session is dead" when a connection comes after the
// session has gone. Checks still running when it ends are stopped before it returns. `span` is the
// task's own, the parent of each check's span.
[[nodiscard]] boost::asio::awaitable<Result<void>> tcp_listen(std::weak_ptr<TorrentSession> session,
                                                              boost::asio::ip::tcp::acceptor listener,
                                                              core::Span span);

// One connection check: the blocklist before anything is read, then one read of the peer's
// handshake under the session's peer read/write time-out, then our own id and the registry. Bytes
// that came behind the handshake stay in the connection's read buffer. Events go into `span`.
[[nodiscard]] boost::asio::awaitable<Result<IncomingPeer>> incoming(
    std::shared_ptr<TorrentSession> session, std::shared_ptr<boost::asio::ip::tcp::socket> stream,
    boost::asio::ip::tcp::endpoint addr, core::Span span);

}  // namespace vezadivo
