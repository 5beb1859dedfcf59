// Reading, writing and printing the extended handshake.
#include "vezadivo_peer_protocol/extended/extended_handshake.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "debug_text.hpp"

namespace vezadivo::peer_protocol::extended {
namespace {

using bencode::BencodeNode;
using bencode::BencodeReader;
using bencode::BResult;
using bencode::kOptional;
using bencode::kRequired;
using bencode::RecordField;
namespace ip = boost::asio::ip;

// Turns the bencoded extended handshake into an ExtendedHandshake and back, and renders it as text
// for logs. Reading is driven by a table that pairs each key with a small reader, which checks the
// value and stores it in the struct. Writing goes through the struct by hand and leaves out the
// optional fields that are unset. The m map ties the two directions together: ours tells the peer
// which ids to use towards us, and peer_extension_ids pulls from the peer's the ids we must use
// towards them.
std::unexpected<bencode::Error> decode_error(std::string message) {
  return std::unexpected(bencode::Error::other(std::move(message)));
}

// Copies exactly N bytes without looking at the length of the input, so callers must check the
// size first. The address readers here do that with an exact comparison before each call.
template <std::size_t N>
std::array<unsigned char, N> to_array(std::string_view bytes) {
  std::array<unsigned char, N> out{};
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

// Names map to ids 0..255; a later name given again wins.
BResult<void> read_m(BencodeReader& r, ExtendedHandshake& h) {
  // The first byte is tested before the node is parsed, so the std::get for a dictionary below
  // cannot meet another kind. The empty test must come first, since front() on an empty view is
  // undefined.
  if (r.remaining().empty() || r.remaining().front() != 'd') return decode_error("expected bencode dict");
  auto node = r.read_node();
  if (!node) return std::unexpected(std::move(node.error()));
  for (const auto& [name, value] : std::get<BencodeNode::Dict>(node->value)) {
    const auto* id = std::get_if<BencodeNode::Integer>(&value.value);
    // One value that is not an integer fails the whole handshake; the entry is not skipped.
    if (id == nullptr) return decode_error("expected bencode int");
    // The range test precedes the cast, which would otherwise turn 256 into 0 and so look like a
    // disabled extension. An explicit 0 passes and is stored, and peer_extension_ids gives it its
    // meaning.
    if (!std::in_range<std::uint8_t>(*id)) return decode_error(fmt::format("invalid value: integer `{}`, expected u8", *id));
    h.m.insert_or_assign(ByteString(name.view()), static_cast<std::uint8_t>(*id));
  }
  return {};
}

// The key names no address family, so the length decides: 4 bytes make an IPv4 address, 16 an IPv6
// address, and another length such as 6 is an error.
BResult<void> read_yourip(BencodeReader& r, ExtendedHandshake& h) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() == 4) {
    h.yourip = ip::address_v4(to_array<4>(*bytes));
  } else if (bytes->size() == 16) {
    h.yourip = ip::address_v6(to_array<16>(*bytes));
  } else {
    return decode_error("expecting 4 or 16 bytes of ipv4 or ipv6");
  }
  return {};
}

BResult<void> read_ipv6(BencodeReader& r, ExtendedHandshake& h) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Unlike yourip, this key has a fixed family, so a 4-byte value is refused here, just as
  // read_ipv4 refuses 16 bytes.
  if (bytes->size() != 16) return decode_error("expecting 16 bytes of ipv6");
  h.ipv6 = ip::address_v6(to_array<16>(*bytes));
  return {};
}

BResult<void> read_ipv4(BencodeReader& r, ExtendedHandshake& h) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != 4) return decode_error("expecting 4 bytes of ipv4");
  h.ipv4 = ip::address_v4(to_array<4>(*bytes));
  return {};
}

// Takes the bytes as they come, with no check that they are readable text. That is why
// to_debug_string passes them through debug_bytes.
BResult<void> read_v(BencodeReader& r, ExtendedHandshake& h) {
  auto bytes = r.expect_byte_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  h.v = ByteString(*bytes);
  return {};
}

// Only m is marked required. Numbers are read straight into the width of their field, and
// complete_ago is the one read as signed. A key added here also needs a line in
// write_extended_handshake and in to_debug_string, as neither uses this table.
constexpr RecordField<ExtendedHandshake> kHandshakeFields[] = {
    {"m", kRequired, read_m},
    {"p", kOptional,
     [](BencodeReader& r, ExtendedHandshake& h) { return store(h.p, r.read_unsigned<std::uint32_t>()); }},
    {"v", kOptional, read_v},
    {"yourip", kOptional, read_yourip},
    {"ipv6", kOptional, read_ipv6},
    {"ipv4", kOptional, read_ipv4},
    {"reqq", kOptional,
     [](BencodeReader& r, ExtendedHandshake& h) { return store(h.reqq, r.read_unsigned<std::uint32_t>()); }},
    {"metadata_size", kOptional,
     [](BencodeReader& r, ExtendedHandshake& h) { return store(h.metadata_size, r.read_unsigned<std::uint32_t>()); }},
    {"complete_ago", kOptional,
     [](BencodeReader& r, ExtendedHandshake& h) { return store(h.complete_ago, r.read_signed<std::int32_t>()); }},
    {"upload_only", kOptional,
     [](BencodeReader& r, ExtendedHandshake& h) { return store(h.upload_only, r.read_unsigned<std::uint32_t>()); }},
};

