// Bit vector operations, a 64-bit word at a time where they scan: piece maps reach 100k+ bits.
#include "vezadivo/bitv.hpp"

#include <bit>
#include <cstring>

namespace vezadivo {
namespace {

// Bits [lo, hi) of one byte, lo and hi in 0..8, most significant bit first.
constexpr std::uint8_t byte_mask(std::size_t lo, std::size_t hi) {
  // Both shifts work on unsigned int and the cast keeps the low eight bits: lo 3, hi 6 gives 0x1F
  // & 0x3FC = 0x1C, bits 3 to 5. When lo equals hi the mask is 0.
  return static_cast<std::uint8_t>((0xFFu >> lo) & (0xFFu << (8 - hi)));
}

// Eight bytes as one word whose most significant bit is the first bit, so countl_zero finds it.
std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  // Copying through memcpy lets p have any alignment; the caller must have eight readable bytes
  // there.
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
  return w;
}

// Whether every byte of [p, p + n) is `fill` (0x00 or 0xFF).
bool bytes_all(const std::uint8_t* p, std::size_t n, std::uint8_t fill) {
  // The word loop and the byte loop agree only for a fill of 0x00 or 0xFF, since any non-zero fill
  // becomes all ones here.
  const std::uint64_t word_fill = fill ? ~std::uint64_t{0} : 0;
  std::size_t i = 0;
  // Written as i + 8 <= n because n - 8 would wrap for n below 8. With n = 0 neither loop runs and
  // the answer is true.
  for (; i + 8 <= n; i += 8) {
    if (load_word(p + i) != word_fill) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != fill) return false;
  }
  return true;
}

// The masks of a non-empty bit range [first, end): head and tail byte, whole bytes between them.
struct RangeBytes {
  std::size_t first_byte;
  std::size_t last_byte;
  std::uint8_t head_mask;  // the only mask when first_byte == last_byte
  std::uint8_t tail_mask;
};

// Needs first < end, as end - 1 is the last bit included. For [5, 19): bytes 0 and 2, head mask
// 0x07, tail mask 0xE0, byte 1 whole. An end of 16 gives last byte 1 with a full tail mask, so
// byte 2 is not touched.
RangeBytes range_bytes(std::size_t first, std::size_t end) {
  const std::size_t fb = first >> 3;
  const std::size_t lb = (end - 1) >> 3;
  const std::size_t tail_hi = ((end - 1) & 7) + 1;
  if (fb == lb) return {fb, lb, byte_mask(first & 7, tail_hi), 0};
  return {fb, lb, byte_mask(first & 7, 8), byte_mask(0, tail_hi)};
}

// A range reaching past `bits` is judged on the part that exists, and an empty part counts as all
// set.
bool all_in(const std::uint8_t* data, std::size_t bits, std::size_t first, std::size_t end) {
  end = std::min(end, bits);
  if (first >= end) return true;
  const auto r = range_bytes(first, end);
  if ((data[r.first_byte] & r.head_mask) != r.head_mask) return false;
  if (r.first_byte == r.last_byte) return true;
  if ((data[r.last_byte] & r.tail_mask) != r.tail_mask) return false;
  // last_byte is greater than first_byte here, so the length cannot wrap; it is 0 for neighbouring
  // bytes.
  return bytes_all(data + r.first_byte + 1, r.last_byte - r.first_byte - 1, 0xFF);
}

// Same clipping and edge-first order as all_in, but an empty range answers false.
bool any_in(const std::uint8_t* data, std::size_t bits, std::size_t first, std::size_t end) {
  end = std::min(end, bits);
  if (first >= end) return false;
  const auto r = range_bytes(first, end);
  if (data[r.first_byte] & r.head_mask) return true;
  if (r.first_byte == r.last_byte) return false;
  if (data[r.last_byte] & r.tail_mask) return true;
  return !bytes_all(data + r.first_byte + 1, r.last_byte - r.first_byte - 1, 0x00);
}

std::size_t count_in(const std::uint8_t* data, std::size_t bits) {
  const std::size_t whole = bits >> 3;
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 8 <= whole; i += 8) n += static_cast<std::size_t>(std::popcount(load_word(data + i)));
  for (; i < whole; ++i) n += static_cast<std::size_t>(std::popcount(data[i]));
  // The partial byte is read only when there is one; for a multiple of 8, data[whole] would lie
  // past the end. With 13 bits the mask is 0xF8, so the three spare bits are not counted.
  if (bits & 7) {
    const auto tail = static_cast<std::uint8_t>(data[whole] & byte_mask(0, bits & 7));
    n += static_cast<std::size_t>(std::popcount(tail));
  }
  return n;
}

