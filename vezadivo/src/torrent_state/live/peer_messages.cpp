// What a live torrent does with its peers' messages: the dispatcher and its handlers, the extended
// handshake, metadata answers and peer exchange.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

#include "vezadivo/stream_connect.hpp"
#include "vezadivo/torrent_state/live/live_torrent.hpp"
#include "vezadivo_core/stoppable.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using core::Level;
using peer_protocol::PeerMessage;
using peer_protocol::extended::ExtensionMessage;
using peer_protocol::extended::UtMetadata;
using peer_protocol::extended::UtPex;

constexpr std::uint64_t kMetadataPieceSize = 16384;
constexpr auto kPexFirstDelay = std::chrono::seconds(10);
constexpr auto kPexInterval = std::chrono::seconds(60);
// Per message and direction, whatever the size of the swarm.
constexpr std::size_t kMaxPexChangesPerMessage = 50;

using EndpointSet = std::unordered_set<tcp::endpoint, EndpointHash>;

void event(const LivePeerHandler& handler, Level level, std::string_view message) {
  core::log_event(handler.live->span(), level, kLiveTarget, message);
}

bool is_private(const LiveTorrent& live) { return live.metadata->info->is_private; }

std::size_t piece_count(const LiveTorrent& live) { return live.lengths.total_pieces(); }

std::span<const std::uint8_t> as_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

void on_ut_pex(LivePeerHandler& handler, const UtPex& message) { for_each_pex_peer(*handler.live, message); }

Result<void> on_extension_message(LivePeerHandler& handler, const ExtensionMessage& message) {
  if (const auto* metadata = std::get_if<UtMetadata>(&message.value)) {
    if (const auto* request = std::get_if<UtMetadata::Request>(&metadata->value)) {
      if (is_private(*handler.live)) {
        event(handler, Level::Warn,
              fmt::format("recieved noncompliant ut_metadata message from {}, ignoring", endpoint_text(handler.addr)));
        return {};
      }
      return context(serve_metadata_request(handler, request->piece),
                     fmt::format("error sending metadata piece {}", request->piece));
    }
  } else if (const auto* pex = std::get_if<UtPex>(&message.value)) {
    if (is_private(*handler.live)) {
      event(handler, Level::Warn,
            fmt::format("recieved noncompliant PEX message from {}, ignoring", endpoint_text(handler.addr)));
      return {};
    }
    on_ut_pex(handler, *pex);
    return {};
  }
  // Metadata data or rejects (a live torrent has its metadata), other extensions, a handshake here.
  event(handler, Level::Warn,
        fmt::format("received unsupported message {}, ignoring", peer_protocol::extended::to_debug_string(message)));
  return {};
}

// One pass of a PEX sender: what came and went since the last message to this peer.
struct PexChanges {
  std::vector<tcp::endpoint> added;
  std::vector<tcp::endpoint> dropped;
};

PexChanges pex_changes(const LiveTorrent& live, const EndpointSet& sent) {
  const std::vector<tcp::endpoint> current = live.peer_table.live_outgoing_addrs();
  PexChanges changes;
  for (const auto& addr : current) {
    if (changes.added.size() == kMaxPexChangesPerMessage) break;
    if (!sent.contains(addr)) changes.added.push_back(addr);
  }
  const EndpointSet current_set(current.begin(), current.end());
  for (const auto& addr : sent) {
    if (changes.dropped.size() == kMaxPexChangesPerMessage) break;
    if (!current_set.contains(addr)) changes.dropped.push_back(addr);
  }
  return changes;
}

// Built in one step from a finished extension message: assembled in place, g++ 12 warns that the
// message's optional byte strings may be uninitialised.
PeerWriterCommand extension_command(ExtensionMessage message) {
  return PeerWriterCommand{PeerWriterCommand::Message{PeerMessage{peer_protocol::Extended{std::move(message)}}}};
}

PeerWriterCommand pex_message(const PexChanges& changes) {
  auto added = peer_protocol::extended::encode_pex_peer_list(changes.added);
  auto dropped = peer_protocol::extended::encode_pex_peer_list(changes.dropped);
  UtPex pex;
  pex.added = std::move(added.v4);
  pex.added6 = std::move(added.v6);
  pex.dropped = std::move(dropped.v4);
  pex.dropped6 = std::move(dropped.v6);
  return extension_command(ExtensionMessage{std::move(pex)});
}

// The first message other than a Bitfield tells the requester the peer's pieces are known (a
// Bitfield raises the signal itself, once its bits are stored).
void note_received(LivePeerHandler& handler, const PeerMessage& message) {
  if (!std::holds_alternative<peer_protocol::Bitfield>(message.value) && !handler.first_message_seen.exchange(true)) {
    handler.availability_signal.notify_waiters();
  }
}

}  // namespace

// ---- the dispatcher ----

