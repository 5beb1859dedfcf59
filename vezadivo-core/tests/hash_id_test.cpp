/*
 * Checks the reading of 20-byte and 32-byte hashes from hex or base32 text, and their output as
 * hex. The text's length selects the encoding, and then the characters are judged, so a refusal
 * names either the length or the first offending position. Shared constants hold the same bytes in
 * both encodings, which lets the tests compare parsed values directly.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vezadivo_core/hash_id.hpp"

namespace vezadivo::core {
namespace {

constexpr std::string_view kHex20 = "101112131415161718191a1b1c1d1e1f20212223";
// Twenty bytes are 160 bits, exactly 32 symbols of 5 bits, so no padding is needed.
constexpr std::string_view kBase32_20 = "CAIREEYUCULBOGAZDINRYHI6D4QCCIRD";
constexpr std::string_view kHex32 = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Thirty-two bytes are 256 bits and take 52 symbols, or 260 bits. The last 4 bits are unused and
// must be zero, and four "=" fill the text to 56.
constexpr std::string_view kBase32_32 = "4DQ6FY7E4XTOP2HJ5LV6Z3PO57YPD4XT6T27N57Y7H5PX7H5737Q====";

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(HashId, reads_hex_in_either_case_and_base32_to_the_same_bytes) {
  auto from_hex = hash_id20_from_str(kHex20);
  ASSERT_TRUE(from_hex) << from_hex.error().chain_text();
  EXPECT_EQ(from_hex->bytes[0], 0x10);
  EXPECT_EQ(from_hex->bytes[19], 0x23);
  const std::string_view sames[] = {"101112131415161718191A1B1C1D1E1F20212223",
                                    "101112131415161718191a1B1c1D1e1F20212223", kBase32_20};
  for (auto same : sames) {
    SCOPED_TRACE(same);
    auto id = hash_id20_from_str(same);
    ASSERT_TRUE(id) << id.error().chain_text();
    EXPECT_EQ(*id, *from_hex);
  }

  auto v2 = hash_id32_from_str(kHex32);
  ASSERT_TRUE(v2) << v2.error().chain_text();
  EXPECT_EQ(v2->bytes[31], 0xff);
  auto v2_base32 = hash_id32_from_str(kBase32_32);
  ASSERT_TRUE(v2_base32) << v2_base32.error().chain_text();
  EXPECT_EQ(*v2_base32, *v2);
}

TEST(HashId, displays_as_lower_case_hex_with_leading_zeros_and_orders_bytes_unsigned) {
  HashId20 id;
  id.bytes[0] = 0x0a;
  id.bytes[19] = 0xf0;
  // Two digits, 36 zeros for the 18 middle bytes and two digits make 40. Dropping the zero of 0x0a
  // would shorten the text.
  const std::string expected = "0a" + repeat('0', 36) + "f0";
  EXPECT_EQ(hash_id_hex(id), expected);
  EXPECT_EQ(fmt::format("{}", id), expected);
  EXPECT_EQ(hash_id_hex(*hash_id32_from_str(kHex32)), kHex32);

  HashId20 high, low;
  // As a signed byte 0x80 would be negative and sort before 0x7f.
  high.bytes[0] = 0x80;
  low.bytes[0] = 0x7f;
  EXPECT_LT(low, high);
}

TEST(HashId, refuses_bad_texts_with_the_reason) {
  // Borrows just the length: 32 letters select base32, which refuses lower case at the first
  // symbol although hex accepts it.
  const std::string lower32(kBase32_20.size(), 'a');
  // Significant symbols, then padding: 52 + "====" carries two bytes in the last group, its
  // last symbol 'B' leaves a bit set in the unused tail.
  const std::string set_tail_bits = std::string(kBase32_32.substr(0, 51)) + "B====";
  struct Case {
    std::string text;
    // Selects the 32-byte parser; 40 digits are right for one parser and a length error for the
    // other.
    bool v2;
    std::string error;
  };
  // Lengths and positions count bytes, so the two-byte character plus 38 digits reaches 40.
  // Decoded sizes follow from the symbols: 28 carry 140 bits, hence 17 bytes, and 56 carry 280
  // bits, hence 35.
  const Case cases[] = {
      {"10111213141g1516171819" + repeat('0', 18), false, "Invalid character 'g' at position 11"},
      {"zy" + repeat('0', 38), false, "Invalid character 'z' at position 0"},
      {repeat('0', 39) + "\n", false, R"(Invalid character '\n' at position 39)"},
      {repeat('0', 4) + "'" + repeat('0', 35), false, R"(Invalid character '\'' at position 4)"},
      // A multi-byte character shows decoded, at the byte position where it starts.
      {"012\xC3\xA9" + repeat('0', 35), false, R"(Invalid character '\u{e9}' at position 3)"},
      {"0\xFF" + repeat('0', 38), false, R"(Invalid character '\u{fffd}' at position 1)"},
      {repeat('0', 64 - 1) + "x", true, "Invalid character 'x' at position 63"},
      {repeat('0', 39), false, "expected a hex string of length 40 or 32"},
      {"", false, "expected a hex string of length 40 or 32"},
      {repeat('0', 40), true, "expected a hex string of length 64 or 56"},
      {lower32, false, "fail to decode base32 string " + lower32 + ": invalid symbol at 0"},
      {"AAAA=AAA" + repeat('A', 24), false,
       "fail to decode base32 string AAAA=AAA" + repeat('A', 24) + ": invalid symbol at 4"},
      {"AAAAAAA1" + repeat('A', 24), false,
       "fail to decode base32 string AAAAAAA1" + repeat('A', 24) + ": invalid symbol at 7"},
      {repeat('A', 27) + "=====", false,
       "fail to decode base32 string " + repeat('A', 27) + "=====: invalid padding length at 27"},
      {repeat('A', 24) + repeat('=', 8), false,
       "fail to decode base32 string " + repeat('A', 24) + repeat('=', 8) + ": invalid padding length at 24"},
      {set_tail_bits, true, "fail to decode base32 string " + set_tail_bits + ": non-zero trailing bits at 51"},
      // Well-formed base32 of the wrong size.
      {repeat('A', 28) + "====", false, "base32 string " + repeat('A', 28) + "==== decodes to 17 bytes, expected 20"},
      {repeat('A', 56), true, "base32 string " + repeat('A', 56) + " decodes to 35 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Turns both result types into a string so the conditional below has one type. An unexpected
    // success reads "ok" and fails the comparison.
    const auto outcome = [](const auto& result) { return result ? std::string("ok") : result.error().chain_text(); };
    EXPECT_EQ(c.v2 ? outcome(hash_id32_from_str(c.text)) : outcome(hash_id20_from_str(c.text)), c.error);
  }
}

}  // namespace
}  // namespace vezadivo::core
