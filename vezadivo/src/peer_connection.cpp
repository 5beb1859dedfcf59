// One peer connection: handshakes, our extended handshake, then the reader and writer halves.
#include "vezadivo/peer_connection.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "vezadivo/file_ops.hpp"
#include "vezadivo_core/overloaded.hpp"
#include "vezadivo_core/peer_id.hpp"
#include "vezadivo_core/stoppable.hpp"
#include "vezadivo_core/sync/notify.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_peer_protocol/extended/extension_message.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using core::Level;
using peer_protocol::Handshake;
using peer_protocol::PeerMessage;
using peer_protocol::extended::ExtendedHandshake;

using core::Overloaded;

std::string result_debug_text(const Result<void>& result) {
  if (result) return "Ok(())";
  return fmt::format("Err({})", result.error().chain_text());
}

std::string optional_client_debug_text(const core::HashId20& peer_id) {
  auto client = core::decode_peer_client(peer_id);
  if (!client) return "None";
  return fmt::format("Some({})", client->debug_text());
}

core::HashId20 id_of(const std::array<std::uint8_t, 20>& bytes) {
  core::HashId20 id;
  id.bytes = bytes;
  return id;
}

// A received handshake keeps views into the read buffer; the copy must outlive its reuse.
ExtendedHandshake owned_copy(const ExtendedHandshake& handshake) {
  ExtendedHandshake copy = handshake;
  copy.m.clear();
  for (const auto& [name, id] : handshake.m) copy.m.emplace(name.to_owned(), id);
  if (handshake.v) copy.v = handshake.v->to_owned();
  return copy;
}

Result<void> write_error(Result<void> written, std::string_view what) {
  if (written) return {};
  return fail(std::move(written.error()).context(std::string(what)));
}

// What both halves of a running connection share. Both run on the connection's strand; the lock
// keeps the stored handshake safe should a handler ever hand it to another thread.
struct ConnectionShared {
  ConnectionShared(WireConnection& connection, core::Duration read_write_limit)
      : conn(connection), read_write(read_write_limit), write_deadline(read_write_limit) {}

  WireConnection& conn;
  core::Duration read_write;
  IoDeadline write_deadline;  // every write, the handshakes' included
  mutable std::shared_mutex handshake_mutex;
  std::optional<ExtendedHandshake> stored_extended_handshake;

  [[nodiscard]] peer_protocol::extended::PeerExtensionIds peer_ids() const {
    std::shared_lock lock(handshake_mutex);
    if (!stored_extended_handshake) return {};
    return peer_protocol::extended::peer_extension_ids(*stored_extended_handshake);
  }
  void event(Level level, std::string_view message) const {
    core::log_event(conn.span, level, kPeerConnectionTarget, message);
  }
};

asio::awaitable<Result<void>> write_bytes(ConnectionShared& shared, PeerWriter& writer, std::string_view bytes) {
  co_return co_await shared.write_deadline.write_all(writer, std::span<const char>(bytes));
}

// One thing the writer was woken for.
struct HaveEvent {
  std::expected<std::uint32_t, core::BroadcastError> value;
};
struct CommandEvent {
  std::optional<PeerWriterCommand> command;  // nullopt: every sender is gone
};
struct KeepAliveDue {};
using WriterEvent = std::variant<HaveEvent, CommandEvent, KeepAliveDue>;

// Bytes of queued messages and chunks the writer gathers into one write; a little more when the last
// chunk goes past it. Large enough that the per-write and per-trip costs vanish beside the copying,
// small enough to keep per-connection memory modest.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;

// A chunk of the writer's batch and where its Piece message starts in the buffer.
struct BatchChunk {
  core::ChunkInfo chunk;
  std::size_t header_at;
};

// The first chunk of a batch whose read failed, and why.
struct BlockReadFailure {
  std::size_t index;
  Error error;
};

// The writer: the optional Bitfield and the Unchoke, then whatever its event queue brings. Two
// feeders move the owner's commands and the Have broadcast into the queue as they come and a
// keep-alive clock adds a KeepAlive after an idle interval; the writer itself only ever waits for
// the queue. A race of the three sources at every wait would cost a select (and the losers'
// cancellations) per burst of requests.
class WriterHalf {
 public:
  WriterHalf(ConnectionShared& shared, std::string& buffer, PeerWriter& writer, PeerCommandReceiver& commands,
             HaveReceiver& haves)
      : shared_(shared), buffer_(buffer), writer_(writer), commands_(commands), haves_(haves) {}

