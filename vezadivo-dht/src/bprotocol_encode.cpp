// KRPC encoding and the printed forms of messages.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vezadivo_bencode/error.hpp"
#include "vezadivo_bencode/utf8.hpp"
#include "vezadivo_bencode/writer.hpp"
#include "vezadivo_core/display_text.hpp"
#include "vezadivo_core/quoted.hpp"
#include "vezadivo_dht/bprotocol.hpp"

namespace vezadivo::dht {
namespace {

using bencode::BencodeWriter;
using bencode::SerError;
using bencode::SResult;

// Writes a Message as one bencoded KRPC dictionary, and renders messages as readable text.
// krpc_encode wraps the caller's string in a BencodeWriter; krpc_write_message then visits the
// kind to write "y" and the payload, and adds the transaction id and the optional version and
// address. The first failure is passed straight up and may leave dictionaries half written, which
// is why krpc_encode cuts the buffer back. The text half is a set of debug_text overloads sharing
// helpers for optionals, lists and raw bytes.
constexpr std::size_t kKrpcAddrSize = 6;
// 20 id bytes plus the 6 of the address; like the constant above, it only reserves room and checks
// nothing.
constexpr std::size_t kKrpcNodeSize = 26;

// The span points into `id`, so the id must outlive its use; the callers pass ids held in the
// message being written.
std::span<const std::uint8_t> krpc_id_bytes(const core::HashId20& id) { return id.bytes; }

// The 6-byte form of "ip" and of every entry of "values"; appends nothing for an address that has none.
SResult krpc_append_addr(std::string& out, const SocketAddr& addr) {
  // Tested before anything is appended and before to_v4, which throws for an IPv6 address. An
  // IPv4-mapped IPv6 address is not v4 by this test and is refused too.
  if (!addr.address().is_v4()) {
    return std::unexpected(
        SerError{fmt::format("cannot encode {}: KRPC carries IPv4 addresses only", core::endpoint_text(addr))});
  }
  const auto octets = addr.address().to_v4().to_bytes();
  out.append(reinterpret_cast<const char*>(octets.data()), octets.size());
  // High byte first: port 6881 is 0x1AE1, so 0x1A goes out and then 0xE1.
  out += static_cast<char>(addr.port() >> 8);
  out += static_cast<char>(addr.port() & 0xFF);
  return {};
}

// Builds the address in a local string first, because a bencoded string starts with its length and
// a refused address must not leave a partial value.
SResult krpc_write_addr(BencodeWriter& w, const SocketAddr& addr) {
  std::string bytes;
  bytes.reserve(kKrpcAddrSize);
  if (auto appended = krpc_append_addr(bytes, addr); !appended) return appended;
  w.write_bytes(bytes);
  return {};
}

// All entries go into one string, so a single address that is not IPv4 fails the whole list before
// any of it reaches the writer. Two nodes make a string of 52 bytes, and an empty list makes an
// empty string.
SResult krpc_write_nodes(BencodeWriter& w, const std::vector<CompactNodeInfo>& nodes) {
  std::string bytes;
  bytes.reserve(kKrpcNodeSize * nodes.size());
  for (const CompactNodeInfo& node : nodes) {
    bytes.append(reinterpret_cast<const char*>(node.id.bytes.data()), node.id.bytes.size());
    if (auto appended = krpc_append_addr(bytes, node.addr); !appended) return appended;
  }
  w.write_bytes(bytes);
  return {};
}

// The "a" dictionary of each query.
struct KrpcArgumentsWriter {
  // Borrowed from krpc_write_query, which opens the dictionary and ends it after the fields are
  // in.
  bencode::DictWriter& dict;
  SResult operator()(const PingRequest& q) const { return dict.struct_field("id", krpc_id_bytes(q.id)); }
  SResult operator()(const FindNodeRequest& q) const {
    if (auto done = dict.struct_field("id", krpc_id_bytes(q.id)); !done) return done;
    return dict.struct_field("target", krpc_id_bytes(q.target));
  }
  SResult operator()(const GetPeersRequest& q) const {
    if (auto done = dict.struct_field("id", krpc_id_bytes(q.id)); !done) return done;
    return dict.struct_field("info_hash", krpc_id_bytes(q.info_hash));
  }
  SResult operator()(const AnnouncePeer& q) const {
    if (auto done = dict.struct_field("id", krpc_id_bytes(q.id)); !done) return done;
    if (auto done = dict.struct_field("implied_port", q.implied_port); !done) return done;
    if (auto done = dict.struct_field("info_hash", krpc_id_bytes(q.info_hash)); !done) return done;
    if (auto done = dict.struct_field("port", q.port); !done) return done;
    return dict.struct_field("token", q.token.view());
  }
};

// Opens and ends the argument dictionary inside the callback, as the value of "a". The fields
// follow from the type of `query` and the name from `method`; nothing here compares the two, so
// the caller must pass a matching pair.
template <class Query>
SResult krpc_write_query(bencode::DictWriter& top, std::string_view method, const Query& query) {
  if (auto done = top.struct_field("y", std::string_view("q")); !done) return done;
  if (auto done = top.struct_field("q", method); !done) return done;
  return top.struct_field("a", [&](BencodeWriter& w) -> SResult {
    auto args = w.dict_begin();
    if (auto done = KrpcArgumentsWriter{args}(query); !done) return done;
    return args.end();
  });
}

// An unset optional leaves its key out, while a set but empty list is still written, so a receiver
// can tell the two apart.
SResult krpc_write_response(bencode::DictWriter& top, const Response& response) {
  if (auto done = top.struct_field("y", std::string_view("r")); !done) return done;
  return top.struct_field("r", [&](BencodeWriter& w) -> SResult {
    auto r = w.dict_begin();
    if (response.values) {
      auto done =
          r.struct_field("values", [&](BencodeWriter& vw) { return vw.write_list(*response.values, krpc_write_addr); });
      if (!done) return done;
    }
    if (auto done = r.struct_field("id", krpc_id_bytes(response.id)); !done) return done;
    if (response.nodes) {
      auto done = r.struct_field("nodes", [&](BencodeWriter& nw) { return krpc_write_nodes(nw, *response.nodes); });
      if (!done) return done;
    }
    if (response.token) {
      if (auto done = r.struct_field("token", response.token->view()); !done) return done;
    }
    return r.end();
  });
}

SResult krpc_write_error(bencode::DictWriter& top, const ErrorDescription& error) {
  if (auto done = top.struct_field("y", std::string_view("e")); !done) return done;
  return top.struct_field("e", [&](BencodeWriter& w) -> SResult {
    // write_raw supplies the opening and closing marks of the list around its two elements: code
    // 201 with the description "abc" becomes li201e3:abce.
    w.write_raw("l");
    w.write_int(error.code);
    w.write_bytes(error.description.view());
    w.write_raw("e");
    return {};
  });
}

// The keys that the kind decides: "y" and one of "e", "r" or "q" with "a".
struct KrpcKindWriter {
  bencode::DictWriter& top;
  // These names must match the ones krpc_request_message compares with, or an encoded query would
  // be refused on decoding.
  SResult operator()(const PingRequest& q) const { return krpc_write_query(top, "ping", q); }
  SResult operator()(const FindNodeRequest& q) const { return krpc_write_query(top, "find_node", q); }
  SResult operator()(const GetPeersRequest& q) const { return krpc_write_query(top, "get_peers", q); }
  SResult operator()(const AnnouncePeer& q) const { return krpc_write_query(top, "announce_peer", q); }
  SResult operator()(const Response& r) const { return krpc_write_response(top, r); }
  SResult operator()(const ErrorDescription& e) const { return krpc_write_error(top, e); }
};

// Writes "t" even when it is empty, but "v" and "ip" only when set. An `ip` that is not IPv4 fails
// after the payload has been written, so the caller must drop the partial output.
SResult krpc_write_message(BencodeWriter& writer, const Message& message) {
  auto top = writer.dict_begin();
  const auto kind_written = std::visit(KrpcKindWriter{top}, message.kind);
  if (!kind_written) return kind_written;
  if (auto done = top.struct_field("t", message.transaction_id.view()); !done) return done;
  if (message.version) {
    if (auto done = top.struct_field("v", message.version->view()); !done) return done;
  }
  if (message.ip) {
    if (auto done = top.struct_field("ip", [&](BencodeWriter& w) { return krpc_write_addr(w, *message.ip); }); !done) {
      return done;
    }
  }
  return top.end();
}

// Printed forms.

template <class T, class Print>
std::string krpc_optional_text(const std::optional<T>& value, Print&& print) {
  if (!value) return "None";
  return fmt::format("Some({})", print(*value));
}

// `print` turns one item into text. An empty vector gives [], which stays distinct from the None
// of an unset optional.
template <class T, class Print>
std::string krpc_list_text(const std::vector<T>& items, Print&& print) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += print(items[i]);
  }
  out += ']';
  return out;
}

