// KRPC decoding: an envelope pass that decides the kind, then a typed pass for the payload.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_dht/bprotocol.hpp"

namespace vezadivo::dht {
namespace {

using bencode::BencodeReader;
using bencode::BResult;
using bencode::kOptional;
using bencode::kRequired;
using bencode::RecordField;
using bencode::store;

// Turns one KRPC datagram into a Message by reading the same bytes twice. krpc_decode first runs
// krpc_read_pass with void, which skips the contents of "a" and "r" but notes that they were
// there, and checks the keys it found against the value of "y". That check is what lets
// krpc_typed_message dereference the payload or the error of the second pass without testing it.
// In both passes the field tables route each key to a reader that fills a KrpcRawMessage. Its byte
// strings stay views until krpc_typed_message copies them, so the datagram must outlive the call.
constexpr std::size_t kKrpcPeerInfoSize = 6;
// A 20-byte id followed by the 6-byte address; krpc_read_nodes relies on this sum when it cuts an
// entry in two.
constexpr std::size_t kKrpcNodeInfoSize = 26;

// The order matters: krpc_envelope_text uses the value as an index into its array of names, so a
// reordered or added enumerator needs the same change there.
enum class KrpcMessageType { request, response, error };

// The description is a view into the datagram; krpc_typed_message makes the owned copy.
struct KrpcRawError {
  std::int32_t code = 0;
  std::string_view description;
};

// The top-level dictionary. Byte strings are views into the datagram; "a" and "r" are only
// recorded as present unless the pass reads them, and then their record lands in `kind`.
struct KrpcRawMessage {
  // The default does not survive a successful pass, since "y" is a required key.
  KrpcMessageType message_type = KrpcMessageType::request;
  std::string_view transaction_id;
  // Parsed in both passes, unlike "a" and "r", so a malformed "e" fails the decode even when the
  // message is a query.
  std::optional<KrpcRawError> error;
  bool response = false;
  std::optional<std::string_view> method_name;
  bool arguments = false;
  std::optional<std::string_view> version;
  std::optional<SocketAddr> ip;
  // Stays empty after the envelope pass, and also after the typed pass over an error message,
  // which has no "r" to read.
  std::optional<MessageKind> kind;
};

// Returns the bare unexpected rather than a BResult, so one helper serves readers of any result
// type.
std::unexpected<bencode::Error> krpc_fail(std::string message) {
  return std::unexpected(bencode::Error::other(std::move(message)));
}

// Peeks at the first byte so that a value of the wrong bencode type is refused with a message
// naming that type. Only the default branch goes on to read an id; a string of 19 bytes passes the
// peek and is refused by the length check.
BResult<core::HashId20> krpc_read_id(BencodeReader& r) {
  constexpr std::string_view kExpected = "expected a byte array of length 20";
  const std::string_view rest = r.remaining();
  if (rest.empty()) return krpc_fail("empty input");
  switch (rest.front()) {
    case 'i': {
      // The integer is parsed just to quote it in the message, so one that cannot be parsed
      // reports its own error instead.
      auto value = r.read_integer();
      if (!value) return std::unexpected(std::move(value.error()));
      return krpc_fail(fmt::format("invalid type: integer `{}`, {}", *value, kExpected));
    }
    // Maps and lists are refused on their first byte, without reading their contents.
    case 'd':
      return krpc_fail(fmt::format("invalid type: map, {}", kExpected));
    case 'l':
      return krpc_fail(fmt::format("invalid type: sequence, {}", kExpected));
    default:
      break;
  }
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  core::HashId20 id;
  // Must come before the copy, because memcpy takes 20 bytes whatever length the string has.
  if (bytes->size() != id.bytes.size())
    return krpc_fail(fmt::format("invalid length {}, {}", bytes->size(), kExpected));
  std::memcpy(id.bytes.data(), bytes->data(), id.bytes.size());
  return id;
}

// Address bytes in network order, then the port big-endian; the caller has checked the length.
SocketAddr krpc_parse_addr(std::string_view six) {
  std::array<unsigned char, 4> octets{};
  std::memcpy(octets.data(), six.data(), octets.size());
  // The casts to unsigned char come before the shift because plain char may be signed, and a byte
  // such as 0xE1 would then widen to a negative int and spoil the high byte. Bytes 0x1A 0xE1 give
  // 26 * 256 + 225 = 6881.
  const auto hi = static_cast<unsigned char>(six[4]);
  const auto lo = static_cast<unsigned char>(six[5]);
  return SocketAddr(boost::asio::ip::address_v4(octets), static_cast<std::uint16_t>((hi << 8) | lo));
}

// One address as a 6-byte string. It serves "ip" directly and "values" as the reader of a list
// element.
BResult<SocketAddr> krpc_read_peer_info(BencodeReader& r) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != kKrpcPeerInfoSize) {
    return krpc_fail(fmt::format("invalid length {}, expected 6 bytes of peer info", bytes->size()));
  }
  return krpc_parse_addr(*bytes);
}

