// The peer wire codec: handshake, messages, piece header and their text forms.
#include "vezadivo_peer_protocol/peer_message.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vezadivo_bencode/error.hpp"
#include "extended/debug_text.hpp"
#include "vezadivo_core/overloaded.hpp"
#include "vezadivo_core/quoted.hpp"

namespace vezadivo::peer_protocol {
namespace {

// Converts between bytes and the peer wire protocol: the opening handshake, then messages made of
// a four-byte length, an id byte and a body. The decoders work on whatever has arrived so far.
// They return the value with the number of bytes it took, or an error that separates input that is
// still incomplete from input that is wrong. The serializer builds a message in the caller's
// buffer and fills in the length last, once the body size is known. Extended messages are passed
// on to the extension codec with the id byte already removed.
constexpr std::uint8_t kIdChoke = 0;
constexpr std::uint8_t kIdUnchoke = 1;
constexpr std::uint8_t kIdInterested = 2;
constexpr std::uint8_t kIdNotInterested = 3;
constexpr std::uint8_t kIdHave = 4;
constexpr std::uint8_t kIdBitfield = 5;
constexpr std::uint8_t kIdRequest = 6;
constexpr std::uint8_t kIdPiece = 7;
constexpr std::uint8_t kIdCancel = 8;
constexpr std::uint8_t kIdExtended = 20;

// The length prefix counts the id and the body but not itself, so a whole message takes the prefix
// value plus 4 bytes.
constexpr std::size_t kPrefixLength = 4;

// Reads big-endian, and the caller must have checked that four bytes exist at the offset. Each
// byte goes through uint8_t first; otherwise a char of 0x80 or above could be negative and spoil
// the upper bits.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  const auto b = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The buffer must have room for four bytes. The casts keep the low eight bits of each shifted
// value, so 13 is written as 0, 0, 0, 13.
void write_u32(char* out, std::uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

void append_u32(std::string& out, std::uint32_t value) {
  char b[4];
  write_u32(b, value);
  out.append(b, 4);
}

std::unexpected<PeerMessageDecodeError> not_enough(std::size_t needed, std::string_view what) {
  return std::unexpected(PeerMessageDecodeError{PeerMessageDecodeError::NotEnoughData{needed, what}});
}

std::unexpected<PeerMessageDecodeError> incorrect_len(std::uint32_t received, std::uint32_t expected,
                                                      std::uint8_t id) {
  return std::unexpected(PeerMessageDecodeError{PeerMessageDecodeError::IncorrectLenPrefix{received, expected, id}});
}

std::unexpected<PeerMessageDecodeError> other(Error error) {
  return std::unexpected(PeerMessageDecodeError{PeerMessageDecodeError::Other{std::move(error)}});
}

using extended::detail::debug_bytes;
using core::Overloaded;

}  // namespace

// One lambda per error kind and no catch-all, so adding a kind will not compile until it gets a
// text here and in debug_text.
std::string PeerMessageDecodeError::display() const {
  return std::visit(
      Overloaded{
          [](const NotEnoughData& e) {
            return fmt::format("not enough data to deserialize {}: expected at least {} more bytes", e.what, e.needed);
          },
          [](const UnsupportedMessageId& e) { return fmt::format("unsupported message id {}", e.id); },
          [](const IncorrectLenPrefix& e) {
            return fmt::format("incorrect len prefix for message id {}, expected {}, received {}", e.msg_id,
                               e.expected, e.received);
          },
          [](const Other& e) { return e.error.message(); },
      },
      value);
}

std::string PeerMessageDecodeError::debug_text() const {
  return std::visit(
      Overloaded{
          [](const NotEnoughData& e) { return fmt::format("NotEnoughData({}, \"{}\")", e.needed, e.what); },
          [](const UnsupportedMessageId& e) { return fmt::format("UnsupportedMessageId({})", e.id); },
          [](const IncorrectLenPrefix& e) {
            return fmt::format("IncorrectLenPrefix {{ received: {}, expected: {}, msg_id: {} }}", e.received,
                               e.expected, e.msg_id);
          },
          [](const Other& e) { return fmt::format("Other({})", e.error.chain_text()); },
      },
      value);
}

// Sets the one reserved bit that announces the extension protocol, the same byte and mask that
// supports_extension_protocol tests on the peer's handshake.
Handshake handshake_new(const core::HashId20& info_hash, const core::HashId20& peer_id) {
  Handshake h;
  h.reserved[kExtensionProtocolByte] = kExtensionProtocolBit;
  h.info_hash = info_hash.bytes;
  h.peer_id = peer_id.bytes;
  return h;
}

// Appends to out without clearing it. With the 19-byte protocol name the parts add up to 1 + 19 +
// 8 + 20 + 20 = 68 bytes.
void handshake_serialize(const Handshake& handshake, std::string& out) {
  out.push_back(static_cast<char>(handshake.pstr.size()));
  out.append(handshake.pstr);
  out.append(reinterpret_cast<const char*>(handshake.reserved.data()), handshake.reserved.size());
  out.append(reinterpret_cast<const char*>(handshake.info_hash.data()), handshake.info_hash.size());
  out.append(reinterpret_cast<const char*>(handshake.peer_id.data()), handshake.peer_id.size());
}

DecodeResult<std::pair<Handshake, std::size_t>> handshake_deserialize(std::string_view bytes) {
  if (bytes.empty()) return not_enough(1, "handshake");
  const auto pstr_len = static_cast<std::uint8_t>(bytes[0]);
  // The first byte alone is enough to refuse a stream with another name length, before any text is
  // compared.
  if (pstr_len != kPstr.size()) {
    return other(Error(fmt::format("pstr should be {} bytes long, but received {}", kPstr.size(), pstr_len)));
  }
  // The text is checked on what has arrived, so a stream that is not BitTorrent fails without
  // waiting for 68 bytes it may never send.
  const std::string_view pstr = bytes.substr(1, kPstr.size());
  // Both sides are cut to what is there. With 5 bytes received, 4 characters are compared; with
  // only the length byte, two empty views match and the decoder goes on to ask for more.
  if (pstr != kPstr.substr(0, pstr.size())) return other(Error("pstr doesn't match bittorrent V1"));
  if (bytes.size() < kHandshakeLength) return not_enough(kHandshakeLength, "handshake");
  Handshake h;
  h.pstr = pstr;
  // The offsets follow from the layout: the reserved bytes start at 1 + 19 = 20, the info hash at
  // 20 + 8 = 28 and the peer id at 28 + 20 = 48.
  std::memcpy(h.reserved.data(), bytes.data() + 20, h.reserved.size());
  std::memcpy(h.info_hash.data(), bytes.data() + 28, h.info_hash.size());
  std::memcpy(h.peer_id.data(), bytes.data() + 48, h.peer_id.size());
  // The count tells the caller where the handshake ends, as bytes of the first message may already
  // follow it.
  return std::pair{h, kHandshakeLength};
}

bool supports_extension_protocol(const Handshake& handshake) {
  // Tests only this one bit, so other reserved bits a peer sets make no difference.
  return (handshake.reserved[kExtensionProtocolByte] & kExtensionProtocolBit) != 0;
}

// Decodes one message from the front of the buffer, which may hold less than one or several. The
// checks go from cheap to costly: prefix, length limit, id, then the body. Nothing is kept between
// calls, so after a not-enough-data error the caller tries again from the same start with more
// bytes.
DecodeResult<std::pair<PeerMessage, std::size_t>> peer_message_deserialize(std::string_view bytes) {
  const std::size_t a = bytes.size();
  if (a < kPrefixLength) return not_enough(kPrefixLength, "message");
  const std::uint32_t len = read_u32(bytes, 0);
  // A zero length is a keep-alive, which has no id byte. It has to be handled before the id is
  // read, because bytes[4] would already belong to the next message.
  if (len == 0) return std::pair{PeerMessage{KeepAlive{}}, kPrefixLength};
  // Refused as soon as the prefix is known, before anyone makes room for it.
  if (len > kMaxMessageLength) {
    return other(Error(fmt::format("message length {} is larger than the largest accepted message of {} bytes", len,
                                   kMaxMessageLength)));
  }
  // The length is at least 1 here, so an id byte must still come, and one more byte is enough to
  // go on.
  if (a == kPrefixLength) return not_enough(1, "message");
  const auto id = static_cast<std::uint8_t>(bytes[4]);
  const std::size_t total = std::size_t{len} + kPrefixLength;

  switch (id) {
    case kIdChoke:
    case kIdUnchoke:
    case kIdInterested:
    case kIdNotInterested: {
      if (len != 1) return incorrect_len(len, 1, id);
      // The four messages differ only in their id, so a Choke is made first and then replaced when
      // the id says otherwise.
      PeerMessage m{Choke{}};
      if (id == kIdUnchoke) m.value = Unchoke{};
      if (id == kIdInterested) m.value = Interested{};
      if (id == kIdNotInterested) m.value = NotInterested{};
      return std::pair{std::move(m), std::size_t{5}};
    }
    case kIdHave:
      // The prefix is not compared with 5: the index sits at its fixed place.
      if (a < 9) return not_enough(9 - a, "have");
      return std::pair{PeerMessage{Have{read_u32(bytes, 5)}}, std::size_t{9}};
    case kIdBitfield:
      // A length of 1 means an id with nothing after it, and an empty bitfield is refused.
      if (len == 1) return incorrect_len(1, 2, id);
      if (a < total) return not_enough(total - a, "bitfield");
      // The length includes the id, so the bits take len - 1 bytes from offset 5. With a length of
      // 3 that is 2 bytes, and 7 are consumed.
      return std::pair{PeerMessage{Bitfield{ByteString(bytes.substr(5, len - 1))}}, total};
    case kIdRequest:
    case kIdCancel: {
      // A request and a cancel have the same body of three numbers: 4 + 1 + 3 * 4 = 17 bytes.
      if (a < 17) return not_enough(17 - a, id == kIdRequest ? "request" : "cancel");
      const Request r{read_u32(bytes, 5), read_u32(bytes, 9), read_u32(bytes, 13)};
      if (id == kIdRequest) return std::pair{PeerMessage{r}, std::size_t{17}};
      return std::pair{PeerMessage{Cancel{r}}, std::size_t{17}};
    }
    case kIdPiece:
      // The id, index and begin take 9 bytes, so 10 is the smallest length with a block in it. The
      // check also keeps len - 9 below from wrapping round to a huge count.
      if (len < 10) return incorrect_len(len, 10, id);
      if (a < total) return not_enough(total - a, "piece");
      // For a block of 16384 bytes the length is 16393 and the whole message takes 16397.
      return std::pair{PeerMessage{Piece{read_u32(bytes, 5), read_u32(bytes, 9), ByteString(bytes.substr(13, len - 9))}},
                       total};
    case kIdExtended: {
      // A length of 7 leaves five bytes of body after the message id and the extension id.
      if (len < 7) return incorrect_len(len, 7, id);
      if (a < total) return not_enough(total - a, "extended");
      // The slice starts after the message id, so its first byte is the extension id the codec
      // expects.
      auto message = extended::extension_message_deserialize(bytes.substr(5, len - 1));
      // The whole message is present by now, so a failure here is final. It is reported as Other,
      // not as a lack of data.
      if (!message) return other(std::move(message.error()));
      return std::pair{PeerMessage{Extended{std::move(*message)}}, total};
    }
    default:
      // An unknown id is reported as soon as it is read, without waiting for its body.
      return std::unexpected(PeerMessageDecodeError{PeerMessageDecodeError::UnsupportedMessageId{id}});
  }
}

// Replaces what out held and returns how many bytes to send. Use the returned count and not
// out.size(), because they differ for a keep-alive. peer_ids matters only for extended messages,
// the one kind that can fail; out is then left without a valid length or id.
Result<std::size_t> peer_message_serialize(const PeerMessage& message, std::string& out,
                                           const extended::PeerExtensionIds& peer_ids) {
  // Reserves room for the prefix and the id. The bytes must be zero because a keep-alive is never
  // patched: its first four are already the zero length it needs.
  out.assign(5, '\0');
  // Must run after the whole body has been appended, since the length comes from the buffer size.
  // For have, 5 + 4 = 9 bytes give a prefix of 5.
  const auto finish = [&out](std::uint8_t id) -> Result<std::size_t> {
    out[4] = static_cast<char>(id);
    write_u32(out.data(), static_cast<std::uint32_t>(out.size() - kPrefixLength));
    return out.size();
  };
  return std::visit(
      Overloaded{
          [](const KeepAlive&) -> Result<std::size_t> { return kPrefixLength; },
          [&](const Choke&) { return finish(kIdChoke); },
          [&](const Unchoke&) { return finish(kIdUnchoke); },
          [&](const Interested&) { return finish(kIdInterested); },
          [&](const NotInterested&) { return finish(kIdNotInterested); },
          [&](const Have& m) {
            append_u32(out, m.index);
            return finish(kIdHave);
          },
          [&](const Bitfield& m) {
            out.append(m.bytes.view());
            return finish(kIdBitfield);
          },
          [&](const Request& m) {
            append_u32(out, m.index);
            append_u32(out, m.begin);
            append_u32(out, m.length);
            return finish(kIdRequest);
          },
          [&](const Cancel& m) {
            append_u32(out, m.request.index);
            append_u32(out, m.request.begin);
            append_u32(out, m.request.length);
            return finish(kIdCancel);
          },
          [&](const Piece& m) {
            append_u32(out, m.index);
            append_u32(out, m.begin);
            out.append(m.block.view());
            return finish(kIdPiece);
          },
          [&](const Extended& m) -> Result<std::size_t> {
            auto appended = extended::extension_message_serialize(m.message, peer_ids, out);
            if (!appended) return std::unexpected(std::move(appended.error()));
            return finish(kIdExtended);
          },
      },
      message.value);
}

// Writes only the 13 bytes ahead of a block, so the block itself can be sent without being copied
// into a message buffer. The span must have room for them, as nothing here checks its size.
std::size_t write_piece_header(const core::ChunkInfo& chunk, std::span<char> out) {
  // The length already covers the block that will follow: 16384 + 9 = 16393. Exactly chunk.size
  // bytes therefore have to be sent after this header.
  write_u32(out.data(), chunk.size + 9);
  out[4] = static_cast<char>(kIdPiece);
  write_u32(out.data() + 5, chunk.piece_index);
  write_u32(out.data() + 9, chunk.offset);
  return kPieceHeaderLength;
}

std::string to_debug_string(const Request& request) {
  return fmt::format("Request {{ index: {}, begin: {}, length: {} }}", request.index, request.begin, request.length);
}

// Bitfields and blocks go through debug_bytes, which quotes readable text and summarises binary
// data.
std::string to_debug_string(const PeerMessage& message) {
  return std::visit(
      Overloaded{
          [](const KeepAlive&) { return std::string("KeepAlive"); },
          [](const Choke&) { return std::string("Choke"); },
          [](const Unchoke&) { return std::string("Unchoke"); },
          [](const Interested&) { return std::string("Interested"); },
          [](const NotInterested&) { return std::string("NotInterested"); },
          [](const Have& m) { return fmt::format("Have({})", m.index); },
          [](const Bitfield& m) { return fmt::format("Bitfield({})", debug_bytes(m.bytes.view())); },
          [](const Request& m) { return fmt::format("Request({})", to_debug_string(m)); },
          [](const Cancel& m) { return fmt::format("Cancel({})", to_debug_string(m.request)); },
          [](const Piece& m) {
            return fmt::format("Piece(Piece {{ index: {}, begin: {}, block: {} }})", m.index, m.begin,
                               debug_bytes(m.block.view()));
          },
          [](const Extended& m) { return fmt::format("Extended({})", extended::to_debug_string(m.message)); },
      },
      message.value);
}

}  // namespace vezadivo::peer_protocol