  asio::awaitable<Result<void>> run() {
    // Named first: g++ 12 destroys temporaries of a co_await expression twice on teardown.
    auto writing = write_loop();
    auto commands = feed_commands();
    auto haves = feed_haves();
    auto keep_alive = keep_alive_clock();
    auto selected =
        co_await core::fair_select(std::move(writing), std::move(commands), std::move(haves), std::move(keep_alive));
    if (selected.get<0>()) co_return std::move(*selected.get<0>());
    co_return fail(Error::bug("a writer feeder ended"));
  }

 private:
  asio::awaitable<Result<void>> write_loop() {
    auto& handler = *shared_.conn.handler;
    if (handler.has_bitfield_to_send()) {
      auto length = handler.build_bitfield_message(buffer_);
      if (!length) co_return fail(std::move(length.error()));
      const std::size_t n = std::min(*length, buffer_.size());
      auto written = co_await write_bytes(shared_, writer_, std::string_view(buffer_).substr(0, n));
      if (!written) co_return write_error(std::move(written), "error writing bitfield to peer");
      shared_.event(Level::Trace, "sent bitfield");
    }
    {
      auto length = peer_protocol::peer_message_serialize(PeerMessage{peer_protocol::Unchoke{}}, buffer_, {});
      if (!length) co_return fail(std::move(length.error()));
      auto written = co_await write_bytes(shared_, writer_, std::string_view(buffer_).substr(0, *length));
      if (!written) co_return write_error(std::move(written), "error writing unchoke");
      shared_.event(Level::Trace, "sent unchoke");
    }

    for (;;) {
      auto request = co_await next_request();
      if (!request) co_return fail(std::move(request.error()));
      if (auto* disconnect = std::get_if<PeerWriterCommand::Disconnect>(&request->value)) {
        VEZADIVO_EVENT(shared_.conn.span, Level::Trace, kPeerConnectionTarget,
                       "about to send: " + to_debug_string(*request));
        shared_.event(Level::Trace, "disconnect requested, closing writer");
        co_return std::move(disconnect->result);
      }
      buffer_.clear();
      batch_.clear();
      std::optional<Error> failed_after;  // a later message's failure, reported once the earlier ones are out
      if (auto added = add_to_batch(*request); !added) co_return fail(std::move(added.error()));
      // What is queued as well goes out in the same write, up to a bound: one write and one trip to
      // the blocking pool then serve a whole burst of requests, not one block each.
      while (buffer_.size() < kWriteBatchBytes) {
        auto more = take_queued_request();
        if (!more) break;
        if (!*more || std::holds_alternative<PeerWriterCommand::Disconnect>((*more)->value)) {
          deferred_ = std::move(*more);
          break;
        }
        if (auto added = add_to_batch(**more); !added) {
          failed_after = std::move(added.error());
          break;
        }
      }

      std::optional<BlockReadFailure> read_failed;
      if (!batch_.empty()) read_failed = co_await read_batch_chunks();
      // A failed read ends the connection, but what came before it in the queue still goes out.
      const std::size_t sent_chunks = read_failed ? read_failed->index : batch_.size();
      const std::size_t sent_bytes = read_failed ? batch_[read_failed->index].header_at : buffer_.size();
      if (sent_bytes > 0) {
        auto written = co_await write_bytes(shared_, writer_, std::string_view(buffer_).substr(0, sent_bytes));
        if (!written) co_return write_error(std::move(written), "error writing the message to peer");
      }
      for (std::size_t i = 0; i < sent_chunks; ++i) shared_.conn.handler->on_bytes_uploaded(batch_[i].chunk.size);
      if (read_failed) {
        const core::ChunkInfo& chunk = batch_[read_failed->index].chunk;
        co_return fail(std::move(read_failed->error).context("error reading chunk " + chunk.debug_text()));
      }
      if (failed_after) co_return fail(std::move(*failed_after));
    }
  }

