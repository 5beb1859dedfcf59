// Azureus-style peer ids: making our own and recognising other clients'.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vezadivo_core/hash_id.hpp"

namespace vezadivo::core {

// Version characters; a character's value is its position here.
inline constexpr std::string_view kPeerIdAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-";

// Our client code and versions: peer ids start "-Tv8110-", DHT node ids "-Tv5310-".
inline constexpr std::array<char, 2> kClientCode = {'T', 'v'};
inline constexpr std::array<std::uint8_t, 4> kPeerIdVersion = {8, 1, 1, 0};
inline constexpr std::array<std::uint8_t, 4> kDhtNodeIdVersion = {5, 3, 1, 0};

// "-", the client code, four version characters, "-", then 12 fresh random bytes.
// Every version value must be below 64 (callers pass constants).
[[nodiscard]] HashId20 generate_peer_id(std::array<char, 2> client_code, std::array<std::uint8_t, 4> version);

// The eight prefix bytes followed by 12 fresh random bytes.
[[nodiscard]] HashId20 peer_id_with_random_tail(std::span<const std::uint8_t, 8> prefix);

class PeerClientKind {
 public:
  enum class Tag { Deluge, LibTorrent, Transmission, QBittorrent, UTorrent, Tovik, Other };

  constexpr PeerClientKind(Tag tag) : tag_(tag) {}  // NOLINT: implicit by design
  static constexpr PeerClientKind other(std::uint8_t b1, std::uint8_t b2) {
    PeerClientKind k(Tag::Other);
    k.code_ = {b1, b2};
    return k;
  }

  [[nodiscard]] constexpr Tag tag() const { return tag_; }
  // The two code bytes; meaningful for Other.
  [[nodiscard]] constexpr std::array<std::uint8_t, 2> code() const { return code_; }
  // The variant name; Other is followed by its code bytes, as in "Other([88, 88])".
  [[nodiscard]] std::string debug_text() const;

  friend constexpr bool operator==(const PeerClientKind&, const PeerClientKind&) = default;

 private:
  Tag tag_;
  std::array<std::uint8_t, 2> code_{};
};

struct AzureusStyle {
  PeerClientKind kind;
  std::array<std::uint8_t, 4> version{};  // each 0..63

  // "AzureusStyle { kind: QBittorrent, version: [4, 6, 5, 0] }"
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const AzureusStyle&, const AzureusStyle&) = default;
};

// The client behind a peer id, when the id is Azureus-style; otherwise nothing.
[[nodiscard]] std::optional<AzureusStyle> decode_peer_client(const HashId20& peer_id);

}  // namespace vezadivo::core