// The search includes `from` itself, and a result equal to `bits` means none was found.
std::size_t next_set_in(const std::uint8_t* data, std::size_t bits, std::size_t from) {
  if (from >= bits) return bits;
  const std::size_t nbytes = (bits + 7) / 8;
  std::size_t b = from >> 3;
  // A set bit past `bits` in the last byte may be found; clamping to `bits` hides it.
  const auto head = static_cast<std::uint8_t>(data[b] & byte_mask(from & 7, 8));
  // With 13 bits, a stray 0x02 in byte 1 gives 8 + 6 = 14, which becomes 13, the "none" answer. No
  // valid bit is missed, because stray bits come after all valid ones.
  if (head) return std::min(bits, b * 8 + static_cast<std::size_t>(std::countl_zero(head)));
  ++b;
  for (; b + 8 <= nbytes; b += 8) {
    if (const std::uint64_t w = load_word(data + b)) {
      return std::min(bits, b * 8 + static_cast<std::size_t>(std::countl_zero(w)));
    }
  }
  for (; b < nbytes; ++b) {
    if (data[b]) return std::min(bits, b * 8 + static_cast<std::size_t>(std::countl_zero(data[b])));
  }
  return bits;
}

// The edge bytes are changed through masks so that neighbouring bits outside the range survive;
// only whole bytes are overwritten. Clipping `end` keeps bits past `bits` unchanged.
void set_in(std::uint8_t* data, std::size_t bits, std::size_t first, std::size_t end, bool value) {
  end = std::min(end, bits);
  if (first >= end) return;
  const auto r = range_bytes(first, end);
  const auto apply = [&](std::size_t i, std::uint8_t mask) {
    data[i] = value ? static_cast<std::uint8_t>(data[i] | mask) : static_cast<std::uint8_t>(data[i] & ~mask);
  };
  apply(r.first_byte, r.head_mask);
  if (r.first_byte == r.last_byte) return;
  apply(r.last_byte, r.tail_mask);
  if (r.last_byte > r.first_byte + 1) {
    std::memset(data + r.first_byte + 1, value ? 0xFF : 0x00, r.last_byte - r.first_byte - 1);
  }
}

}  // namespace

bool BitSpan::all_in_range(std::size_t first, std::size_t end) const {
  return all_in(bytes_.data(), bits_, first, end);
}
bool BitSpan::any_in_range(std::size_t first, std::size_t end) const {
  return any_in(bytes_.data(), bits_, first, end);
}
std::size_t BitSpan::count_ones() const { return count_in(bytes_.data(), bits_); }
std::size_t BitSpan::next_set(std::size_t from) const { return next_set_in(bytes_.data(), bits_, from); }

void MutBitSpan::set_range(std::size_t first, std::size_t end, bool value) {
  set_in(bytes_.data(), bits_, first, end, value);
}

BitVec BitVec::from_bytes(std::span<const std::uint8_t> bytes, std::size_t bits) {
  BitVec v(bits);
  const std::size_t n = std::min(bytes.size(), v.bytes_.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(v.bytes_.data(), bytes.data(), n);
  // Clears spare bits copied from the input, so 10 bits keep only 0xC0 of the last byte. A shorter
  // input never reached that byte, so there is nothing to clear.
  if ((bits & 7) && n == v.bytes_.size()) v.bytes_.back() &= byte_mask(0, bits & 7);
  return v;
}

void BitVec::set_range(std::size_t first, std::size_t end, bool value) {
  set_in(bytes_.data(), bits_, first, end, value);
}
bool BitVec::all_in_range(std::size_t first, std::size_t end) const { return all_in(bytes_.data(), bits_, first, end); }
bool BitVec::any_in_range(std::size_t first, std::size_t end) const { return any_in(bytes_.data(), bits_, first, end); }
std::size_t BitVec::count_ones() const { return count_in(bytes_.data(), bits_); }
std::size_t BitVec::next_set(std::size_t from) const { return next_set_in(bytes_.data(), bits_, from); }

}  // namespace vezadivo