std::string krpc_bytes_text(const ByteString& bytes) { return byte_string_debug_text(bytes.view()); }

// Address first, then "=" and the id in hex; also the form of each entry when a response prints
// its nodes.
std::string krpc_node_text(const CompactNodeInfo& node) {
  return fmt::format("{}={}", core::endpoint_text(node.addr), core::hash_id_hex(node.id));
}

std::string krpc_addr_text(const SocketAddr& addr) { return core::endpoint_text(addr); }

// Each alternative of MessageKind needs an overload in this set, since the visitor in debug_text
// calls it with whichever payload is held.
std::string krpc_payload_text(const PingRequest& q) { return fmt::format("PingRequest {{ id: {} }}", q.id); }
std::string krpc_payload_text(const FindNodeRequest& q) {
  return fmt::format("FindNodeRequest {{ id: {}, target: {} }}", q.id, q.target);
}
std::string krpc_payload_text(const GetPeersRequest& q) {
  return fmt::format("GetPeersRequest {{ id: {}, info_hash: {} }}", q.id, q.info_hash);
}
std::string krpc_payload_text(const AnnouncePeer& q) {
  return fmt::format("AnnouncePeer {{ id: {}, implied_port: {}, info_hash: {}, port: {}, token: {} }}", q.id,
                     q.implied_port, q.info_hash, q.port, krpc_bytes_text(q.token));
}
// Resolves to the debug_text for Response as the exact match. The one for MessageKind would visit
// the payload and come back here without end.
std::string krpc_payload_text(const Response& r) { return debug_text(r); }
std::string krpc_payload_text(const ErrorDescription& e) { return debug_text(e); }

}  // namespace