  // A message is serialised behind what the buffer holds; a chunk gets its Piece header and the room
  // for its bytes, which read_batch_chunks fills.
  Result<void> add_to_batch(const PeerWriterCommand& command) {
    VEZADIVO_EVENT(shared_.conn.span, Level::Trace, kPeerConnectionTarget,
                   "about to send: " + to_debug_string(command));
    if (const auto* message = std::get_if<PeerWriterCommand::Message>(&command.value)) {
      return append_message(message->message);
    }
    const core::ChunkInfo chunk = std::get<PeerWriterCommand::ReadChunkRequest>(command.value).chunk;
    const std::size_t at = buffer_.size();
    const std::size_t end = at + peer_protocol::kPieceHeaderLength + chunk.size;
    // Not zero-filled: the read overwrites every byte. The size is ours, not the one handed in:
    // g++ 12's library hands in the grown capacity when it reallocates.
    buffer_.resize_and_overwrite(end, [end](char*, std::size_t) { return end; });
    peer_protocol::write_piece_header(chunk, std::span<char>(buffer_.data() + at, peer_protocol::kPieceHeaderLength));
    batch_.push_back(BatchChunk{chunk, at});
    return {};
  }

  // Reads every chunk of the batch behind its header in one blocking section, in order, stopping at
  // the first failure.
  asio::awaitable<std::optional<BlockReadFailure>> read_batch_chunks() {
    auto& handler = *shared_.conn.handler;
    char* const base = buffer_.data();
    const std::span<const BatchChunk> chunks(batch_);
    auto job = [&handler, base, chunks]() -> std::optional<BlockReadFailure> {
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const BatchChunk& entry = chunks[i];
        const std::span<std::uint8_t> out(
            reinterpret_cast<std::uint8_t*>(base + entry.header_at + peer_protocol::kPieceHeaderLength),
            entry.chunk.size);
        auto read = handler.read_chunk_for_upload(entry.chunk, out);
        if (!read) return BlockReadFailure{i, std::move(read.error())};
      }
      return std::nullopt;
    };
    co_return co_await run_in_blocking_section(shared_.conn.settings.blocking, job);
  }

  // The next thing to send: a Have the peer should hear of, an owner's command, or a KeepAlive
  // once the writer has idled for the keep-alive interval.
  asio::awaitable<Result<PeerWriterCommand>> next_request() {
    for (;;) {
      if (deferred_) co_return *std::exchange(deferred_, std::nullopt);
      while (pending_.empty()) {
        // Registered before the look at the queue, so a feeder's push in between is not missed.
        auto woken = queued_.notified();
        if (!pending_.empty()) break;
        waiting_since_ = core::EngineClock::now();
        waiting_ = true;
        co_await std::move(woken);
        waiting_ = false;
      }
      if (auto command = take_pending()) co_return std::move(*command);
    }
  }

  // As next_request, but only what is queued already; none when nothing is.
  std::optional<Result<PeerWriterCommand>> take_queued_request() {
    while (!pending_.empty()) {
      if (auto command = take_pending()) return command;
    }
    return std::nullopt;
  }

  // The front event as a command; none for a Have not to pass on or the broadcast's lag or end.
  std::optional<Result<PeerWriterCommand>> take_pending() {
    WriterEvent event = std::move(pending_.front());
    pending_.pop_front();
    if (auto* have = std::get_if<HaveEvent>(&event)) {
      if (have->value) {
        if (shared_.conn.handler->should_announce_have(*have->value)) {
          return PeerWriterCommand{PeerWriterCommand::Message{PeerMessage{peer_protocol::Have{*have->value}}}};
        }
      } else if (have->value.error().reason == core::BroadcastFailure::Closed) {
        shared_.event(Level::Debug, "broadcast channel closed, will not poll it anymore");
      }
      // Lagged: what was missed is not sent.
      return std::nullopt;
    }
    if (auto* command = std::get_if<CommandEvent>(&event)) {
      if (!command->command) return fail("closing writer, channel closed");
      return std::move(*command->command);
    }
    return PeerWriterCommand{PeerWriterCommand::Message{PeerMessage{peer_protocol::KeepAlive{}}}};
  }

  // Serialises behind what the buffer holds.
  Result<void> append_message(const PeerMessage& message) {
    auto length = peer_protocol::peer_message_serialize(message, scratch_, shared_.peer_ids());
    if (!length) return fail(std::move(length.error()));
    buffer_.append(scratch_, 0, *length);
    return {};
  }

  void push(WriterEvent event) {
    pending_.push_back(std::move(event));
    queued_.notify_waiters();
  }

  // Feeders never end by themselves: the writer's own end ends them.
  static asio::awaitable<void> park() {
    const core::Notify never;
    co_await never.notified();
  }

  asio::awaitable<void> feed_commands() {
    for (;;) {
      std::optional<PeerWriterCommand> command = co_await commands_.async_receive();
      const bool closed = !command;
      push(CommandEvent{std::move(command)});
      if (closed) co_await park();
    }
  }

  asio::awaitable<void> feed_haves() {
    for (;;) {
      auto have = co_await haves_.async_receive();
      const bool closed = !have && have.error().reason == core::BroadcastFailure::Closed;
      push(HaveEvent{std::move(have)});
      if (closed) co_await park();
    }
  }

  // Due once the writer has waited the keep-alive interval. The timer is not reset at every wait:
  // it wakes at the latest due time it knows of and looks again, so a busy writer costs one wake per
  // interval.
  asio::awaitable<void> keep_alive_clock() {
    const core::Duration interval = shared_.conn.timeouts.keep_alive_or_default();
    core::Timer timer(co_await asio::this_coro::executor);
    core::Instant due = core::EngineClock::now() + interval;
    for (;;) {
      timer.expires_at(due);
      // Cancelled when the writer ended: the wait throws, as a feeder has no result of its own to give.
      co_await timer.async_wait(core::use_stoppable);
      const core::Instant now = core::EngineClock::now();
      if (!waiting_) {
        due = now + interval;
        continue;
      }
      due = waiting_since_ + interval;
      if (now < due) continue;
      push(KeepAliveDue{});
      due = now + interval;
    }
  }

  ConnectionShared& shared_;
  std::string& buffer_;
  PeerWriter& writer_;
  PeerCommandReceiver& commands_;
  HaveReceiver& haves_;
  std::deque<WriterEvent> pending_;
  core::Notify queued_;  // a feeder pushed onto pending_
  bool waiting_ = false;
  core::Instant waiting_since_{};
  // Taken while filling a write but not a message: it goes first the next time round.
  std::optional<Result<PeerWriterCommand>> deferred_;
  std::string scratch_;
  std::vector<BatchChunk> batch_;  // the chunks in buffer_, in order
};