// Gives the raw address in network byte order, 4 or 16 bytes long, which are the lengths the
// readers above accept. What is written here can therefore be read back by them.
std::string address_bytes(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return std::string(b.begin(), b.end());
}

// Calls show only when there is a value, so the callbacks never handle the absent case. A port of
// 6881 prints as Some(6881), an unset one as None.
template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
  return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

}  // namespace

// These ids are the ones the peer puts on messages it sends to us. extension_message_deserialize
// switches on the same constants, so a new entry here also needs a case there.
ExtendedHandshake local_extension_ids() {
  ExtendedHandshake h;
  h.m.emplace(ByteString("ut_metadata"), kLocalUtMetadataId);
  h.m.emplace(ByteString("ut_pex"), kLocalUtPexId);
  return h;
}

ExtendedHandshake our_extended_handshake(const ip::address& peer_ip, std::optional<std::uint64_t> info_length) {
  ExtendedHandshake h = local_extension_ids();
  h.v = ByteString("tovik 8.1.1");
  h.yourip = peer_ip;
  // The size is announced only when it is known, not zero and fits 32 bits. Without the upper
  // bound, a length of 4294967296 would be cast to 0; as it is, the field stays unset.
  if (info_length && *info_length >= 1 && *info_length <= std::numeric_limits<std::uint32_t>::max()) {
    h.metadata_size = static_cast<std::uint32_t>(*info_length);
  }
  return h;
}

PeerExtensionIds peer_extension_ids(const ExtendedHandshake& handshake) {
  // Id 0 disables an extension: the peer does not take it.
  const auto id_of = [&](std::string_view name) -> std::optional<std::uint8_t> {
    const auto it = handshake.m.find(name);
    // A name the peer never listed and one it mapped to 0 give the same empty result, so later
    // code has a single case to test.
    if (it == handshake.m.end() || it->second == 0) return std::nullopt;
    return it->second;
  };
  // The values are matched to members by position and have the same type. Swapping them would
  // still compile, but each extension would go out under the other's id.
  return PeerExtensionIds{id_of("ut_metadata"), id_of("ut_pex")};
}

BResult<ExtendedHandshake> read_extended_handshake(BencodeReader& reader) {
  return reader.read_record<ExtendedHandshake>(kHandshakeFields);
}

// Adds to the end of out and does not clear it, because the caller has already put the extension
// id there.
void write_extended_handshake(const ExtendedHandshake& h, std::string& out) {
  // Only integers and byte strings go in, and writing into memory cannot fail.
  bencode::BencodeWriter writer(out);
  // m is written even when the map is empty, since the field table marks it as required for the
  // reader.
  auto dict = writer.dict_begin();
  (void)dict.struct_field("m", [&](bencode::BencodeWriter& w) -> bencode::SResult {
    auto m = w.dict_begin();
    for (const auto& [name, id] : h.m) {
      if (auto k = m.map_key(name.view()); !k) return k;
      if (auto v = m.map_value(id); !v) return v;
    }
    return m.end();
  });
  if (h.p) (void)dict.struct_field("p", *h.p);
  if (h.v) (void)dict.struct_field("v", h.v->view());
  // Addresses go out as raw bytes, not as text, so an IPv4 yourip takes 4 bytes and the peer can
  // tell the family from the length.
  if (h.yourip) (void)dict.struct_field("yourip", address_bytes(*h.yourip));
  if (h.ipv6) (void)dict.struct_field("ipv6", address_bytes(*h.ipv6));
  if (h.ipv4) (void)dict.struct_field("ipv4", address_bytes(*h.ipv4));
  if (h.reqq) (void)dict.struct_field("reqq", *h.reqq);
  if (h.metadata_size) (void)dict.struct_field("metadata_size", *h.metadata_size);
  if (h.complete_ago) (void)dict.struct_field("complete_ago", *h.complete_ago);
  if (h.upload_only) (void)dict.struct_field("upload_only", *h.upload_only);
  (void)dict.end();
}

std::string to_debug_string(const ExtendedHandshake& h) {
  std::string m = "{";
  for (const auto& [name, id] : h.m) {
    // The string starts as a single brace, so a size above 1 means an entry is already there and a
    // comma is due.
    if (m.size() > 1) m += ", ";
    m += fmt::format("{}: {}", detail::debug_bytes(name.view()), id);
  }
  m += "}";
  const auto num = [](auto n) { return fmt::format("{}", n); };
  const auto addr = [](const auto& a) { return a.to_string(); };
  return fmt::format(
      "ExtendedHandshake {{ m: {}, p: {}, v: {}, yourip: {}, ipv6: {}, ipv4: {}, reqq: {}, metadata_size: {}, "
      "complete_ago: {}, upload_only: {} }}",
      m, debug_optional(h.p, num),
      debug_optional(h.v, [](const ByteString& b) { return detail::debug_bytes(b.view()); }),
      debug_optional(h.yourip, addr), debug_optional(h.ipv6, addr), debug_optional(h.ipv4, addr),
      debug_optional(h.reqq, num), debug_optional(h.metadata_size, num), debug_optional(h.complete_ago, num),
      debug_optional(h.upload_only, num));
}

}  // namespace vezadivo::peer_protocol::extended