asio::awaitable<Result<void>> LivePeerHandler::on_received_message(const PeerMessage& message) {
  note_received(*this, message);
  if (const auto* piece = std::get_if<peer_protocol::Piece>(&message.value)) {
    auto received = co_await on_piece_arrival(*this, *piece);
    co_return context(std::move(received), "on_received_piece");
  }
  co_return std::visit(
      [this](const auto& m) -> Result<void> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, peer_protocol::KeepAlive>) {
          event(*this, Level::Trace, "keepalive received");
        } else if constexpr (std::is_same_v<M, peer_protocol::Choke>) {
          on_choke(*this);
        } else if constexpr (std::is_same_v<M, peer_protocol::Unchoke>) {
          on_unchoke(*this);
        } else if constexpr (std::is_same_v<M, peer_protocol::Interested>) {
          on_interested(*this);
        } else if constexpr (std::is_same_v<M, peer_protocol::NotInterested>) {
          event(*this, Level::Trace, "received \"not interested\", but we don't process it yet");
        } else if constexpr (std::is_same_v<M, peer_protocol::Have>) {
          on_have(*this, m.index);
          availability_signal.notify_waiters();
        } else if constexpr (std::is_same_v<M, peer_protocol::Bitfield>) {
          return context(on_bitfield(*this, as_bytes(m.bytes.view())), "on_bitfield");
        } else if constexpr (std::is_same_v<M, peer_protocol::Request>) {
          return context(on_download_request(*this, m), "on_download_request");
        } else if constexpr (std::is_same_v<M, peer_protocol::Cancel>) {
          event(*this, Level::Trace, "received \"cancel\", but we don't process it yet");
        } else if constexpr (std::is_same_v<M, peer_protocol::Extended>) {
          return on_extension_message(*this, m.message);
        }
        // Piece was handled above.
        return {};
      },
      message.value);
}

asio::awaitable<Result<void>> LivePeerHandler::on_received_messages(std::span<const PeerMessage> messages) {
  const auto is_piece = [](const PeerMessage& m) { return std::holds_alternative<peer_protocol::Piece>(m.value); };
  for (std::size_t i = 0; i < messages.size();) {
    if (!is_piece(messages[i])) {
      auto handled = co_await on_received_message(messages[i]);
      if (!handled) co_return handled;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < messages.size() && is_piece(messages[end])) ++end;
    note_received(*this, messages[i]);
    auto received = co_await on_pieces_arrival(*this, messages.subspan(i, end - i));
    if (!received) co_return context(std::move(received), "on_received_piece");
    i = end;
  }
  co_return Result<void>{};
}

// ---- the handlers ----

void on_interested(LivePeerHandler& handler) {
  event(handler, Level::Trace, "peer is interested");
  (void)handler.live->peer_table.get_mut(handler.addr, [](PeerEntry& entry) {
    if (LivePeerState* live = entry.status.live()) live->peer_interested = true;
  });
}

void on_have(LivePeerHandler& handler, std::uint32_t index) {
  LiveTorrent& live = *handler.live;
  enum class Outcome : std::uint8_t { Ignored, OutOfRange, Stored };
  bool full = false;
  auto update = [&](PeerEntry& entry) {
    LivePeerState* state = entry.status.live();
    if (!state) return Outcome::Ignored;
    BitVec& bits = state->bitfield;
    if (bits.size() == 0) bits = empty_peer_bitfield(live.lengths);
    const bool in_range = index < bits.size();
    if (in_range) bits.set(index);
    full = bitfield_has_all(bits, piece_count(live));
    return in_range ? Outcome::Stored : Outcome::OutOfRange;
  };
  const Outcome outcome = live.peer_table.get_mut(handler.addr, update).value_or(Outcome::Ignored);
  if (outcome == Outcome::OutOfRange) {
    event(handler, Level::Warn, fmt::format("received have {} out of range", index));
  } else if (outcome == Outcome::Stored) {
    event(handler, Level::Trace, fmt::format("updated bitfield with have={}", index));
  }
  if (full) event(handler, Level::Debug, "peer has full torrent");
}

Result<void> on_bitfield(LivePeerHandler& handler, std::span<const std::uint8_t> bytes) {
  LiveTorrent& live = *handler.live;
  const std::size_t expected = (piece_count(live) + 7) / 8;
  if (bytes.size() != expected) {
    return fail(fmt::format("dropping peer as its bitfield has unexpected size. Got {}, expected {}", bytes.size(),
                            expected));
  }
  // Spare bits of the last byte are kept as sent; no piece beyond the last is ever looked up.
  BitVec bitfield = BitVec::from_bytes(bytes, expected * 8);
  if (bitfield_has_all(bitfield, piece_count(live))) event(handler, Level::Debug, "peer has full torrent");
  (void)live.peer_table.set_peer_bitfield(handler.addr, std::move(bitfield));
  handler.availability_signal.notify_waiters();
  return {};
}

