// The extended message codec: the extension id byte, then the body of that extension.
#include "vezadivo_peer_protocol/extended/extension_message.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"
#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/writer.hpp"

namespace vezadivo::peer_protocol::extended {
namespace {

// Chooses the right decoder or encoder for an extended message from its one-byte extension id. The
// two directions use different id sets: incoming messages carry the ids we announced in our own
// handshake, outgoing ones the ids the peer announced in its handshake. That is why only
// serializing takes PeerExtensionIds and can fail for lack of them. Incoming ids without a typed
// decoder are kept as a generic bencode node in Dyn, which can be printed and sent again.
std::string debug_node(const bencode::BencodeNode& node) {
  using bencode::BencodeNode;
  if (const auto* bytes = std::get_if<BencodeNode::Bytes>(&node.value)) return detail::debug_bytes(bytes->view());
  if (const auto* integer = std::get_if<BencodeNode::Integer>(&node.value)) return fmt::format("{}", *integer);
  std::string out;
  if (const auto* list = std::get_if<BencodeNode::List>(&node.value)) {
    out = "[";
    for (const auto& element : *list) {
      if (out.size() > 1) out += ", ";
      out += debug_node(element);
    }
    return out + "]";
  }
  // Only a dictionary can be left at this point. If the node type gained another kind without a
  // branch above, the std::get below would throw.
  out = "{";
  for (const auto& [key, value] : std::get<BencodeNode::Dict>(node.value)) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", detail::debug_bytes(key.view()), debug_node(value));
  }
  return out + "}";
}

}  // namespace

// Splits off the id byte and hands the rest to the overload below. A payload of one byte is
// accepted here and gives an empty body, which is then left to the chosen decoder to judge.
Result<ExtensionMessage> extension_message_deserialize(std::string_view payload) {
  if (payload.empty()) return fail("cannot deserialize extended message: can't read first byte");
  return extension_message_deserialize(static_cast<std::uint8_t>(payload.front()), payload.substr(1));
}

Result<ExtensionMessage> extension_message_deserialize(std::uint8_t extension_id, std::string_view body) {
  switch (extension_id) {
    case kHandshakeId: {
      auto handshake = bencode::bencode_from_bytes(body, read_extended_handshake);
      if (!handshake) return std::unexpected(std::move(handshake.error()));
      return ExtensionMessage{std::move(*handshake)};
    }
    case kLocalUtPexId: {
      auto pex = bencode::bencode_from_bytes(body, read_ut_pex);
      if (!pex) return std::unexpected(std::move(pex.error()));
      return ExtensionMessage{std::move(*pex)};
    }
    case kLocalUtMetadataId: {
      // A metadata message may carry raw block bytes after its dictionary, so its own decoder gets
      // the whole body in place of a plain bencode read.
      auto metadata = ut_metadata_deserialize(body);
      if (!metadata) return std::unexpected(std::move(metadata.error()));
      return ExtensionMessage{std::move(*metadata)};
    }
    default: {
      auto node = bencode::bencode_node_from_bytes(body);
      if (!node) return std::unexpected(std::move(node.error()));
      return ExtensionMessage{Dyn{extension_id, std::move(*node)}};
    }
  }
}

// Each branch tests the id before it appends, so when this function returns an error it has added
// nothing to out.
Result<void> extension_message_serialize(const ExtensionMessage& message, const PeerExtensionIds& peer_ids,
                                         std::string& out) {
  // Id 0 is the handshake's alone; a peer that maps an extension to 0 does not take it.
  if (const auto* handshake = std::get_if<ExtendedHandshake>(&message.value)) {
    out += static_cast<char>(kHandshakeId);
    write_extended_handshake(*handshake, out);
  } else if (const auto* metadata = std::get_if<UtMetadata>(&message.value)) {
    if (!peer_ids.ut_metadata || *peer_ids.ut_metadata == 0) {
      return fail("need peer's handshake to serialize ut_metadata");
    }
    // This is the peer's number for the extension, not ours. If the peer mapped ut_metadata to 3,
    // the byte is 3 whatever kLocalUtMetadataId is.
    out += static_cast<char>(*peer_ids.ut_metadata);
    ut_metadata_serialize(*metadata, out);
  } else if (const auto* pex = std::get_if<UtPex>(&message.value)) {
    if (!peer_ids.ut_pex || *peer_ids.ut_pex == 0) {
      return fail("need peer's handshake to serialize ut_pex, or peer does't support ut_pex");
    }
    out += static_cast<char>(*peer_ids.ut_pex);
    write_ut_pex(*pex, out);
  } else {
    const auto& dyn = std::get<Dyn>(message.value);
    // With id 0 the receiver would decode the body as a handshake, so the generic form may not use
    // it.
    if (dyn.id == kHandshakeId) return fail("extension id 0 is reserved for the extended handshake");
    // The id of a Dyn is sent as it stands and is not looked up in peer_ids, so the caller has to
    // set the number the peer expects.
    out += static_cast<char>(dyn.id);
    bencode::BencodeWriter(out).write_node(dyn.node);
  }
  return {};
}

std::string to_debug_string(const ExtensionMessage& message) {
  if (const auto* handshake = std::get_if<ExtendedHandshake>(&message.value)) {
    return fmt::format("Handshake({})", to_debug_string(*handshake));
  }
  if (const auto* metadata = std::get_if<UtMetadata>(&message.value)) {
    return fmt::format("UtMetadata({})", to_debug_string(*metadata));
  }
  if (const auto* pex = std::get_if<UtPex>(&message.value)) return fmt::format("UtPex({})", to_debug_string(*pex));
  const auto& dyn = std::get<Dyn>(message.value);
  return fmt::format("Dyn({}, {})", dyn.id, debug_node(dyn.node));
}

}  // namespace vezadivo::peer_protocol::extended
