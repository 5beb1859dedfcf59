// One peer connection, outgoing or accepted: handshakes, the extended handshake, then a reader and
// a writer half until one of them ends. The owner drives it through a PeerEventHandler and commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vezadivo/file_ops.hpp"
#include "vezadivo/read_buf.hpp"
#include "vezadivo/stream_connect.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/broadcast.hpp"
#include "vezadivo_core/sync/channel.hpp"
#include "vezadivo_peer_protocol/extended/extended_handshake.hpp"
#include "vezadivo_peer_protocol/peer_message.hpp"

namespace vezadivo {

inline constexpr std::string_view kPeerConnectionTarget = "vezadivo::peer_connection";

inline constexpr core::Duration kDefaultConnectTimeout = std::chrono::seconds(10);
inline constexpr core::Duration kDefaultReadWriteTimeout = std::chrono::seconds(10);
inline constexpr core::Duration kDefaultKeepAliveInterval = std::chrono::seconds(120);
// Longer than the keep-alive interval, ours and the usual one, so a healthy idle peer is never cut.
inline constexpr core::Duration kDefaultIdleTimeout = std::chrono::seconds(180);

// One full Piece message: 16384 data bytes behind the 13-byte header.
inline constexpr std::size_t kWriteBufferCapacity = 16397;

// A connection's time limits; an absent one takes its default when the connection starts.
struct PeerTimeouts {
  std::optional<core::Duration> connect = std::nullopt;     // opening the stream, proxy negotiation included
  std::optional<core::Duration> read_write = std::nullopt;  // every write, and every read but the one below
  std::optional<core::Duration> keep_alive = std::nullopt;  // writer idleness before a KeepAlive goes out
  std::optional<core::Duration> idle = std::nullopt;        // the wait for the peer's next message to begin

  [[nodiscard]] core::Duration connect_or_default() const { return connect.value_or(kDefaultConnectTimeout); }
  [[nodiscard]] core::Duration read_write_or_default() const {
    return read_write.value_or(kDefaultReadWriteTimeout);
  }
  [[nodiscard]] core::Duration keep_alive_or_default() const {
    return keep_alive.value_or(kDefaultKeepAliveInterval);
  }
  [[nodiscard]] core::Duration idle_or_default() const { return idle.value_or(kDefaultIdleTimeout); }
};

// What an owner asks a connection's writer to do.
struct PeerWriterCommand {
  // A message to send; its byte payloads must be owned (it may wait in the queue).
  struct Message {
    peer_protocol::PeerMessage message;
  };
  // A chunk to upload as a Piece message, read through read_chunk_for_upload.
  struct ReadChunkRequest {
    core::ChunkInfo chunk;
  };
  // Ends the connection with exactly this result (success included).
  struct Disconnect {
    Result<void> result;
  };

  std::variant<Message, ReadChunkRequest, Disconnect> value;
};

// "Message(Have(7))", "ReadChunkRequest(ChunkInfo { ... })", "Disconnect(Ok(()))",
// "Disconnect(Err(<error chain>))".
[[nodiscard]] std::string to_debug_string(const PeerWriterCommand& command);

// The callbacks a connection makes into its owner, in first-call order. A connection never calls
// them in parallel, but calls from its two halves interleave. read_chunk_for_upload may run on a
// blocking-pool thread.
class PeerEventHandler {
 public:
  virtual ~PeerEventHandler() = default;

