// One metadata fetch: the connection callbacks that request and assemble the info dictionary, and
// the race between its result and the connection.
#include "vezadivo/peer_info_reader.hpp"

#include <fmt/format.h>

#include <cassert>
#include <utility>
#include <variant>

#include "vezadivo_core/log.hpp"
#include "vezadivo_core/sync/broadcast.hpp"
#include "vezadivo_core/sync/select.hpp"
#include "vezadivo_peer_protocol/extended/extension_message.hpp"
#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo {

namespace {

namespace asio = boost::asio;
using core::Level;
using peer_protocol::PeerMessage;
using peer_protocol::extended::ExtendedHandshake;
using peer_protocol::extended::ExtensionMessage;
using peer_protocol::extended::UtMetadata;

// Queued commands only reach the peer while the connection still reads them.
Result<void> queue(const core::UnboundedSender<PeerWriterCommand>& writer, PeerMessage message) {
  if (!writer.send(PeerWriterCommand{PeerWriterCommand::Message{std::move(message)}})) return fail("channel closed");
  return {};
}

PeerMessage metadata_request(std::uint32_t piece) {
  return PeerMessage{peer_protocol::Extended{ExtensionMessage{UtMetadata{UtMetadata::Request{piece}}}}};
}

// A delivered result drops the connection, closing its stream.
asio::awaitable<Result<FetchedMetainfo>> first_of_result_and_connection(
    core::OneshotReceiver<Result<FetchedMetainfo>> result, asio::awaitable<Result<void>> connection) {
  // The first slot holds what the channel receive gave, the second how the connection ended. A
  // slot is empty when its branch had not finished, so both are tested before use.
  auto selected = co_await core::fair_select(result.async_receive(), std::move(connection));
  auto& delivered = selected.get<0>();
  auto& ended = selected.get<1>();
  const bool has_result = delivered && delivered->has_value();
  // If both branches finished, the winner decides: a delivered result is returned when the receive
  // won or the connection is still running, otherwise the connection's end is reported. The
  // delivered value may itself be an error, such as a failed parse, and is passed on as it is.
  if (has_result && (selected.winner == 0 || !ended)) co_return std::move(**delivered);
  // A result channel that closed empty went with the connection's end, which says why.
  if (ended) {
    // Even a connection that ended without an error is a failed fetch here, because no metadata
    // came out of it.
    if (!*ended) co_return std::unexpected(std::move(ended->error()));
    co_return fail("connection runner completed first");
  }
  co_return fail("result channel closed without a value");
}

}  // namespace

// ---- assembly ----

MetadataAssembly::MetadataAssembly(std::uint32_t metadata_size)
    : metadata_size_(metadata_size),
      total_pieces_(
          static_cast<std::uint32_t>((std::uint64_t{metadata_size} + kMetadataPieceLength - 1) / kMetadataPieceLength)),
      pieces_(total_pieces_),
      received_(total_pieces_, 0) {}

// Only the last piece can be short. A size of two full pieces plus 100 bytes gives three pieces,
// and index 2 gets 100; a size of exactly two full pieces leaves a tail of 0, so index 1 keeps the
// full length. The index is not range-checked, and one past the end also gets the full length.
std::uint32_t MetadataAssembly::piece_length(std::uint32_t index) const {
  const std::uint32_t tail = metadata_size_ % kMetadataPieceLength;
  return index + 1 == total_pieces_ && tail != 0 ? tail : kMetadataPieceLength;
}

// The index must be below total_pieces_, as nothing is checked here; accept_metadata_piece rejects
// larger ones before it asks.
bool MetadataAssembly::has_piece(std::uint32_t index) const { return received_[index] != 0; }

// The asserts state the preconditions but vanish in builds with NDEBUG; accept_metadata_piece
// turns the same three conditions into errors beforehand. Storing an index twice would raise
// received_count_ twice for one piece. The data is copied, so the caller's view need not outlive
// the call.
void MetadataAssembly::store_piece(std::uint32_t index, std::string_view data) {
  assert(index < total_pieces_ && data.size() == piece_length(index) && !has_piece(index));
  pieces_[index].assign(data);
  received_[index] = 1;
  ++received_count_;
}

// Joins the pieces in index order, whatever order they arrived in.
std::string MetadataAssembly::assemble() const {
  assert(is_complete());
  std::string out;
  out.reserve(metadata_size_);
  for (const auto& piece : pieces_) out += piece;
  return out;
}