// Cuts one string into 26-byte entries: 52 bytes give two nodes, at offsets 0 and 26, while 53
// leave a remainder of 1 and are refused. An empty string passes and gives an empty list, which is
// not the same as a missing "nodes" key.
BResult<std::vector<CompactNodeInfo>> krpc_read_nodes(BencodeReader& r) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() % kKrpcNodeInfoSize != 0) {
    return krpc_fail(
        fmt::format("invalid length {}, expected compact node info with length multiple of 26", bytes->size()));
  }
  std::vector<CompactNodeInfo> nodes;
  nodes.reserve(bytes->size() / kKrpcNodeInfoSize);
  for (std::size_t at = 0; at < bytes->size(); at += kKrpcNodeInfoSize) {
    CompactNodeInfo& node = nodes.emplace_back();
    std::memcpy(node.id.bytes.data(), bytes->data() + at, node.id.bytes.size());
    // The id takes bytes 0 to 19 of the entry and the address bytes 20 to 25. The modulo check
    // above guarantees that substr yields the full 6 bytes krpc_parse_addr needs.
    node.addr = krpc_parse_addr(bytes->substr(at + node.id.bytes.size(), kKrpcPeerInfoSize));
  }
  return nodes;
}

// Copies the bytes, so a token stored in a record no longer depends on the datagram.
BResult<ByteString> krpc_read_owned_bytes(BencodeReader& r) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ByteString(*bytes);
}

// "e": exactly [code, description]; a third element is read past before the list is refused.
BResult<KrpcRawError> krpc_read_error_list(BencodeReader& r) {
  constexpr std::string_view kExpected = "expected a list [i32, string]";
  KrpcRawError error;
  std::size_t count = 0;
  auto elements = r.read_list_of([&](BencodeReader& lr) -> BResult<std::monostate> {
    // The count goes up before the branch body runs, so the default branch reports a third element
    // as length 3.
    switch (count++) {
      case 0: {
        auto code = lr.read_signed<std::int32_t>();
        if (!code) return std::unexpected(std::move(code.error()));
        error.code = *code;
        return std::monostate{};
      }
      case 1: {
        auto description = lr.expect_byte_string();
        if (!description) return std::unexpected(std::move(description.error()));
        error.description = *description;
        return std::monostate{};
      }
      default: {
        if (auto skipped = lr.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        return krpc_fail(fmt::format("invalid length {}, {}", count, kExpected));
      }
    }
  });
  if (!elements) return std::unexpected(std::move(elements.error()));
  // Catches lists that are too short, which the callback cannot notice: an empty list leaves 0 and
  // a lone code leaves 1.
  if (count != 2) return krpc_fail(fmt::format("invalid length {}, {}", count, kExpected));
  return error;
}

// Any string but the three single letters is an error, so the switch in krpc_decode meets just the
// three known types.
BResult<void> krpc_read_y(BencodeReader& r, KrpcRawMessage& m) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (*bytes == "q") {
    m.message_type = KrpcMessageType::request;
  } else if (*bytes == "r") {
    m.message_type = KrpcMessageType::response;
  } else if (*bytes == "e") {
    m.message_type = KrpcMessageType::error;
  } else {
    return krpc_fail(R"(invalid value: byte array, expected "q", "e" or "r" bencode string)");
  }
  return {};
}

