// Decoding peer messages out of the receive buffer, reading only when a message is incomplete.
#include "vezadivo/read_buf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vezadivo {

Result<void> MessageReadBuffer::set_window(std::size_t start, std::size_t filled) {
  if (start > filled || filled > storage_.size()) return fail(Error::bug("read buffer window out of range"));
  start_ = start;
  filled_ = filled;
  return {};
}

void MessageReadBuffer::make_room(std::size_t more) {
  if (start_ > 0) {
    std::memmove(storage_.data(), storage_.data() + start_, filled_ - start_);
    filled_ -= start_;
    start_ = 0;
  }
  if (storage_.size() < filled_ + more) {
    // At least doubling keeps a run of growing messages from copying the storage each time.
    const std::size_t grown = std::max(storage_.capacity() * 2, storage_.size() + more);
    storage_.reserve(grown);
    storage_.resize(storage_.capacity(), 0);
  }
}

namespace {

// Makes room for at least `room` more bytes and reads once. Gives the room offered when the read
// took all of it (more is likely waiting), else 0.
boost::asio::awaitable<Result<std::size_t>> read_more(MessageReadBuffer& buffer, PeerReader& reader, IoDeadline& deadline,
                                               std::size_t room) {
  buffer.make_room(room);
  const std::size_t offered = buffer.free_space().size();
  auto read = co_await deadline.read_some(reader, buffer.free_space());
  if (!read) co_return fail(std::move(read.error()).context("error reading from peer"));
  if (*read == 0) co_return fail(fmt::format("disconnected while reading, read so far: {}", buffer.filled()));
  buffer.advance_filled(*read);
  co_return *read == offered ? offered : 0;
}

}  // namespace

boost::asio::awaitable<Result<peer_protocol::PeerMessage>> read_next_message(MessageReadBuffer& buffer,
                                                                             PeerReader& reader,
                                                                             core::Duration read_timeout) {
  IoDeadline deadline(read_timeout);
  for (;;) {
    auto decoded = peer_protocol::peer_message_deserialize(buffer.pending());
    if (decoded) {
      buffer.advance_start(decoded->second);
      co_return std::move(decoded->first);
    }
    const auto* short_by = std::get_if<peer_protocol::PeerMessageDecodeError::NotEnoughData>(&decoded.error().value);
    if (short_by == nullptr) co_return fail(decoded.error().to_error());
    auto read = co_await read_more(buffer, reader, deadline, short_by->needed);
    if (!read) co_return fail(std::move(read.error()));
  }
}

boost::asio::awaitable<Result<void>> read_messages(MessageReadBuffer& buffer, PeerReader& reader,
                                                  IoDeadline& idle, IoDeadline& within,
                                                  std::vector<peer_protocol::PeerMessage>& out,
                                                  std::size_t& read_room) {
  out.clear();
  for (;;) {
    std::size_t needed = 0;
    for (;;) {
      auto decoded = peer_protocol::peer_message_deserialize(buffer.pending());
      if (decoded) {
        buffer.advance_start(decoded->second);
        out.push_back(std::move(decoded->first));
        continue;
      }
      const auto* short_by = std::get_if<peer_protocol::PeerMessageDecodeError::NotEnoughData>(&decoded.error().value);
      // The good ones first; the bad bytes stay where they are for the next call.
      if (!out.empty()) co_return Result<void>{};
      if (short_by == nullptr) co_return fail(decoded.error().to_error());
      needed = short_by->needed;
      break;
    }
    // Only now, with no message out: moving the bytes would invalidate their views.
    IoDeadline& deadline = buffer.pending().empty() ? idle : within;
    auto filled_offer = co_await read_more(buffer, reader, deadline, std::max(needed, read_room));
    if (!filled_offer) co_return fail(std::move(filled_offer.error()));
    // A read that took all it was offered had more waiting behind it.
    if (*filled_offer != 0 && read_room < kMaxReadRoom) {
      read_room = std::min(kMaxReadRoom, std::max(*filled_offer, kInitialReadBufferLength) * 2);
    }
  }
}

}  // namespace vezadivo
