// Reading 20- and 32-byte ids from their hex and base32 text forms.
#include "vezadivo_core/hash_id.hpp"

#include <optional>

#include <fmt/format.h>

namespace vezadivo::core {
namespace {

// The character starting at byte `pos`; a broken UTF-8 sequence reads as U+FFFD.
char32_t code_point_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return lead;
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) return 0xFFFD;
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if (b < lo || b > hi) return 0xFFFD;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// A quoted character literal: printable ASCII as itself, everything else escaped, so the
// message stays one readable ASCII line whatever the input held.
std::string char_literal(char32_t c) {
  switch (c) {
    case '\0': return R"('\0')";
    case '\t': return R"('\t')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\'': return R"('\'')";
    case '\\': return R"('\\')";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
}

template <std::size_t N>
Result<HashId<N>> from_hex(std::string_view text) {
  HashId<N> id;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      return fail(fmt::format("Invalid character {} at position {}", char_literal(code_point_at(text, i)), i));
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 |
                                            hex_digit_value(text[2 * i + 1]));
  }
  return id;
}

int base32_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

struct Base32Failure {
  std::string_view kind;
  std::size_t position;
};

// RFC 4648 base32, upper case, padded to groups of eight; padding only ends the last group.
// Positions: the first bad symbol; the first "=" of a group with a padding count that no byte
// count gives; the last significant symbol when its unused bits are not zero.
std::optional<Base32Failure> base32_decode(std::string_view text, std::string& out) {
  // Bytes carried by a group with this many significant symbols; 0 where none fits.
  static constexpr std::size_t kBytesFor[9] = {0, 0, 1, 0, 2, 3, 0, 4, 5};
  if (text.size() % 8 != 0) return Base32Failure{"invalid length", text.size() - text.size() % 8};
  for (std::size_t group = 0; group < text.size(); group += 8) {
    std::size_t significant = 8;
    if (group + 8 == text.size()) {
      while (significant > 0 && text[group + significant - 1] == '=') --significant;
    }
    std::uint64_t acc = 0;
    for (std::size_t k = 0; k < significant; ++k) {
      const int v = base32_value(static_cast<unsigned char>(text[group + k]));
      if (v < 0) return Base32Failure{"invalid symbol", group + k};
      acc = acc << 5 | static_cast<std::uint64_t>(v);
    }
    const std::size_t bytes = kBytesFor[significant];
    if (bytes == 0) return Base32Failure{"invalid padding length", group + significant};
    const std::size_t unused = significant * 5 - bytes * 8;
    if ((acc & ((std::uint64_t{1} << unused) - 1)) != 0) {
      return Base32Failure{"non-zero trailing bits", group + significant - 1};
    }
    acc >>= unused;
    for (std::size_t b = bytes; b-- > 0;) out.push_back(static_cast<char>(acc >> (8 * b) & 0xFF));
  }
  return std::nullopt;
}

template <std::size_t N>
Result<HashId<N>> from_base32(std::string_view text) {
  std::string bytes;
  if (auto failure = base32_decode(text, bytes)) {
    return fail(fmt::format("fail to decode base32 string {}: {} at {}", text, failure->kind, failure->position));
  }
  if (bytes.size() != N) {
    return fail(fmt::format("base32 string {} decodes to {} bytes, expected {}", text, bytes.size(), N));
  }
  HashId<N> id;
  for (std::size_t i = 0; i < N; ++i) id.bytes[i] = static_cast<std::uint8_t>(bytes[i]);
  return id;
}

template <std::size_t N>
Result<HashId<N>> from_str(std::string_view text) {
  constexpr std::size_t kHexLen = 2 * N;
  constexpr std::size_t kBase32Len = (N + 4) / 5 * 8;
  if (text.size() == kHexLen) return from_hex<N>(text);
  if (text.size() == kBase32Len) return from_base32<N>(text);
  return fail(fmt::format("expected a hex string of length {} or {}", kHexLen, kBase32Len));
}

}  // namespace

Result<HashId20> hash_id20_from_str(std::string_view text) { return from_str<20>(text); }

Result<HashId32> hash_id32_from_str(std::string_view text) { return from_str<32>(text); }

}  // namespace vezadivo::core
