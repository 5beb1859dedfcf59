/*
 * Checks percent encoding byte by byte and on whole strings. The first test runs through all 256
 * byte values and decodes each escape again to get the value back; the second compares fixed texts
 * through both the text and the raw byte overload, which must agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "vezadivo_core/hash_id.hpp"
#include "vezadivo_core/percent_encoding.hpp"

namespace vezadivo::core {
namespace {

constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

TEST(PercentEncoding, every_byte_is_itself_or_an_upper_case_escape_that_decodes_back) {
  // The counter is an int because an 8-bit one could not reach 256 and the loop would not end.
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const char byte = static_cast<char>(value);
    const std::string encoded = percent_encode_bytes(std::string_view(&byte, 1));
    // Bytes in the unreserved set must come back as one character; the rest fall through to the
    // escape checks.
    if (kUnreserved.find(byte) != std::string_view::npos) {
      EXPECT_EQ(encoded, std::string(1, byte));
      continue;
    }
    ASSERT_EQ(encoded.size(), 3u);
    EXPECT_EQ(encoded[0], '%');
    const int hi = hex_digit_value(encoded[1]);
    const int lo = hex_digit_value(encoded[2]);
    EXPECT_EQ(hi * 16 + lo, value);
    // Looks at the digits themselves, so "%2f" fails where "%2F" passes.
    for (const char digit : encoded.substr(1)) EXPECT_FALSE(digit >= 'a' && digit <= 'f') << encoded;
  }
}

TEST(PercentEncoding, encodes_bytes_and_texts_alike) {
  struct Case {
    std::string_view bytes;
    std::string_view encoded;
  };
  // The NUL case gives its length, since a view made from a plain literal would stop at the NUL
  // and be empty.
  const Case cases[] = {
      {"", ""},
      {" ", "%20"},
      {"~", "~"},
      {"\xFF", "%FF"},
      {"\n", "%0A"},
      {std::string_view("\0", 1), "%00"},
      {"a b&c=d/e?f%", "a%20b%26c%3Dd%2Fe%3Ff%25"},
      // An info hash of letters and digits goes into the query unchanged.
      {"ABCDEFGHIJabcdefgh09", "ABCDEFGHIJabcdefgh09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(percent_encode_bytes(c.bytes), c.encoded);
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(percent_encode_bytes(raw), c.encoded);
  }
}

}  // namespace
}  // namespace vezadivo::core