Result<void> krpc_encode(std::string& out, const Message& message) {
  // Taken before the writer can append: if `out` already holds 10 bytes, a failure midway resizes
  // it back to those 10.
  const std::size_t start = out.size();
  BencodeWriter writer(out);
  if (auto written = krpc_write_message(writer, message); !written) {
    // Nothing of a message that cannot be written stays in the caller's buffer.
    out.resize(start);
    return fail(written.error().kind);
  }
  return {};
}

// Empty input gives an empty text without quotes. Bytes that fail the UTF-8 check are printed by
// core::quoted; valid text goes to render_key, and so does a run of zero bytes, which skips the
// check.
std::string byte_string_debug_text(std::string_view bytes) {
  if (bytes.empty()) return {};
  const bool all_zero = bytes.find_first_not_of('\0') == std::string_view::npos;
  if (!all_zero && !bencode::check_utf8(bytes)) return core::quoted(bytes);
  return bencode::render_key(bytes);
}

std::string debug_text(const Message& message) {
  return fmt::format("Message {{ kind: {}, transaction_id: {}, version: {}, ip: {} }}", debug_text(message.kind),
                     krpc_bytes_text(message.transaction_id), krpc_optional_text(message.version, krpc_bytes_text),
                     krpc_optional_text(message.ip, krpc_addr_text));
}

std::string debug_text(const MessageKind& kind) {
  return std::visit([](const auto& payload) { return krpc_payload_text(payload); }, kind);
}

// Prints the fields in the order krpc_write_response writes them, with `values` ahead of `id`;
// unset ones appear as None instead of being left out.
std::string debug_text(const Response& response) {
  const auto values_text = [](const std::vector<SocketAddr>& v) { return krpc_list_text(v, krpc_addr_text); };
  const auto nodes_text = [](const std::vector<CompactNodeInfo>& n) { return krpc_list_text(n, krpc_node_text); };
  return fmt::format(
      "Response {{ values: {}, id: {}, nodes: {}, token: {} }}", krpc_optional_text(response.values, values_text),
      response.id, krpc_optional_text(response.nodes, nodes_text), krpc_optional_text(response.token, krpc_bytes_text));
}

std::string debug_text(const ErrorDescription& error) {
  return fmt::format("ErrorDescription {{ code: {}, description: {} }}", error.code,
                     krpc_bytes_text(error.description));
}

std::string debug_text(const CompactNodeInfo& node) { return krpc_node_text(node); }

}  // namespace vezadivo::dht
