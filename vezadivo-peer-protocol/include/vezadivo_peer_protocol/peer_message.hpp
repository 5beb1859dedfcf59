// The peer wire codec: the handshake, the length-prefixed messages and their decode error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/lengths.hpp"
#include "vezadivo_peer_protocol/extended/byte_string.hpp"
#include "vezadivo_peer_protocol/extended/extension_message.hpp"

namespace vezadivo::peer_protocol {

inline constexpr std::string_view kPstr = "BitTorrent protocol";
inline constexpr std::size_t kHandshakeLength = 68;
// Byte 5 of `reserved`, bit 0x10: we speak the extension protocol.
inline constexpr std::size_t kExtensionProtocolByte = 5;
inline constexpr std::uint8_t kExtensionProtocolBit = 0x10;

// The largest length prefix we accept (bytes after the prefix). The longest legitimate messages are a Piece of one chunk
// (16384 + 9), a bitfield (one byte per 8 pieces, so 1 MiB covers 8M pieces) and extended messages,
// which stay around 1 MiB; anything longer is refused rather than letting a peer make the read
// buffer grow to whatever it claims. The read buffer relies on this bound.
inline constexpr std::uint32_t kMaxMessageLength = 1024 * 1024;

// A Piece message header: prefix, id, index, begin.
inline constexpr std::size_t kPieceHeaderLength = 13;

// The 68-byte handshake. A decoded one views the received bytes for `pstr`.
struct Handshake {
  std::string_view pstr = kPstr;
  std::array<std::uint8_t, 8> reserved{};
  std::array<std::uint8_t, 20> info_hash{};
  std::array<std::uint8_t, 20> peer_id{};
  friend bool operator==(const Handshake&, const Handshake&) = default;
};

struct KeepAlive {
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};
struct Choke {
  friend bool operator==(const Choke&, const Choke&) = default;
};
struct Unchoke {
  friend bool operator==(const Unchoke&, const Unchoke&) = default;
};
struct Interested {
  friend bool operator==(const Interested&, const Interested&) = default;
};
struct NotInterested {
  friend bool operator==(const NotInterested&, const NotInterested&) = default;
};
struct Have {
  std::uint32_t index = 0;
  friend bool operator==(const Have&, const Have&) = default;
};
// Byte payloads view the decode buffer when decoded, and own shared bytes when built to be sent.
using extended::ByteString;

// The sender's piece bitmap.
struct Bitfield {
  ByteString bytes;
  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};
struct Request {
  std::uint32_t index = 0;
  std::uint32_t begin = 0;
  std::uint32_t length = 0;
  friend bool operator==(const Request&, const Request&) = default;
};
// Same fields as Request, sent with id 8.
struct Cancel {
  Request request;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Piece {
  std::uint32_t index = 0;
  std::uint32_t begin = 0;
  ByteString block;
  friend bool operator==(const Piece&, const Piece&) = default;
};
struct Extended {
  extended::ExtensionMessage message;
  friend bool operator==(const Extended&, const Extended&) = default;
};

// One message after the handshake.
struct PeerMessage {
  std::variant<KeepAlive, Choke, Unchoke, Interested, NotInterested, Have, Bitfield, Request, Cancel, Piece,
               Extended>
      value;
  friend bool operator==(const PeerMessage&, const PeerMessage&) = default;
};

// What the decoders report. Callers read more on NotEnoughData; every other variant is a broken stream.
struct PeerMessageDecodeError {
  struct NotEnoughData {
    // Further bytes wanted before decoding is worth trying again.
    std::size_t needed = 0;
    // What was being decoded ("message", "have", "handshake", ...).
    std::string_view what;
    friend bool operator==(const NotEnoughData&, const NotEnoughData&) = default;
  };
  struct UnsupportedMessageId {
    std::uint8_t id = 0;
    friend bool operator==(const UnsupportedMessageId&, const UnsupportedMessageId&) = default;
  };
  struct IncorrectLenPrefix {
    std::uint32_t received = 0;
    // The smallest prefix accepted for msg_id.
    std::uint32_t expected = 0;
    std::uint8_t msg_id = 0;
    friend bool operator==(const IncorrectLenPrefix&, const IncorrectLenPrefix&) = default;
  };
  struct Other {
    Error error;
  };

  std::variant<NotEnoughData, UnsupportedMessageId, IncorrectLenPrefix, Other> value;

  // "not enough data to deserialize {what}: expected at least {needed} more bytes",
  // "unsupported message id {}", "incorrect len prefix for message id {}, expected {}, received {}",
  // or the Other error's own text.
  [[nodiscard]] std::string display() const;
  // The variant and its fields: "NotEnoughData(68, \"handshake\")", "UnsupportedMessageId(9)",
  // "IncorrectLenPrefix { received: 3, expected: 5, msg_id: 4 }", "Other(<error chain>)".
  [[nodiscard]] std::string debug_text() const;
  // The engine's error value whose message is display(); it has no causes.
  [[nodiscard]] Error to_error() const { return Error(display()); }
};

template <class T>
using DecodeResult = std::expected<T, PeerMessageDecodeError>;

// Our handshake: the protocol text, only the extension-protocol bit reserved, the two ids.
[[nodiscard]] Handshake handshake_new(const core::HashId20& info_hash, const core::HashId20& peer_id);

// Appends the 68 bytes of `handshake` to `out`.
void handshake_serialize(const Handshake& handshake, std::string& out);

// The handshake at the start of `bytes` and its length, 68; bytes after it are left to the caller.
// The ids are not checked here: the connection knows what it expects.
[[nodiscard]] DecodeResult<std::pair<Handshake, std::size_t>> handshake_deserialize(std::string_view bytes);

[[nodiscard]] bool supports_extension_protocol(const Handshake& handshake);

// One message from the start of `bytes` and the number of bytes it took; payloads view `bytes`.
[[nodiscard]] DecodeResult<std::pair<PeerMessage, std::size_t>> peer_message_deserialize(std::string_view bytes);

// Replaces the content of `out` with the message and returns its length, prefix included; send exactly
// that many bytes from the start of `out`. Only Extended can fail, when the peer has announced no id
// for the extension.
[[nodiscard]] Result<std::size_t> peer_message_serialize(const PeerMessage& message, std::string& out,
                                                         const extended::PeerExtensionIds& peer_ids);

// Writes the 13-byte header of the Piece message carrying `chunk` so the chunk's bytes can be read
// from storage straight behind it; returns 13. `out` holds at least 13 bytes.
std::size_t write_piece_header(const core::ChunkInfo& chunk, std::span<char> out);

// Log forms: "Choke", "Have(7)", "Request(Request { index: 1, begin: 16384, length: 16384 })",
// "Piece(Piece { index: 1, begin: 0, block: <16384 bytes> })", "Bitfield(...)", "Extended(...)".
[[nodiscard]] std::string to_debug_string(const PeerMessage& message);
[[nodiscard]] std::string to_debug_string(const Request& request);

}  // namespace vezadivo::peer_protocol