  // Outgoing only: the stream is up, after `connect_time`.
  virtual void on_connect(core::Duration connect_time) = 0;
  // The peer's handshake passed the connection's own checks. An error ends the connection.
  virtual Result<void> on_peer_handshake(const peer_protocol::Handshake& handshake) = 0;
  // Our extended handshake, for the owner to add to before it is sent.
  virtual void fill_extended_handshake(peer_protocol::extended::ExtendedHandshake& handshake) = 0;
  virtual bool has_bitfield_to_send() = 0;
  // Serialises the Bitfield message into `out` (replacing its content); answers its length.
  virtual Result<std::size_t> build_bitfield_message(std::string& out) = 0;
  // Whether to pass the Have broadcast's `piece` on to this peer.
  virtual bool should_announce_have(std::uint32_t piece) = 0;
  // Fills `out` (exactly the chunk's size) with the chunk's bytes.
  virtual Result<void> read_chunk_for_upload(const core::ChunkInfo& chunk, std::span<std::uint8_t> out) = 0;
  virtual void on_bytes_uploaded(std::uint32_t bytes) = 0;
  // Every extended handshake the peer sends, after it replaced the stored one.
  virtual Result<void> on_extended_handshake(const peer_protocol::extended::ExtendedHandshake& handshake) = 0;
  // Every other message; it views the read buffer, which is not reused until this has finished.
  virtual boost::asio::awaitable<Result<void>> on_received_message(const peer_protocol::PeerMessage& message) = 0;
  // A run of such messages that arrived together, in order, viewing the read buffer likewise. The
  // default hands them to on_received_message one by one and stops at the first error; an owner
  // may take a run at once (say, the blocks of one read in one blocking section).
  virtual boost::asio::awaitable<Result<void>> on_received_messages(
      std::span<const peer_protocol::PeerMessage> messages);
};

// The session's way of opening peer streams: directly, or through its SOCKS5 proxy. Shared by every
// outgoing connection of the session.
class StreamConnector {
 public:
  StreamConnector() = default;
  explicit StreamConnector(std::optional<SocksProxyConfig> proxy) : proxy_(std::move(proxy)) {}

  [[nodiscard]] const std::optional<SocksProxyConfig>& proxy() const { return proxy_; }
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<PeerReader, PeerWriter>>> connect(
      boost::asio::ip::tcp::endpoint peer) const {
    return connect_to_peer(peer, proxy_);
  }

 private:
  std::optional<SocksProxyConfig> proxy_;
};

// What an owner gives every outgoing connection it starts.
struct PeerConnectionSettings {
  std::shared_ptr<const StreamConnector> connector;  // null: direct
  BlockingSectionPolicy blocking;
};

// One connection's fixed inputs.
struct WireConnection {
  PeerTimeouts timeouts;
  boost::asio::ip::tcp::endpoint addr;
  std::shared_ptr<PeerEventHandler> handler;
  PeerConnectionSettings settings;
  core::HashId20 info_hash;
  core::HashId20 peer_id;  // ours
  core::Span span;         // parent of the connection's events
};

using PeerCommandReceiver = core::Receiver<PeerWriterCommand>;
using HaveReceiver = core::BroadcastReceiver<std::uint32_t>;

// Connects, exchanges handshakes (and extended handshakes), then runs the connection loop. Ends
// with the first error, or with the result of a Disconnect command. Run it on a strand.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_outgoing_connection(WireConnection connection,
                                                                           PeerCommandReceiver commands,
                                                                           HaveReceiver haves);

// A connection the listener accepted: the peer's handshake was already read into `read_buffer`
// (positioned behind it) by read_handshake.
[[nodiscard]] boost::asio::awaitable<Result<void>> run_incoming_connection(
    WireConnection connection, std::shared_ptr<boost::asio::ip::tcp::socket> stream,
    peer_protocol::Handshake peer_handshake, MessageReadBuffer read_buffer, PeerCommandReceiver commands,
    HaveReceiver haves);

// A handshake that did not decode, as every reader of one reports it: the decoder's error, then the
// first bytes received (at most 19) as numbers.
[[nodiscard]] Error handshake_decode_error(const peer_protocol::PeerMessageDecodeError& error,
                                           std::string_view received);

// Reads the peer's 68-byte handshake, across as many reads as the peer splits it into, all within
// one `timeout`; bytes after it stay in the buffer for the message loop. The handshake's `pstr`
// views the buffer.
[[nodiscard]] boost::asio::awaitable<Result<peer_protocol::Handshake>> read_handshake(MessageReadBuffer& buffer,
                                                                                      PeerReader& reader,
                                                                                      core::Duration timeout);

}  // namespace vezadivo