asio::awaitable<Result<void>> reader_half(ConnectionShared& shared, MessageReadBuffer& buffer, PeerReader& reader) {
  auto& handler = *shared.conn.handler;
  std::vector<PeerMessage> messages;
  std::size_t read_room = 0;
  // A peer may stay quiet between messages for longer than our keep-alive interval, but once a
  // message has begun the rest must come within the read/write limit.
  IoDeadline idle(shared.conn.timeouts.idle_or_default());
  IoDeadline within(shared.read_write);
  for (;;) {
    auto read = co_await read_messages(buffer, reader, idle, within, messages, read_room);
    if (!read) co_return fail(std::move(read.error()).context("error reading message"));
    // Runs of messages go to the owner together; an extended handshake is taken on its own, in its place.
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const PeerMessage& message = messages[i];
      VEZADIVO_EVENT(shared.conn.span, Level::Trace, kPeerConnectionTarget,
                     "received: " + peer_protocol::to_debug_string(message));
      const auto* extended = std::get_if<peer_protocol::Extended>(&message.value);
      const auto* handshake = extended ? std::get_if<ExtendedHandshake>(&extended->message.value) : nullptr;
      const bool run_ends = handshake != nullptr || i + 1 == messages.size();
      if (!run_ends) continue;
      const std::size_t run_end = handshake != nullptr ? i : i + 1;
      if (run_end > run_start) {
        const auto run = std::span<const PeerMessage>(messages).subspan(run_start, run_end - run_start);
        auto handled = co_await handler.on_received_messages(run);
        if (!handled) co_return fail(std::move(handled.error()).context("error in handler.on_received_message()"));
      }
      run_start = i + 1;
      if (handshake == nullptr) continue;
      ExtendedHandshake copy = owned_copy(*handshake);
      {
        std::unique_lock lock(shared.handshake_mutex);
        shared.stored_extended_handshake = copy;
      }
      auto accepted = handler.on_extended_handshake(copy);
      if (!accepted) co_return fail(std::move(accepted.error()));
    }
  }
}