// Has three outcomes: an error for a piece that cannot be taken or a wrong checksum, false while
// pieces are missing, and true once all are in and match info_hash. Three pieces arriving as 2, 0,
// 1 give false, false, then true. The assembly is changed without any locking here, so
// on_received_message calls this with metadata_mutex_ held.
Result<bool> accept_metadata_piece(MetadataAssembly& assembly, std::uint32_t index, std::string_view data,
                                   const core::HashId20& info_hash) {
  // This check has to come first, since has_piece and store_piece index their vectors directly.
  if (index >= assembly.total_pieces()) return fail("wrong index");
  const std::uint32_t expected = assembly.piece_length(index);
  if (data.size() != expected) {
    return fail(fmt::format("expected length of piece {} to be {}, but got {}", index, expected, data.size()));
  }
  if (assembly.has_piece(index)) return fail(fmt::format("already received piece {}", index));
  assembly.store_piece(index, data);
  if (!assembly.is_complete()) return false;

  // Hashed piece by piece where they lie; the whole buffer is only built once it is known good.
  sha1::Sha1Digester digester;
  // Feeding the digester in index order gives the same hash as the joined buffer would.
  for (std::uint32_t piece = 0; piece < assembly.total_pieces(); ++piece) digester.update(assembly.piece(piece));
  if (std::move(digester).finish() != info_hash.bytes) return fail("info checksum invalid");
  return true;
}

// ---- handler ----

MetadataFetchHandler::MetadataFetchHandler(asio::ip::tcp::endpoint addr, core::HashId20 info_hash,
                                           core::UnboundedSender<PeerWriterCommand> writer,
                                           core::OneshotSender<Result<FetchedMetainfo>> result, core::Span span)
    : addr_(addr),
      addr_text_(endpoint_text(addr)),
      info_hash_(info_hash),
      span_(std::move(span)),
      writer_(std::move(writer)),
      result_(std::move(result)) {}

void MetadataFetchHandler::on_connect(core::Duration) {}

// run_outgoing_connection calls this before it sends our extended handshake, so a failure ends the
// fetch before anything but the plain handshake was written.
Result<void> MetadataFetchHandler::on_peer_handshake(const peer_protocol::Handshake& handshake) {
  if (!peer_protocol::supports_extension_protocol(handshake)) {
    return fail("this peer does not support extended handshaking, which is a prerequisite to download metadata");
  }
  return {};
}

// Nothing is known of the metadata yet, so our handshake announces no size.
void MetadataFetchHandler::fill_extended_handshake(ExtendedHandshake&) {}

// With false the writer skips build_bitfield_message and starts with its Unchoke, which is why a
// call to that method is reported as a bug.
bool MetadataFetchHandler::has_bitfield_to_send() { return false; }

Result<std::size_t> MetadataFetchHandler::build_bitfield_message(std::string&) {
  return fail(Error::bug("a metadata fetch has no bitfield to send"));
}

bool MetadataFetchHandler::should_announce_have(std::uint32_t) { return false; }

// The writer calls this for a ReadChunkRequest command, and the handler queues none: a peer's
// request for a chunk is passed over in on_received_message. Should it be called after all, the
// error ends the connection.
Result<void> MetadataFetchHandler::read_chunk_for_upload(const core::ChunkInfo&, std::span<std::uint8_t>) {
  return fail("the peer is not supposed to be requesting chunks");
}

void MetadataFetchHandler::on_bytes_uploaded(std::uint32_t) {}

// reader_half calls this for each extended handshake, a repeated one included, and an error
// returned here ends the connection.
Result<void> MetadataFetchHandler::on_extended_handshake(const ExtendedHandshake& handshake) {
  return request_metadata_pieces(*this, handshake);
}

// Takes one metadata piece and, when it was the last, parses and delivers the whole. Other
// messages are accepted without effect. An error returned here ends the connection through the
// reader.
asio::awaitable<Result<void>> MetadataFetchHandler::on_received_message(const PeerMessage& message) {
  VEZADIVO_EVENT(span_, Level::Trace, kPeerInfoReaderTarget,
                 fmt::format("{}: received message: {}", addr_text_, peer_protocol::to_debug_string(message)));

  const auto* extended = std::get_if<peer_protocol::Extended>(&message.value);
  const auto* ut_metadata = extended ? std::get_if<UtMetadata>(&extended->message.value) : nullptr;
  const auto* data = ut_metadata ? std::get_if<UtMetadata::Data>(&ut_metadata->value) : nullptr;
  if (data == nullptr) co_return Result<void>{};

  // Declared outside the locked scope so that joining, parsing and freeing the finished assembly
  // happen without the mutex.
  std::optional<MetadataAssembly> complete;
  {
    std::unique_lock lock(metadata_mutex_);
    if (!metadata_) {
      // Before the peer's extended handshake was accepted, or after the metadata was taken.
      VEZADIVO_EVENT(span_, Level::Trace, kPeerInfoReaderTarget,
                     fmt::format("{}: metadata piece {} arrived with no metadata being assembled, ignoring", addr_text_,
                                 data->piece));
      co_return Result<void>{};
    }
    auto accepted = accept_metadata_piece(*metadata_, data->piece, data->data.view(), info_hash_);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    if (!*accepted) co_return Result<void>{};
    // The swap leaves metadata_ empty, so a piece arriving later takes the ignoring branch above.
    complete.swap(metadata_);
  }

  auto bytes = std::make_shared<const std::string>(complete->assemble());
  // Frees the separate pieces before parsing, as bytes now holds the same content.
  complete.reset();
  // A parse failure is not returned from here but sent as the result, so the caller of the fetch
  // sees that error. The parsed view refers to bytes, which has to stay alive until info_to_owned
  // has run.
  Result<FetchedMetainfo> result = [&]() -> Result<FetchedMetainfo> {
    auto info = core::info_dict_from_bytes(std::string_view(*bytes));
    if (!info) return std::unexpected(std::move(info.error()));
    return FetchedMetainfo{core::info_to_owned(*info, bytes), bytes};
  }();

  std::optional<core::OneshotSender<Result<FetchedMetainfo>>> sender;
  {
    std::lock_guard lock(result_mutex_);
    // Taking the sender out lets only one result be sent. If a repeated handshake starts a second
    // assembly and that completes too, the sender is gone and the connection ends with an error.
    sender.swap(result_);
  }
  if (!sender) co_return fail("oneshot is consumed");
  if (!std::move(*sender).send(std::move(result))) co_return fail("torrent info deserialized, but consumer closed");
  co_return Result<void>{};
}