// Argument and response records. Table order is the order missing keys are reported in.
constexpr RecordField<PingRequest> kKrpcPingFields[] = {
    {"id", kRequired, [](BencodeReader& r, PingRequest& q) { return store(q.id, krpc_read_id(r)); }},
};
constexpr RecordField<FindNodeRequest> kKrpcFindNodeFields[] = {
    {"id", kRequired, [](BencodeReader& r, FindNodeRequest& q) { return store(q.id, krpc_read_id(r)); }},
    {"target", kRequired, [](BencodeReader& r, FindNodeRequest& q) { return store(q.target, krpc_read_id(r)); }},
};
constexpr RecordField<GetPeersRequest> kKrpcGetPeersFields[] = {
    {"id", kRequired, [](BencodeReader& r, GetPeersRequest& q) { return store(q.id, krpc_read_id(r)); }},
    {"info_hash", kRequired, [](BencodeReader& r, GetPeersRequest& q) { return store(q.info_hash, krpc_read_id(r)); }},
};
// Ids are copied into fixed arrays and the token into an owned string, so the finished record
// holds no view into the datagram.
constexpr RecordField<AnnouncePeer> kKrpcAnnouncePeerFields[] = {
    {"id", kRequired, [](BencodeReader& r, AnnouncePeer& q) { return store(q.id, krpc_read_id(r)); }},
    {"implied_port", kRequired,
     [](BencodeReader& r, AnnouncePeer& q) { return store(q.implied_port, r.read_unsigned<std::uint8_t>()); }},
    {"info_hash", kRequired, [](BencodeReader& r, AnnouncePeer& q) { return store(q.info_hash, krpc_read_id(r)); }},
    {"port", kRequired,
     [](BencodeReader& r, AnnouncePeer& q) { return store(q.port, r.read_unsigned<std::uint16_t>()); }},
    {"token", kRequired, [](BencodeReader& r, AnnouncePeer& q) { return store(q.token, krpc_read_owned_bytes(r)); }},
};
// A response does not name the query it answers, so one record covers the answers to all of them.
// That is why only "id" is required and the other keys may be absent.
constexpr RecordField<Response> kKrpcResponseFields[] = {
    {"id", kRequired, [](BencodeReader& r, Response& p) { return store(p.id, krpc_read_id(r)); }},
    {"nodes", kOptional, [](BencodeReader& r, Response& p) { return store(p.nodes, krpc_read_nodes(r)); }},
    {"values", kOptional,
     [](BencodeReader& r, Response& p) { return store(p.values, r.read_list_of(krpc_read_peer_info)); }},
    {"token", kOptional, [](BencodeReader& r, Response& p) { return store(p.token, krpc_read_owned_bytes(r)); }},
};

// The envelope pass reads no payload (Payload = void); a typed pass reads "a" as the method's
// record or "r" as a Response.
template <class Payload>
BResult<void> krpc_read_payload(BencodeReader& r, KrpcRawMessage& m, std::span<const RecordField<Payload>> fields) {
  // A missing required key or a bad value ends the pass here, before `kind` is touched.
  auto payload = r.read_record<Payload>(fields);
  if (!payload) return std::unexpected(std::move(payload.error()));
  m.kind.emplace(std::in_place_type<Payload>, std::move(*payload));
  return {};
}

