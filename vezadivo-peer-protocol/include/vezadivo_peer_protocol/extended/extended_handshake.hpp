// ExtendedHandshake: the dictionary that opens the extension protocol, and the peer's ids in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "vezadivo_bencode/reader.hpp"
#include "vezadivo_bencode/writer.hpp"
#include "vezadivo_core/error.hpp"
#include "vezadivo_peer_protocol/extended/byte_string.hpp"

namespace vezadivo::peer_protocol::extended {

// Extension name to the id under which the sender wants to receive it. Id 0 means the sender does
// not take that extension.
using ExtensionIdMap = std::unordered_map<ByteString, std::uint8_t, ByteStringHash, ByteStringEqual>;

struct ExtendedHandshake {
  ExtensionIdMap m;
  std::optional<std::uint32_t> p;
  std::optional<ByteString> v;
  std::optional<boost::asio::ip::address> yourip;
  std::optional<boost::asio::ip::address_v6> ipv6;
  std::optional<boost::asio::ip::address_v4> ipv4;
  std::optional<std::uint32_t> reqq;
  std::optional<std::uint32_t> metadata_size;
  std::optional<std::int32_t> complete_ago;
  std::optional<std::uint32_t> upload_only;

  friend bool operator==(const ExtendedHandshake&, const ExtendedHandshake&) = default;
};

// The peer's ids for the extensions that we send; absent when the peer did not name them.
struct PeerExtensionIds {
  std::optional<std::uint8_t> ut_metadata;
  std::optional<std::uint8_t> ut_pex;
  friend bool operator==(const PeerExtensionIds&, const PeerExtensionIds&) = default;
};

// The ids under which we receive each extension; they never change.
inline constexpr std::uint8_t kLocalUtMetadataId = 3;
inline constexpr std::uint8_t kLocalUtPexId = 1;

// "m" with "ut_metadata" 3 and "ut_pex" 1, every other field absent.
[[nodiscard]] ExtendedHandshake local_extension_ids();

// Our handshake as a connection sends it: local_extension_ids with our client name, the peer's
// address and, when known and between 1 and 4294967295 bytes, the info dictionary's length.
[[nodiscard]] ExtendedHandshake our_extended_handshake(const boost::asio::ip::address& peer_ip,
                                                       std::optional<std::uint64_t> info_length);

[[nodiscard]] PeerExtensionIds peer_extension_ids(const ExtendedHandshake& handshake);

// Reads the handshake dictionary at the reader's cursor; byte strings view the input.
[[nodiscard]] bencode::BResult<ExtendedHandshake> read_extended_handshake(bencode::BencodeReader& reader);

// Appends the handshake dictionary, keys in byte order.
void write_extended_handshake(const ExtendedHandshake& handshake, std::string& out);

// A record named ExtendedHandshake with its ten fields, for log lines.
[[nodiscard]] std::string to_debug_string(const ExtendedHandshake& handshake);

}  // namespace vezadivo::peer_protocol::extended