// Both halves until one ends; the other is dropped where it stands.
asio::awaitable<Result<void>> run_connection_loop(ConnectionShared& shared, MessageReadBuffer& read_buffer,
                                                  std::string& write_buffer, PeerReader& reader, PeerWriter& writer,
                                                  PeerCommandReceiver& commands, HaveReceiver& haves) {
  WriterHalf writer_half(shared, write_buffer, writer, commands, haves);
  auto selected = co_await core::fair_select(reader_half(shared, read_buffer, reader), writer_half.run());
  Result<void> result = selected.winner == 0 ? std::move(*selected.get<0>()) : std::move(*selected.get<1>());
  VEZADIVO_EVENT(shared.conn.span, Level::Trace, kPeerConnectionTarget,
                 selected.winner == 0 ? "reader is done, exiting" : "writer is done, exiting",
                 core::Field{"result", result_debug_text(result)});
  co_return result;
}

// Our extended handshake, filled by the owner, logged and written.
asio::awaitable<Result<void>> send_extended_handshake(ConnectionShared& shared, std::string& buffer,
                                                      PeerWriter& writer) {
  ExtendedHandshake ours = peer_protocol::extended::our_extended_handshake(shared.conn.addr.address(), std::nullopt);
  shared.conn.handler->fill_extended_handshake(ours);
  const PeerMessage message{peer_protocol::Extended{peer_protocol::extended::ExtensionMessage{std::move(ours)}}};
  VEZADIVO_EVENT(shared.conn.span, Level::Trace, kPeerConnectionTarget,
                 "sending extended handshake: " + peer_protocol::to_debug_string(message));
  auto length = peer_protocol::peer_message_serialize(message, buffer, {});
  if (!length) co_return fail(std::move(length.error()));
  auto written = co_await write_bytes(shared, writer, std::string_view(buffer).substr(0, *length));
  buffer.clear();
  co_return write_error(std::move(written), "error writing extended handshake");
}

std::string our_handshake_bytes(const WireConnection& conn) {
  std::string buffer;
  buffer.reserve(kWriteBufferCapacity);
  peer_protocol::handshake_serialize(peer_protocol::handshake_new(conn.info_hash, conn.peer_id), buffer);
  return buffer;
}

std::string first_bytes_debug(std::string_view bytes) {
  bytes = bytes.substr(0, std::min<std::size_t>(bytes.size(), peer_protocol::kPstr.size()));
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
  }
  return out + "]";
}

}  // namespace

Error handshake_decode_error(const peer_protocol::PeerMessageDecodeError& error, std::string_view received) {
  return Error(fmt::format("error deserializing handshake: {} hadshake data {}", error.debug_text(),
                           first_bytes_debug(received)));
}

namespace {

asio::awaitable<Result<Handshake>> read_handshake_bytes(MessageReadBuffer& buffer, PeerReader& reader) {
  for (;;) {
    auto read = co_await reader.read_some(buffer.free_space());
    if (!read) co_return fail(std::move(read.error()));
    const std::string_view received = buffer.pending();
    if (*read == 0) {
      if (received.empty()) co_return fail("peer disconnected while reading handshake");
      // A whole handshake would have been taken on the read before, so this cannot decode.
      auto decoded = peer_protocol::handshake_deserialize(received);
      if (decoded) co_return fail(Error::bug("complete handshake left unread"));
      co_return fail(handshake_decode_error(decoded.error(), received));
    }
    buffer.advance_filled(*read);
    auto decoded = peer_protocol::handshake_deserialize(buffer.pending());
    if (decoded) {
      buffer.advance_start(decoded->second);
      Handshake handshake = decoded->first;
      handshake.pstr = peer_protocol::kPstr;  // the decoder checked it; do not keep a view into the buffer
      co_return handshake;
    }
    if (!std::holds_alternative<peer_protocol::PeerMessageDecodeError::NotEnoughData>(decoded.error().value)) {
      co_return fail(handshake_decode_error(decoded.error(), buffer.pending()));
    }
  }
}

}  // namespace

asio::awaitable<Result<void>> PeerEventHandler::on_received_messages(std::span<const PeerMessage> messages) {
  for (const PeerMessage& message : messages) {
    auto handled = co_await on_received_message(message);
    if (!handled) co_return handled;
  }
  co_return Result<void>{};
}

std::string to_debug_string(const PeerWriterCommand& command) {
  return std::visit(Overloaded{
                        [](const PeerWriterCommand::Message& m) {
                          return fmt::format("Message({})", peer_protocol::to_debug_string(m.message));
                        },
                        [](const PeerWriterCommand::ReadChunkRequest& r) {
                          return fmt::format("ReadChunkRequest({})", r.chunk.debug_text());
                        },
                        [](const PeerWriterCommand::Disconnect& d) {
                          return fmt::format("Disconnect({})", result_debug_text(d.result));
                        },
                    },
                    command.value);
}