// Sets the flag before reading, so presence is recorded in either pass. The type chain picks the
// field table at compile time; void and Response match no branch and end in the skip.
template <class Payload>
BResult<void> krpc_read_a(BencodeReader& r, KrpcRawMessage& m) {
  m.arguments = true;
  if constexpr (std::is_same_v<Payload, PingRequest>) {
    return krpc_read_payload<PingRequest>(r, m, kKrpcPingFields);
  } else if constexpr (std::is_same_v<Payload, FindNodeRequest>) {
    return krpc_read_payload<FindNodeRequest>(r, m, kKrpcFindNodeFields);
  } else if constexpr (std::is_same_v<Payload, GetPeersRequest>) {
    return krpc_read_payload<GetPeersRequest>(r, m, kKrpcGetPeersFields);
  } else if constexpr (std::is_same_v<Payload, AnnouncePeer>) {
    return krpc_read_payload<AnnouncePeer>(r, m, kKrpcAnnouncePeerFields);
  } else {
    // The value must still be read past, or the record reader would take its contents for the next
    // key.
    return r.skip_value();
  }
}

// Looks inside the value only when the payload is Response; for void and the four query types it
// is skipped and just the flag remains.
template <class Payload>
BResult<void> krpc_read_r(BencodeReader& r, KrpcRawMessage& m) {
  m.response = true;
  if constexpr (std::is_same_v<Payload, Response>) {
    return krpc_read_payload<Response>(r, m, kKrpcResponseFields);
  } else {
    return r.skip_value();
  }
}

// Puts no limit on length or content: the transaction id is opaque bytes that end up unchanged in
// the Message.
BResult<void> krpc_read_t(BencodeReader& r, KrpcRawMessage& m) {
  return store(m.transaction_id, r.expect_byte_string());
}
BResult<void> krpc_read_e(BencodeReader& r, KrpcRawMessage& m) { return store(m.error, krpc_read_error_list(r)); }
BResult<void> krpc_read_q(BencodeReader& r, KrpcRawMessage& m) { return store(m.method_name, r.expect_byte_string()); }
BResult<void> krpc_read_v(BencodeReader& r, KrpcRawMessage& m) { return store(m.version, r.expect_byte_string()); }
BResult<void> krpc_read_ip(BencodeReader& r, KrpcRawMessage& m) { return store(m.ip, krpc_read_peer_info(r)); }

// One table per payload type, differing just in the readers of "r" and "a". Whether the optional
// keys fit together is left to krpc_decode, because a field reader cannot know which keys are
// still to come.
template <class Payload>
constexpr RecordField<KrpcRawMessage> kKrpcMessageFields[] = {
    {"y", kRequired, krpc_read_y},
    {"t", kRequired, krpc_read_t},
    {"e", kOptional, krpc_read_e},
    {"r", kOptional, krpc_read_r<Payload>},
    {"q", kOptional, krpc_read_q},
    {"a", kOptional, krpc_read_a<Payload>},
    {"v", kOptional, krpc_read_v},
    {"ip", kOptional, krpc_read_ip},
};

// With void the result is the envelope alone; with a payload type `kind` is filled too, provided
// the matching key is there. The views in the result point into `datagram`.
template <class Payload>
Result<KrpcRawMessage> krpc_read_pass(std::string_view datagram) {
  return bencode::bencode_from_bytes(
      datagram, [](BencodeReader& r) { return r.read_record<KrpcRawMessage>(kKrpcMessageFields<Payload>); });
}

template <class T, class Print>
std::string krpc_raw_optional_text(const std::optional<T>& value, Print&& print) {
  return value ? fmt::format("Some({})", print(*value)) : std::string("None");
}

