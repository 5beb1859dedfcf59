// Peer id generation and client recognition.
#include "vezadivo_core/peer_id.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstring>

#include "vezadivo_core/random.hpp"

namespace vezadivo::core {
namespace {

// Builds 20-byte peer ids and recognises the client behind one. Both directions share a layout: a
// dash, two code bytes, four version symbols, a dash, then 12 further bytes. A version number is
// written as the symbol at that position in kPeerIdAlphabet, and this lookup turns the symbol back
// into its position when an id is decoded.
std::optional<std::uint8_t> alphabet_value(std::uint8_t c) {
  const auto pos = kPeerIdAlphabet.find(static_cast<char>(c));
  if (pos == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(pos);
}

}  // namespace

HashId20 peer_id_with_random_tail(std::span<const std::uint8_t, 8> prefix) {
  HashId20 id;
  std::memcpy(id.bytes.data(), prefix.data(), prefix.size());
  // Starts right behind the 8 prefix bytes and fills the other 12, so the prefix stays intact.
  fill_random_bytes(std::span(id.bytes).subspan(8));
  return id;
}

HashId20 generate_peer_id(std::array<char, 2> client_code, std::array<std::uint8_t, 4> version) {
  std::array<std::uint8_t, 8> prefix{};
  prefix[0] = '-';
  prefix[1] = static_cast<std::uint8_t>(client_code[0]);
  prefix[2] = static_cast<std::uint8_t>(client_code[1]);
  for (std::size_t i = 0; i < 4; ++i) {
    // Each version number is an index into the alphabet, so callers must keep it below the
    // alphabet's size.
    assert(version[i] < kPeerIdAlphabet.size());
    prefix[3 + i] = static_cast<std::uint8_t>(kPeerIdAlphabet[version[i]]);
  }
  prefix[7] = '-';
  return peer_id_with_random_tail(prefix);
}

// Only the first 8 bytes are examined. An id without both dashes, or with a version symbol outside
// the alphabet, gives no result, while an unknown client code is still returned as Other with its
// two bytes.
std::optional<AzureusStyle> decode_peer_client(const HashId20& peer_id) {
  const auto& b = peer_id.bytes;
  if (b[0] != '-' || b[7] != '-') return std::nullopt;
  AzureusStyle out{PeerClientKind::Tag::Other, {}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto v = alphabet_value(b[3 + i]);
    if (!v) return std::nullopt;
    out.version[i] = *v;
  }
  using Tag = PeerClientKind::Tag;
  // Views the two code bytes in place. The comparison respects case, which is why "LT" and "lt"
  // are both listed.
  const std::string_view code(reinterpret_cast<const char*>(&b[1]), 2);
  if (code == "DE") out.kind = Tag::Deluge;
  else if (code == "LT" || code == "lt") out.kind = Tag::LibTorrent;
  else if (code == "TR") out.kind = Tag::Transmission;
  else if (code == "qB") out.kind = Tag::QBittorrent;
  else if (code == "UT") out.kind = Tag::UTorrent;
  else if (code == "Tv") out.kind = Tag::Tovik;
  else out.kind = PeerClientKind::other(b[1], b[2]);
  return out;
}

std::string PeerClientKind::debug_text() const {
  switch (tag_) {
    case Tag::Deluge: return "Deluge";
    case Tag::LibTorrent: return "LibTorrent";
    case Tag::Transmission: return "Transmission";
    case Tag::QBittorrent: return "QBittorrent";
    case Tag::UTorrent: return "UTorrent";
    case Tag::Tovik: return "Tovik";
    case Tag::Other: break;
  }
  return fmt::format("Other([{}, {}])", code_[0], code_[1]);
}

std::string AzureusStyle::debug_text() const {
  return fmt::format("AzureusStyle {{ kind: {}, version: [{}, {}, {}, {}] }}", kind.debug_text(), version[0],
                     version[1], version[2], version[3]);
}

}  // namespace vezadivo::core
