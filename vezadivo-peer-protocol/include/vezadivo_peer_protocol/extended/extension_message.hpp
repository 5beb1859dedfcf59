// ExtensionMessage: the payload of a wire message with id 20, and its codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vezadivo_bencode/node.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_peer_protocol/extended/byte_string.hpp"
#include "vezadivo_peer_protocol/extended/extended_handshake.hpp"
#include "vezadivo_peer_protocol/extended/ut_metadata.hpp"
#include "vezadivo_peer_protocol/extended/ut_pex.hpp"

namespace vezadivo::peer_protocol::extended {

// The extended handshake always travels under id 0.
inline constexpr std::uint8_t kHandshakeId = 0;

// An extension that we do not speak, kept as its id and its untyped body.
struct Dyn {
  std::uint8_t id = 0;
  bencode::BencodeNode node;
  friend bool operator==(const Dyn&, const Dyn&) = default;
};

// Handshake (id 0), UtMetadata, UtPex, or Dyn for every other id.
struct ExtensionMessage {
  using Handshake = ExtendedHandshake;
  std::variant<ExtendedHandshake, UtMetadata, UtPex, Dyn> value;
  friend bool operator==(const ExtensionMessage&, const ExtensionMessage&) = default;
};

// The payload after the wire message id byte; its first byte is the extension id. Byte strings of
// the result are views into `payload`.
[[nodiscard]] Result<ExtensionMessage> extension_message_deserialize(std::string_view payload);
// The same with the extension id byte already split off from its body.
[[nodiscard]] Result<ExtensionMessage> extension_message_deserialize(std::uint8_t extension_id, std::string_view body);

// Appends the extension id byte and the body to `out`. UtMetadata and UtPex go out under the
// peer's ids; a failure appends nothing.
[[nodiscard]] Result<void> extension_message_serialize(const ExtensionMessage& message,
                                                       const PeerExtensionIds& peer_ids, std::string& out);

// Variant name with its content, for log lines.
[[nodiscard]] std::string to_debug_string(const ExtensionMessage& message);

}  // namespace vezadivo::peer_protocol::extended
