// 20- and 32-byte identifiers (info hashes, peer ids, DHT node ids) and their text forms.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "vezadivo_core/error.hpp"

namespace vezadivo::core {

// Raw bytes compared as unsigned numbers from the first byte to the last.
template <std::size_t N>
struct HashId {
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> bytes{};

  static HashId from_bytes(std::span<const std::uint8_t, N> b) {
    HashId id;
    std::memcpy(id.bytes.data(), b.data(), N);
    return id;
  }
  friend auto operator<=>(const HashId&, const HashId&) = default;
  friend bool operator==(const HashId&, const HashId&) = default;
};

using HashId20 = HashId<20>;
using HashId32 = HashId<32>;

// The bytewise XOR of two ids: their distance in the DHT, ordered as ids are.
template <std::size_t N>
[[nodiscard]] HashId<N> xor_distance(const HashId<N>& a, const HashId<N>& b) {
  HashId<N> out;
  for (std::size_t i = 0; i < N; ++i) out.bytes[i] = static_cast<std::uint8_t>(a.bytes[i] ^ b.bytes[i]);
  return out;
}

// The value of one hexadecimal digit of either case, or -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 40 hex digits (either case) or 32 base32 characters.
[[nodiscard]] Result<HashId20> hash_id20_from_str(std::string_view text);
// 64 hex digits (either case) or 56 base32 characters.
[[nodiscard]] Result<HashId32> hash_id32_from_str(std::string_view text);

// Two lower-case hex digits per byte, first byte first: the display form used everywhere.
template <std::size_t N>
[[nodiscard]] std::string hash_id_hex(const HashId<N>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '\0');
  for (std::size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[id.bytes[i] >> 4];
    out[2 * i + 1] = kDigits[id.bytes[i] & 15];
  }
  return out;
}

}  // namespace vezadivo::core

template <std::size_t N>
struct fmt::formatter<vezadivo::core::HashId<N>> : fmt::formatter<std::string_view> {
  auto format(const vezadivo::core::HashId<N>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(vezadivo::core::hash_id_hex(id), ctx);
  }
};

template <std::size_t N>
struct std::hash<vezadivo::core::HashId<N>> {
  std::size_t operator()(const vezadivo::core::HashId<N>& id) const noexcept {
    // Ids are hashes or random: their first bytes are already well mixed.
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};