// The envelope as kind-check failures print it; a present "a" or "r" shows only that it is there.
std::string krpc_envelope_text(const KrpcRawMessage& m) {
  constexpr std::string_view kTypeNames[] = {"Request", "Response", "Error"};
  const auto presence = [](bool present) { return present ? std::string("Some(..)") : std::string("None"); };
  const auto error_text = [](const KrpcRawError& e) {
    return fmt::format("ErrorDescription {{ code: {}, description: {} }}", e.code,
                       byte_string_debug_text(e.description));
  };
  return fmt::format(
      "RawMessage {{ message_type: {}, transaction_id: {}, error: {}, response: {}, method_name: {}, arguments: {}, "
      "version: {}, ip: {} }}",
      kTypeNames[static_cast<std::size_t>(m.message_type)], byte_string_debug_text(m.transaction_id),
      krpc_raw_optional_text(m.error, error_text), presence(m.response),
      krpc_raw_optional_text(m.method_name, byte_string_debug_text), presence(m.arguments),
      krpc_raw_optional_text(m.version, byte_string_debug_text),
      krpc_raw_optional_text(m.ip, [](const SocketAddr& a) { return core::endpoint_text(a); }));
}

// The second pass over the whole datagram, now reading the payload that the envelope promised.
template <class Payload>
Result<Message> krpc_typed_message(std::string_view datagram) {
  auto typed = krpc_read_pass<Payload>(datagram);
  if (!typed) return fail(std::move(typed.error()));
  Message message;
  if constexpr (std::is_same_v<Payload, Response>) {
    // Errors share the Response pass. krpc_decode has already refused an error message without "e"
    // or with "r", so here `error` is set and `kind` is empty.
    if (typed->message_type == KrpcMessageType::error) {
      message.kind.emplace<ErrorDescription>(typed->error->code, ByteString(typed->error->description));
    } else {
      message.kind = std::move(*typed->kind);
    }
  } else {
    // The envelope was seen to hold "a" and this pass reads the same bytes, so `kind` is filled by
    // now.
    message.kind = std::move(*typed->kind);
  }
  // The remaining views become owned strings here, which lets the Message outlive the datagram.
  message.transaction_id = ByteString(typed->transaction_id);
  if (typed->version) message.version = ByteString(*typed->version);
  message.ip = typed->ip;
  return message;
}

// The name picks the payload type for the second pass; an unknown one is refused without running
// it. `method` is a view into the same datagram.
Result<Message> krpc_request_message(std::string_view datagram, std::string_view method) {
  if (method == "ping") return krpc_typed_message<PingRequest>(datagram);
  if (method == "find_node") return krpc_typed_message<FindNodeRequest>(datagram);
  if (method == "get_peers") return krpc_typed_message<GetPeersRequest>(datagram);
  if (method == "announce_peer") return krpc_typed_message<AnnouncePeer>(datagram);
  return fail(fmt::format("unsupported method {}", byte_string_debug_text(method)));
}

}  // namespace

// Each case demands the key that carries its payload and refuses those that belong to another
// kind. A message with y = "q" that has "q" and "a" goes on to krpc_request_message; add an "r" to
// it and it fails with the envelope printed in the error.
Result<Message> krpc_decode(std::string_view datagram) {
  auto envelope = krpc_read_pass<void>(datagram);
  if (!envelope) return fail(std::move(envelope.error()));
  const KrpcRawMessage& m = *envelope;
  switch (m.message_type) {
    case KrpcMessageType::request:
      if (!m.arguments || !m.method_name || m.response || m.error) {
        return fail(fmt::format(
            "cannot deserialize message as request, expected exactly \"a\" and \"q\" to be set. Message: {}",
            krpc_envelope_text(m)));
      }
      return krpc_request_message(datagram, *m.method_name);
    case KrpcMessageType::response:
      if (!m.response || m.arguments || m.error) {
        return fail(fmt::format("cannot deserialize message as response, expected exactly \"r\" to be set. Message: {}",
                                krpc_envelope_text(m)));
      }
      return krpc_typed_message<Response>(datagram);
    case KrpcMessageType::error:
      if (!m.error || m.arguments || m.response) {
        return fail(fmt::format("cannot deserialize message as error, expected exactly \"e\" to be set. Message: {}",
                                krpc_envelope_text(m)));
      }
      return krpc_typed_message<Response>(datagram);
  }
  // Reached only if an enumerator is added without a case of its own.
  return fail(Error::bug("unknown KRPC message type"));
}

}  // namespace vezadivo::dht
