// A connection's receive buffer, from which peer messages are decoded in place.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "vezadivo/stream_connect.hpp"
#include "vezadivo_core/clock.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_peer_protocol/peer_message.hpp"

namespace vezadivo {

// Holds two full Piece messages (16384 data bytes plus the 13-byte header, twice), so a busy peer's
// messages usually decode from one read. The storage only ever grows; the decoder's length limit
// bounds how far a peer can make it grow.
inline constexpr std::size_t kInitialReadBufferLength = 32794;

class MessageReadBuffer {
 public:
  MessageReadBuffer() : storage_(kInitialReadBufferLength, 0) {}

  [[nodiscard]] std::span<char> storage() { return storage_; }
  [[nodiscard]] std::size_t length() const { return storage_.size(); }
  // Received bytes, counted from the start of the storage.
  [[nodiscard]] std::size_t filled() const { return filled_; }
  // The first byte not yet handed out as part of a message.
  [[nodiscard]] std::size_t start() const { return start_; }
  // Received and not yet decoded.
  [[nodiscard]] std::string_view pending() const { return {storage_.data() + start_, filled_ - start_}; }

  // For the handshake read: sets the window after reading into storage() directly.
  // Keeps start <= filled <= length(); a request breaking that is refused as a bug.
  [[nodiscard]] Result<void> set_window(std::size_t start, std::size_t filled);

  // Moves the undecoded bytes to the front and grows the storage so `more` further bytes fit behind them.
  void make_room(std::size_t more);
  // The free space behind the filled bytes, and its filling by a read.
  [[nodiscard]] std::span<char> free_space() { return std::span<char>(storage_).subspan(filled_); }
  void advance_filled(std::size_t n) { filled_ += n; }
  void advance_start(std::size_t n) { start_ += n; }

 private:
  std::vector<char> storage_;
  std::size_t filled_ = 0;
  std::size_t start_ = 0;
};

// The next message, reading from `reader` as needed with each read bounded by `read_timeout`. Its byte
// strings view the buffer and stay valid until the next call on it.
[[nodiscard]] boost::asio::awaitable<Result<peer_protocol::PeerMessage>> read_next_message(
    MessageReadBuffer& buffer, PeerReader& reader, core::Duration read_timeout);

// Every complete message the buffer holds, reading only when it holds none; `out` is replaced and
// gets at least one. A read while no byte of the next message has come is bounded by `idle`, every
// other read by `within` (a peer may idle, but not stall in the middle of a message). A message
// that fails to decode behind good ones is reported by the next call. `read_room` is the free space
// to offer a read: 0 at first, it doubles (up to kMaxReadRoom) whenever a read fills all of it, so a
// busy peer's blocks come many per read. The messages view the buffer until the next call.
inline constexpr std::size_t kMaxReadRoom = 256 * 1024;
[[nodiscard]] boost::asio::awaitable<Result<void>> read_messages(MessageReadBuffer& buffer, PeerReader& reader,
                                                                 IoDeadline& idle, IoDeadline& within,
                                                                 std::vector<peer_protocol::PeerMessage>& out,
                                                                 std::size_t& read_room);

}  // namespace vezadivo
