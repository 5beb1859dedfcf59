// Bit vectors for piece and chunk bitmaps: bit i is bit 7 - (i mod 8) of byte i / 8, as on the wire.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vezadivo {

// A read-only view of bits laid out as above, over bytes owned elsewhere (a BitVec, a mapped file).
// Bits past size() in the last byte are never read.
class BitSpan {
 public:
  BitSpan() = default;
  // All bits of the bytes.
  explicit BitSpan(std::span<const std::uint8_t> bytes) : bytes_(bytes), bits_(bytes.size() * 8) {}
  // The first `bits` bits of the bytes (at most all of them).
  BitSpan(std::span<const std::uint8_t> bytes, std::size_t bits)
      : bytes_(bytes.first(std::min((bits + 7) / 8, bytes.size()))), bits_(std::min(bits, bytes.size() * 8)) {}

  [[nodiscard]] std::size_t size() const { return bits_; }
  [[nodiscard]] bool get(std::size_t i) const { return (bytes_[i >> 3] >> (7 - (i & 7))) & 1; }
  // Ranges are half-open and clamped to size(); an empty range has all and not any.
  [[nodiscard]] bool all_in_range(std::size_t first, std::size_t end) const;
  [[nodiscard]] bool any_in_range(std::size_t first, std::size_t end) const;
  [[nodiscard]] std::size_t count_ones() const;
  // The first set bit at or after `from`, or size() when there is none.
  [[nodiscard]] std::size_t next_set(std::size_t from) const;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t bits_ = 0;
};

// A writable view of bits over bytes owned elsewhere.
class MutBitSpan {
 public:
  MutBitSpan() = default;
  explicit MutBitSpan(std::span<std::uint8_t> bytes) : bytes_(bytes), bits_(bytes.size() * 8) {}
  MutBitSpan(std::span<std::uint8_t> bytes, std::size_t bits)
      : bytes_(bytes.first(std::min((bits + 7) / 8, bytes.size()))), bits_(std::min(bits, bytes.size() * 8)) {}

  [[nodiscard]] std::size_t size() const { return bits_; }
  [[nodiscard]] bool get(std::size_t i) const { return (bytes_[i >> 3] >> (7 - (i & 7))) & 1; }
  void set(std::size_t i, bool value = true) {
    const auto mask = static_cast<std::uint8_t>(0x80 >> (i & 7));
    if (value) {
      bytes_[i >> 3] |= mask;
    } else {
      bytes_[i >> 3] &= static_cast<std::uint8_t>(~mask);
    }
  }
  // The range is half-open and clamped to size().
  void set_range(std::size_t first, std::size_t end, bool value);

  [[nodiscard]] std::span<std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] BitSpan view() const { return BitSpan(bytes_, bits_); }

 private:
  std::span<std::uint8_t> bytes_;
  std::size_t bits_ = 0;
};

class BitVec {
 public:
  BitVec() = default;
  // `bits` zero bits in ceil(bits / 8) bytes.
  explicit BitVec(std::size_t bits) : bytes_((bits + 7) / 8), bits_(bits) {}
  // The first `bits` bits of the bytes; bits past them are cleared, so they never count.
  static BitVec from_bytes(std::span<const std::uint8_t> bytes, std::size_t bits);

  [[nodiscard]] std::size_t size() const { return bits_; }
  [[nodiscard]] bool get(std::size_t i) const { return view().get(i); }
  void set(std::size_t i, bool value = true) { view_mut().set(i, value); }
  // Ranges are half-open and clamped to size(); an empty range has all and not any.
  void set_range(std::size_t first, std::size_t end, bool value);
  [[nodiscard]] bool all_in_range(std::size_t first, std::size_t end) const;
  [[nodiscard]] bool any_in_range(std::size_t first, std::size_t end) const;
  [[nodiscard]] std::size_t count_ones() const;
  // The first set bit at or after `from`, or size() when there is none.
  [[nodiscard]] std::size_t next_set(std::size_t from) const;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() { return bytes_; }
  [[nodiscard]] BitSpan view() const { return BitSpan(bytes_, bits_); }
  [[nodiscard]] MutBitSpan view_mut() { return MutBitSpan(bytes_, bits_); }

  friend bool operator==(const BitVec&, const BitVec&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t bits_ = 0;
};

}  // namespace vezadivo
