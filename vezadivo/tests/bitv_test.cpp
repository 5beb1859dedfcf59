// Bit vectors: wire bit order, masking past the length, and the word-at-a-time scans against bit-by-bit truth.
#include "vezadivo/bitv.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vezadivo {
namespace {

// Index 10 lies in byte 10 / 8 = 1 at position 10 % 8 = 2 from the top, which is 0x80 >> 2 = 0x20.
TEST(BitVec, bit_zero_is_the_high_bit_of_byte_zero) {
  struct Case {
    std::size_t index;
    std::size_t byte;
    std::uint8_t value;
  };
  for (const auto c : {Case{0, 0, 0x80}, Case{7, 0, 0x01}, Case{8, 1, 0x80}, Case{10, 1, 0x20}, Case{15, 1, 0x01}}) {
    SCOPED_TRACE(c.index);
    BitVec v(16);
    v.set(c.index);
    std::vector<std::uint8_t> want(2, 0);
    want[c.byte] = c.value;
    // Compares both bytes whole, so a stray bit set anywhere else fails too.
    EXPECT_EQ(std::vector<std::uint8_t>(v.bytes().begin(), v.bytes().end()), want);
    EXPECT_TRUE(v.get(c.index));
  }
}

// Ten bits need two bytes, and the second keeps only its top two bits: 0xFF becomes 0xC0. Zero
// bits leave no bytes at all.
TEST(BitVec, from_bytes_keeps_only_the_first_bits) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::size_t bits;
    std::vector<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {{0xFF, 0xFF}, 10, {0xFF, 0xC0}},
      {{0xFF, 0xFF, 0xFF}, 8, {0xFF}},
      {{0xFF}, 16, {0xFF, 0x00}},  // short input: the rest is zero
      {{0xAB}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const auto v = BitVec::from_bytes(c.in, c.bits);
    EXPECT_EQ(v.size(), c.bits);
    EXPECT_EQ(std::vector<std::uint8_t>(v.bytes().begin(), v.bytes().end()), c.want);
  }
  EXPECT_EQ(BitVec::from_bytes(std::vector<std::uint8_t>{0xFF, 0xFF}, 10).count_ones(), 10u);
}

// Nine bits reach only the high bit of 0x7F, which is clear, so every set bit lies past the
// length. next_set then returns the length, 9, as its sign for "none", and a range end of 24 is
// cut back to 9.
TEST(BitSpan, bits_past_its_length_do_not_count) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x7F, 0xFF};
  const BitSpan s(bytes, 9);
  EXPECT_EQ(s.size(), 9u);
  EXPECT_EQ(s.bytes().size(), 2u);
  EXPECT_EQ(s.count_ones(), 0u);
  EXPECT_EQ(s.next_set(0), 9u);
  EXPECT_FALSE(s.any_in_range(0, 24));
  // Without a length the span covers all 24 bits, so the bits hidden above count here.
  EXPECT_TRUE(BitSpan(bytes).all_in_range(9, 24));
}

// The end 100 is cut to 10, so bits 6 to 9 are set: the last two of byte 0 (0x03) and the first
// two of byte 1 (0xC0).
TEST(MutBitSpan, set_range_stays_inside_its_length) {
  std::vector<std::uint8_t> bytes = {0x00, 0x00, 0x00};
  MutBitSpan(bytes, 10).set_range(6, 100, true);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x03, 0xC0, 0x00}));
}

// Every scan and range write, over lengths around byte and word edges and several fill patterns,
// agrees with a plain vector<bool>.
TEST(BitVec, range_operations_agree_with_bit_by_bit_truth) {
  // The fixed seed makes a failing pattern come back on the next run.
  std::mt19937 rng(7);
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 17u, 63u, 64u, 65u, 127u, 129u, 200u}) {
    // The chance in percent that a bit is set: 0 gives all clear and 100 all set, since pct yields
    // 0 to 99.
    for (const int density : {0, 3, 50, 100}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " density=" + std::to_string(density));
      std::vector<bool> truth(n);
      BitVec v(n);
      std::uniform_int_distribution<int> pct(0, 99);
      for (std::size_t i = 0; i < n; ++i) {
        truth[i] = pct(rng) < density;
        v.set(i, truth[i]);
      }

      std::size_t ones = 0;
      for (const bool b : truth) ones += b;
      ASSERT_EQ(v.count_ones(), ones);

      // Goes one past the length, because a start at or beyond the end must also return n.
      for (std::size_t from = 0; from <= n + 1; ++from) {
        std::size_t want = n;
        for (std::size_t i = from; i < n; ++i) {
          if (truth[i]) {
            want = i;
            break;
          }
        }
        ASSERT_EQ(v.next_set(from), want) << "from=" << from;
      }

      for (std::size_t first = 0; first <= n; ++first) {
        // Starts at an empty range, where "all" is true and "any" is false.
        for (std::size_t end = first; end <= n; ++end) {
          bool all = true;
          bool any = false;
          for (std::size_t i = first; i < end; ++i) {
            all = all && truth[i];
            any = any || truth[i];
          }
          ASSERT_EQ(v.all_in_range(first, end), all) << first << ".." << end;
          ASSERT_EQ(v.any_in_range(first, end), any) << first << ".." << end;
        }
      }

      // Steps of 3 and 5 thin out the ranges, as each one copies the vector twice and checks it
      // bit by bit.
      for (std::size_t first = 0; first <= n; first += 3) {
        for (std::size_t end = first; end <= n; end += 5) {
          for (const bool value : {false, true}) {
            BitVec w = v;
            w.set_range(first, end, value);
            for (std::size_t i = 0; i < n; ++i) {
              const bool want = (i >= first && i < end) ? value : static_cast<bool>(truth[i]);
              ASSERT_EQ(w.get(i), want) << first << ".." << end << " bit " << i;
            }
            // Bits past the length stay clear.
            ASSERT_EQ(w, BitVec::from_bytes(w.bytes(), n));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vezadivo