asio::awaitable<Result<Handshake>> read_handshake(MessageReadBuffer& buffer, PeerReader& reader,
                                                  core::Duration timeout) {
  auto handshake = co_await with_io_timeout(timeout, read_handshake_bytes(buffer, reader));
  if (!handshake) co_return fail(std::move(handshake.error()).context("error reading handshake"));
  co_return std::move(*handshake);
}

asio::awaitable<Result<void>> run_outgoing_connection(WireConnection connection, PeerCommandReceiver commands,
                                                      HaveReceiver haves) {
  ConnectionShared shared{connection, connection.timeouts.read_write_or_default()};
  const core::Instant started = core::EngineClock::now();
  auto connect = connection.settings.connector ? connection.settings.connector->connect(connection.addr)
                                                     : connect_to_peer(connection.addr, std::nullopt);
  auto stream = co_await with_io_timeout(connection.timeouts.connect_or_default(), std::move(connect));
  if (!stream) co_return fail(std::move(stream.error()).context("error connecting"));
  auto& [reader, writer] = *stream;
  connection.handler->on_connect(core::EngineClock::now() - started);

  std::string write_buffer = our_handshake_bytes(connection);
  auto written = co_await write_bytes(shared, writer, write_buffer);
  if (!written) co_return write_error(std::move(written), "error writing handshake");
  write_buffer.clear();

  MessageReadBuffer read_buffer;
  auto peer = co_await read_handshake(read_buffer, reader, shared.read_write);
  if (!peer) co_return fail(std::move(peer.error()));
  const core::HashId20 peer_id = id_of(peer->peer_id);
  VEZADIVO_EVENT(connection.span, Level::Trace, kPeerConnectionTarget, "connected",
                 core::Field{"peer_id", core::hash_id_hex(peer_id)},
                 core::Field{"decoded_id", optional_client_debug_text(peer_id)});
  if (id_of(peer->info_hash) != connection.info_hash) co_return fail("info hash does not match");
  if (peer_id == connection.peer_id) co_return fail("looks like we are connecting to ourselves");
  auto accepted = connection.handler->on_peer_handshake(*peer);
  if (!accepted) co_return fail(std::move(accepted.error()));

  if (peer_protocol::supports_extension_protocol(*peer)) {
    auto sent = co_await send_extended_handshake(shared, write_buffer, writer);
    if (!sent) co_return sent;
  }
  co_return co_await run_connection_loop(shared, read_buffer, write_buffer, reader, writer, commands, haves);
}

asio::awaitable<Result<void>> run_incoming_connection(WireConnection connection,
                                                      std::shared_ptr<asio::ip::tcp::socket> stream,
                                                      Handshake peer_handshake, MessageReadBuffer read_buffer,
                                                      PeerCommandReceiver commands, HaveReceiver haves) {
  ConnectionShared shared{connection, connection.timeouts.read_write_or_default()};
  const core::HashId20 peer_id = id_of(peer_handshake.peer_id);
  if (id_of(peer_handshake.info_hash) != connection.info_hash) co_return fail("wrong info hash");
  if (peer_id == connection.peer_id) co_return fail("looks like we are connecting to ourselves");
  VEZADIVO_EVENT(connection.span, Level::Trace, kPeerConnectionTarget,
                 "incoming connection: id=" + optional_client_debug_text(peer_id));

  boost::system::error_code ignored;
  stream->set_option(asio::ip::tcp::no_delay(true), ignored);  // as on outgoing streams: no delayed small writes
  PeerReader reader(stream);
  PeerWriter writer(std::move(stream));
  std::string write_buffer = our_handshake_bytes(connection);
  auto written = co_await write_bytes(shared, writer, write_buffer);
  if (!written) co_return write_error(std::move(written), "error writing handshake");
  write_buffer.clear();

  auto accepted = connection.handler->on_peer_handshake(peer_handshake);
  if (!accepted) co_return fail(std::move(accepted.error()));
  if (peer_protocol::supports_extension_protocol(peer_handshake)) {
    auto sent = co_await send_extended_handshake(shared, write_buffer, writer);
    if (!sent) co_return sent;
  }
  co_return co_await run_connection_loop(shared, read_buffer, write_buffer, reader, writer, commands, haves);
}

}  // namespace vezadivo
