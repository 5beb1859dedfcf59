/*
 * Checks the parsing of magnet links into hashes, trackers, a name and selected files, and the
 * writing of them back as text. Parsing goes in stages: the text must be a URL or a bare hash,
 * then have the right scheme, then carry a supported hash. Problems there refuse the link, while
 * bad items in a file selection are skipped. Written links are compared as text, and one test
 * reads its output back to show that escaping loses nothing.
 */
#include <gtest/gtest.h>

#include "vezadivo_core/magnet.hpp"

namespace vezadivo::core {
namespace {

// This and the next two constants spell the same 20 bytes, so each of them must parse to v1().
const std::string kInfoHashHex = "101112131415161718191a1b1c1d1e1f20212223";
const std::string kHex20Upper = "101112131415161718191A1B1C1D1E1F20212223";
const std::string kInfoHashBase32 = "CAIREEYUCULBOGAZDINRYHI6D4QCCIRD";
const std::string kInfoHashV2Hex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// Serves both as the start of longer inputs and as the exact text expected when a link with just
// this hash is written.
const std::string kV1Link = "magnet:?xt=urn:btih:" + kInfoHashHex;

HashId20 v1() { return *hash_id20_from_str(kInfoHashHex); }
HashId32 v2() { return *hash_id32_from_str(kInfoHashV2Hex); }

// Puts success and failure into one string. The "error: " prefix keeps a reason from being taken
// for a written link.
std::string outcome(const Result<MagnetLink>& result) {
  return result ? format_magnet_link(*result) : "error: " + result.error().chain_text();
}

TEST(MagnetLink, parses_hashes_trackers_names_and_selections) {
  using Files = std::vector<std::uint64_t>;
  struct Case {
    std::string text;
    // Fields not named in a case keep their defaults, so an unexpected tracker, name or selection
    // also fails the comparison.
    MagnetLink expected;
  };
  // In "0,2-4,x,7-5,,%2B3" the range gives 2, 3 and 4, while the word, the descending range and
  // the empty item are skipped. The escaped plus decodes to "+3", read as 3, and duplicates stay.
  // A bare "+" decodes to a space, so "+3" is no number there and the selection stays unset.
  // Repeated so parameters add up, and 2^64 is dropped because it does not fit. An empty dn does
  // not erase an earlier name, and bytes that are not valid UTF-8 become the replacement
  // character.
  const Case cases[] = {
      {"magnet:?xt=urn:btih:" + kHex20Upper, {.info_hash_v1 = v1()}},
      {kHex20Upper, {.info_hash_v1 = v1()}},
      {"MAGNET:?xt=urn:btih:" + kInfoHashHex, {.info_hash_v1 = v1()}},
      {" \x01\tmagnet:?xt=urn:bt\nih:" + kInfoHashHex + "\r\n ", {.info_hash_v1 = v1()}},
      {"magnet:?xt=urn:btih:" + kInfoHashBase32, {.info_hash_v1 = v1()}},
      {"magnet:?xt=urn:btmh:1220" + kInfoHashV2Hex, {.info_hash_v2 = v2()}},
      {"magnet://host:6881/path?xt=urn:btih:" + kInfoHashHex, {.info_hash_v1 = v1()}},
      // A later xt of the same kind wins.
      {"magnet:?xt=urn:btih:" + std::string(40, '0') + "&xt=urn:btmh:1220" + kInfoHashV2Hex + "&xt=urn:btih:" + kInfoHashHex,
       {.info_hash_v1 = v1(), .info_hash_v2 = v2()}},
      // Unknown names, empty pairs and the fragment are ignored; a pair without "=" has an empty value.
      {kV1Link + "&ws=http://w&xl=5&xt.1=urn:ed2k:x&XT=x&&tr&#tr=t", {.info_hash_v1 = v1(), .trackers = {""}}},
      {kV1Link + "&tr=udp%3A%2F%2Fh%3A1&tr=b&tr=udp%3A%2F%2Fh%3A1",
       {.info_hash_v1 = v1(), .trackers = {"udp://h:1", "b", "udp://h:1"}}},
      {kV1Link + "&dn=first&dn=", {.info_hash_v1 = v1(), .name = "first"}},
      {kV1Link + "&dn=", {.info_hash_v1 = v1()}},
      {kV1Link + "&dn=a+b%20c%2B%zz", {.info_hash_v1 = v1(), .name = "a b c+%zz"}},
      {kV1Link + "&dn=\xC3\xA9%C3%A9%C3%28", {.info_hash_v1 = v1(), .name = "\xC3\xA9\xC3\xA9\xEF\xBF\xBD("}},
      {kV1Link + "&so=0,2-4,x,7-5,,%2B3", {.info_hash_v1 = v1(), .selected_files = Files{0, 2, 3, 4, 3}}},
      {kV1Link + "&so=+3", {.info_hash_v1 = v1()}},
      {kV1Link + "&so=x", {.info_hash_v1 = v1()}},
      {kV1Link + "&so=1&so=-2,3-,4-%2B5,18446744073709551616,18446744073709551615",
       {.info_hash_v1 = v1(), .selected_files = Files{1, 4, 5, 18446744073709551615u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = parse_magnet_link(c.text);
    ASSERT_TRUE(link) << link.error().chain_text();
    EXPECT_EQ(*link, c.expected) << format_magnet_link(*link);
    EXPECT_EQ(magnet_selected_files(*link), c.expected.selected_files);
  }
}

TEST(MagnetLink, refuses_bad_links_with_the_reason) {
  // The base32 hash in lower case, which is refused although hex is accepted in either case.
  const std::string lower32 = "caireeyuculbogazdinryhi6d4qccird";
  struct Case {
    std::string text;
    std::string error;
  };
  // The order of the stages decides the message: an http link without a host fails as a URL before
  // its scheme is looked at. Parameter names are case-sensitive, so XT counts as no hash at all.
  // An unsupported xt refuses the link even after a valid one.
  const Case cases[] = {
      {std::string(40, 'z'), "magnet link must be a valid URL: relative URL without a base"},
      {"", "magnet link must be a valid URL: relative URL without a base"},
      {"1magnet:?xt=urn:btih:" + kInfoHashHex, "magnet link must be a valid URL: relative URL without a base"},
      {"magnet://[::1?xt=urn:btih:" + kInfoHashHex, "magnet link must be a valid URL: invalid IPv6 address"},
      {"magnet://h:65536?xt=urn:btih:" + kInfoHashHex, "magnet link must be a valid URL: invalid port number"},
      {"http://?xt=urn:btih:" + kInfoHashHex, "magnet link must be a valid URL: empty host"},
      {"http://example.com/?xt=urn:btih:" + kInfoHashHex, "expected scheme magnet"},
      {"magnets:?xt=urn:btih:" + kInfoHashHex, "expected scheme magnet"},
      {"magnet:?XT=urn:btih:" + kInfoHashHex, "did not find infohash"},
      {"magnet:?dn=x&tr=t", "did not find infohash"},
      {"magnet:#xt=urn:btih:" + kInfoHashHex, "did not find infohash"},
      {"magnet:?xt=urn:BTIH:" + kInfoHashHex, "expected xt to start with btih or btmh"},
      {"magnet:?xt=urn:btmh:1221" + kInfoHashV2Hex, "expected xt to start with btih or btmh"},
      {"magnet:?xt=urn:bti", "expected xt to start with btih or btmh"},
      {kV1Link + "&xt=urn:ed2k:abc", "expected xt to start with btih or btmh"},
      {"magnet:?xt=urn:btih:" + kInfoHashHex.substr(1), "expected a hex string of length 40 or 32"},
      {"magnet:?xt=urn:btmh:1220" + kInfoHashHex, "expected a hex string of length 64 or 56"},
      {"magnet:?xt=urn:btih:" + lower32, "fail to decode base32 string " + lower32 + ": invalid symbol at 0"},
      {"magnet:?xt=urn:btih:g" + kInfoHashHex.substr(1), "Invalid character 'g' at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(parse_magnet_link(c.text)), "error: " + c.error);
  }
  auto error = parse_magnet_link("not a url").error();
  // The message is the outer layer alone; the URL parser's reason is the second entry of the
  // chain.
  EXPECT_EQ(error.message(), "magnet link must be a valid URL");
  EXPECT_EQ(error.chain().size(), 2u);
}

TEST(MagnetLink, writes_hashes_in_lower_case_then_trackers_then_selection_but_no_name) {
  EXPECT_EQ(outcome(parse_magnet_link("magnet:?xt=urn:btih:" + kHex20Upper)), kV1Link);
  EXPECT_EQ(format_magnet_link({.info_hash_v1 = v1(), .info_hash_v2 = v2(), .trackers = {"udp://h:1", "http://t/a?b"}}),
            kV1Link + "&xt=urn:btmh:1220" + kInfoHashV2Hex + "&tr=udp://h:1&tr=http://t/a?b");
  // The name is set but not written, so a link with a name does not come back equal after a round
  // trip. Selected files keep their given order.
  EXPECT_EQ(format_magnet_link({.info_hash_v2 = v2(), .name = "n", .selected_files = std::vector<std::uint64_t>{3, 1}}),
            "magnet:?xt=urn:btmh:1220" + kInfoHashV2Hex + "&so=3,1");
  EXPECT_EQ(outcome(parse_magnet_link(kV1Link + "&tr=udp%3A%2F%2Fh%3A1")), kV1Link + "&tr=udp://h:1");
}

TEST(MagnetLink, trackers_with_separators_and_non_ascii_survive_writing_and_reading_back) {
  // Written raw, "&" and "#" would end the value, "+" would come back as a space, and the control
  // characters and tab would be lost in URL parsing. These have to be escaped for the trackers to
  // come back equal.
  const MagnetLink link{.info_hash_v1 = v1(),
                        .trackers = {"http://t/a?x=1&y=2#f", "100% + more ", "\x01udp://h\xC3\xA9:1\t", "udp://h:1"}};
  const std::string text = format_magnet_link(link);
  // A tracker without such characters stays readable, with ":" and "/" unescaped.
  EXPECT_TRUE(text.ends_with("&tr=udp://h:1")) << text;
  auto back = parse_magnet_link(text);
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, link) << text;
}

TEST(MagnetLink, bounds_the_indices_that_selection_ranges_add) {
  // The second range holds 2^64 indices, a count that wraps to 0 in 64 bits, so it must not pass
  // as small. Both ranges are skipped and the 4 after them is kept.
  auto huge = parse_magnet_link(kV1Link + "&so=1-18446744073709551615,0-18446744073709551615,4");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->selected_files, std::vector<std::uint64_t>{4});

  auto at_bound = parse_magnet_link(kV1Link + "&so=0-999999");
  ASSERT_TRUE(at_bound && at_bound->selected_files);
  EXPECT_EQ(at_bound->selected_files->size(), 1'000'000u);

  // One index more than the bound: the range is skipped, the items around it are kept.
  auto past_bound = parse_magnet_link(kV1Link + "&so=7,0-999999,5");
  ASSERT_TRUE(past_bound);
  EXPECT_EQ(past_bound->selected_files, (std::vector<std::uint64_t>{7, 5}));
}

}  // namespace
}  // namespace vezadivo::core