bool MetadataFetchHandler::has_assembly() const {
  std::shared_lock lock(metadata_mutex_);
  return metadata_.has_value();
}

// Checks what the peer offers, creates the assembly, then queues one request per piece. The writer
// looks up the peer's message ids when it serialises these, and reader_half has stored the
// handshake they come from before this runs.
Result<void> request_metadata_pieces(MetadataFetchHandler& handler, const ExtendedHandshake& handshake) {
  if (!handshake.metadata_size) return fail("peer does not have metadata_size");
  if (handshake.m.empty() || !handshake.m.contains(std::string_view("ut_metadata"))) {
    return fail("peer does not support ut_metadata");
  }
  if (auto sent = queue(handler.writer_, PeerMessage{peer_protocol::Unchoke{}}); !sent) return sent;
  if (auto sent = queue(handler.writer_, PeerMessage{peer_protocol::Interested{}}); !sent) return sent;

  const std::uint32_t size = *handshake.metadata_size;
  // The size is the peer's own claim, so it is bounded before the assembly allocates a slot for
  // each piece.
  if (size > kMaxMetadataSize) return fail(fmt::format("metadata size {} is too big", size));

  std::uint32_t pieces = 0;
  {
    // A repeated handshake starts over: what the earlier assembly held is dropped.
    std::unique_lock lock(handler.metadata_mutex_);
    // The assembly exists before the first request is queued, so no answer can find it missing.
    handler.metadata_.emplace(size);
    pieces = handler.metadata_->total_pieces();
  }
  // The count was copied out under the lock, so the queueing runs without it. Sending does not
  // wait, and the writer can gather many of these requests into one write.
  for (std::uint32_t piece = 0; piece < pieces; ++piece) {
    if (auto sent = queue(handler.writer_, metadata_request(piece)); !sent) return sent;
  }
  return {};
}

// ---- one peer ----

asio::awaitable<Result<FetchedMetainfo>> read_metainfo_from_peer(asio::ip::tcp::endpoint addr, core::HashId20 peer_id,
                                                                 core::HashId20 info_hash,
                                                                 std::optional<PeerTimeouts> timeouts,
                                                                 PeerConnectionSettings settings) {
  return read_metainfo_from_peer(addr, peer_id, info_hash, std::move(timeouts), std::move(settings), core::Span());
}

asio::awaitable<Result<FetchedMetainfo>> read_metainfo_from_peer(asio::ip::tcp::endpoint addr, core::HashId20 peer_id,
                                                                 core::HashId20 info_hash,
                                                                 std::optional<PeerTimeouts> timeouts,
                                                                 PeerConnectionSettings settings, core::Span span) {
  auto [result_sender, result_receiver] = core::oneshot<Result<FetchedMetainfo>>();
  auto [writer, commands] = core::unbounded_channel<PeerWriterCommand>();
  // Nothing is ever announced: the sending end goes away at once, so the connection stops polling it.
  auto haves = std::move(core::broadcast<std::uint32_t>(1).second);

  // The handler gets a copy of span, because the connection takes the original by move further
  // down. It also owns the command sender, which keeps the writer's command channel open while the
  // handler lives.
  auto handler =
      std::make_shared<MetadataFetchHandler>(addr, info_hash, std::move(writer), std::move(result_sender), span);
  PeerTimeouts limits = timeouts.value_or(PeerTimeouts{});
  // A fetch only waits for answers: a quiet peer is given up on as soon as a stalled one.
  if (!limits.idle) limits.idle = limits.read_write_or_default();
  WireConnection connection{limits,
                            addr,
                            std::move(handler),
                            std::move(settings),
                            info_hash,
                            peer_id,
                            std::move(span)};
  // Not a coroutine itself: everything it made lives on in the frames of the two below.
  return first_of_result_and_connection(
      std::move(result_receiver),
      run_outgoing_connection(std::move(connection), std::move(commands), std::move(haves)));
}

}  // namespace vezadivo