Result<void> on_download_request(LivePeerHandler& handler, const peer_protocol::Request& request) {
  LiveTorrent& live = *handler.live;
  const auto index = live.lengths.validate_piece_index(request.index);
  if (!index) {
    return fail(fmt::format("received {}, but it is not a valid chunk request (piece index is invalid). Ignoring.",
                            peer_protocol::to_debug_string(request)));
  }
  const auto chunk = live.lengths.chunk_info_for_block(*index, request.begin, request.length);
  if (!chunk) {
    return fail(fmt::format("received {}, but it is not a valid chunk request (chunk data is invalid). Ignoring.",
                            peer_protocol::to_debug_string(request)));
  }
  {
    std::shared_lock lock(live.locked_mutex);
    if (!live.locked.chunks) return fail(chunk_tracker_paused_error());
    if (!live.locked.chunks->is_have(*index)) {
      return fail(fmt::format("got request for a chunk that is not ready to upload. chunk {}", chunk->debug_text()));
    }
  }
  // Requests are cheap to send and each one holds a little memory until the writer takes it, which
  // a peer that never reads would keep it from doing.
  if (handler.queued_uploads.load(std::memory_order_relaxed) >= kMaxQueuedUploadsPerPeer) {
    return fail(fmt::format("peer has too many upload requests queued ({})", kMaxQueuedUploadsPerPeer));
  }
  // Counted before it is queued, so the writer's decrement never comes first.
  handler.queued_uploads.fetch_add(1, std::memory_order_relaxed);
  if (!live.upload_queue_sender.send(UploadJob{handler.tx, *chunk})) {
    handler.queued_uploads.fetch_sub(1, std::memory_order_relaxed);
    return fail("channel closed");
  }
  return {};
}

// ---- extension protocol ----

Result<void> LivePeerHandler::on_extended_handshake(const peer_protocol::extended::ExtendedHandshake& handshake) {
  // Id 0 means the peer does not take ut_pex; a message to it could not even be encoded.
  const bool takes_pex = peer_protocol::extended::peer_extension_ids(handshake).ut_pex.has_value();
  // The torrent's options can turn peer exchange off.
  const bool pex_allowed = !is_private(*live) && !live->shared->options.disable_pex;
  if (pex_allowed && takes_pex && !pex_started.exchange(true)) {
    auto span = VEZADIVO_SPAN(Level::Error, kLiveTarget, "sending_pex_to_peer", live->span(),
                              core::field("peer", endpoint_text(addr)));
    spawn_live_task(*live, std::move(span), sending_pex_to_peer(live, addr, tx));
  }

  // Only the address the connection came from is trusted; the peer's own claims about its IP
  // would let it point us (and everyone we tell) at a third party.
  if (incoming && handshake.p && *handshake.p >= 1 && *handshake.p <= std::numeric_limits<std::uint16_t>::max()) {
    const tcp::endpoint outgoing(addr.address(), static_cast<std::uint16_t>(*handshake.p));
    auto& table = live->peer_table;
    (void)table.get_mut(addr, [&](PeerEntry& entry) { table.set_outgoing_address(entry, outgoing); });
  }
  return {};
}

Result<void> serve_metadata_request(LivePeerHandler& handler, std::uint32_t piece) {
  const auto& info = handler.live->metadata->info_bytes;
  const std::size_t total = info ? info->size() : 0;
  if (total == 0) return fail("peer requested for info metadata but we don't have it");
  const std::uint64_t pieces = (total + kMetadataPieceSize - 1) / kMetadataPieceSize;
  if (piece >= pieces) return fail("piece out of bounds");
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return fail("out of range integral type conversion attempted");
  }
  const std::uint64_t offset = std::uint64_t{piece} * kMetadataPieceSize;
  const std::uint64_t length = std::min<std::uint64_t>(total, offset + kMetadataPieceSize) - offset;
  // The answer may wait in the writer queue, so it owns its bytes: one piece's copy, not the whole.
  UtMetadata::Data data{piece, static_cast<std::uint32_t>(total),
                        peer_protocol::ByteString::owned(info->substr(offset, length))};
  if (!handler.tx.send(extension_command(ExtensionMessage{UtMetadata{std::move(data)}}))) {
    return fail(Error("channel closed").context("error sending UtMetadata"));
  }
  return {};
}

asio::awaitable<Result<void>> sending_pex_to_peer(std::shared_ptr<LiveTorrent> live, tcp::endpoint peer,
                                                  PeerCommandSender tx) {
  (void)peer;  // named by the task's span
  core::Timer timer(co_await asio::this_coro::executor);
  // A fixed schedule: a late pass is caught up, not skipped.
  core::Instant due = core::EngineClock::now() + kPexFirstDelay;
  EndpointSet sent;
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(core::use_stoppable);
    due += kPexInterval;
    // The connection is gone: nobody would read what we found.
    if (tx.is_closed()) co_return Result<void>{};

    const PexChanges changes = pex_changes(*live, sent);
    if (changes.added.empty() && changes.dropped.empty()) continue;
    if (!tx.send(pex_message(changes))) co_return Result<void>{};
    for (const auto& addr : changes.dropped) sent.erase(addr);
    sent.insert(changes.added.begin(), changes.added.end());
  }
}

}  // namespace vezadivo
