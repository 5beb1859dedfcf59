// KRPC, the DHT's message protocol: the message model every part of the node shares, its wire form
// (one bencoded dictionary per datagram) and the printed form that logs use.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo_core/error.hpp"
#include "vezadivo_core/hash_id.hpp"

namespace vezadivo::dht {

// An owned, immutable run of bytes that copies share.
class ByteString {
 public:
  ByteString() = default;
  explicit ByteString(std::string_view bytes) : data_(std::make_shared<const std::string>(bytes)) {}

  [[nodiscard]] std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  [[nodiscard]] std::size_t size() const { return view().size(); }
  [[nodiscard]] bool empty() const { return view().empty(); }

  friend bool operator==(const ByteString& a, const ByteString& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> data_;
};

// A UDP address: IPv4 in every message; IPv4 or IPv6 where the node keeps addresses of its own.
using SocketAddr = boost::asio::ip::udp::endpoint;

struct PingRequest {
  core::HashId20 id;
  friend bool operator==(const PingRequest&, const PingRequest&) = default;
};

struct FindNodeRequest {
  core::HashId20 id;
  core::HashId20 target;
  friend bool operator==(const FindNodeRequest&, const FindNodeRequest&) = default;
};

struct GetPeersRequest {
  core::HashId20 id;
  core::HashId20 info_hash;
  friend bool operator==(const GetPeersRequest&, const GetPeersRequest&) = default;
};

struct AnnouncePeer {
  core::HashId20 id;
  std::uint8_t implied_port = 0;
  core::HashId20 info_hash;
  std::uint16_t port = 0;
  ByteString token;
  friend bool operator==(const AnnouncePeer&, const AnnouncePeer&) = default;
};

// One DHT node as replies list it: its id and IPv4 address.
struct CompactNodeInfo {
  core::HashId20 id;
  SocketAddr addr;
  friend bool operator==(const CompactNodeInfo&, const CompactNodeInfo&) = default;
};

// An absent list stays distinct from an empty one: both are written, differently.
struct Response {
  std::optional<std::vector<SocketAddr>> values;
  core::HashId20 id;
  std::optional<std::vector<CompactNodeInfo>> nodes;
  std::optional<ByteString> token;
  friend bool operator==(const Response&, const Response&) = default;
};

struct ErrorDescription {
  std::int32_t code = 0;
  ByteString description;
  friend bool operator==(const ErrorDescription&, const ErrorDescription&) = default;
};

// The variants in their wire order of declaration: error, get_peers, find_node, response, ping, announce_peer.
using MessageKind =
    std::variant<ErrorDescription, GetPeersRequest, FindNodeRequest, Response, PingRequest, AnnouncePeer>;

struct Message {
  MessageKind kind;
  ByteString transaction_id;
  std::optional<ByteString> version;  // "v"
  std::optional<SocketAddr> ip;       // "ip"
  friend bool operator==(const Message&, const Message&) = default;
};

// Appends the message's datagram to `out`: keys in ascending byte order, absent fields left out.
// Fails only for a message that cannot be put on the wire (an address that is not IPv4).
[[nodiscard]] Result<void> krpc_encode(std::string& out, const Message& message);

// One datagram's message, decoded strictly for every key the node knows and leniently for every
// other key; errors name the path of keys where they happened.
[[nodiscard]] Result<Message> krpc_decode(std::string_view datagram);

// Printed forms, as logs show them: Message { kind: PingRequest { id: … }, transaction_id: …, version:
// None, ip: None }, the kind alone as its payload, and each payload on its own.
[[nodiscard]] std::string debug_text(const Message& message);
[[nodiscard]] std::string debug_text(const MessageKind& kind);
[[nodiscard]] std::string debug_text(const Response& response);
[[nodiscard]] std::string debug_text(const ErrorDescription& error);
// "10.0.0.1:6881=<40 hex digits>".
[[nodiscard]] std::string debug_text(const CompactNodeInfo& node);
// A byte string (transaction id, token, method name, version) as logs print it: nothing when empty,
// "<n bytes, all zeroes>", UTF-8 quoted and escaped, other bytes as "<n bytes, 0x…>" up to 20 bytes
// and "<n bytes>" past that.
[[nodiscard]] std::string byte_string_debug_text(std::string_view bytes);

}  // namespace vezadivo::dht
