/*
 * Checks that peer ids are built and read back in the dashed style: a dash, two client letters,
 * four version characters and a dash. Building is checked by comparing the 8-byte prefix and the
 * 12-byte tail of generated ids. Reading starts from a hand-written prefix copied into an id and
 * compares the decoded kind and version, or their absence.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vezadivo_core/peer_id.hpp"

namespace vezadivo::core {
namespace {

// The prefix must not exceed the 20 bytes of the id, as the copy has no bound of its own.
HashId20 id_starting_with(std::string_view prefix) {
  HashId20 id;
  std::memcpy(id.bytes.data(), prefix.data(), prefix.size());
  return id;
}

// The view borrows the id's bytes, so it must be used while the id still exists.
std::string_view prefix_of(const HashId20& id) { return {reinterpret_cast<const char*>(id.bytes.data()), 8}; }

TEST(PeerId, generated_ids_carry_the_prefix_and_a_fresh_tail) {
  const HashId20 a = generate_peer_id(kClientCode, kPeerIdVersion);
  const HashId20 b = generate_peer_id(kClientCode, kPeerIdVersion);
  EXPECT_EQ(prefix_of(a), "-Tv8110-");
  EXPECT_EQ(prefix_of(generate_peer_id(kClientCode, kDhtNodeIdVersion)), "-Tv5310-");
  EXPECT_NE(a, b);
  // Skips the 8 prefix bytes, which are equal for both ids, and compares the remaining 12.
  EXPECT_TRUE(std::memcmp(a.bytes.data() + 8, b.bytes.data() + 8, 12) != 0);
}

TEST(PeerId, version_values_map_onto_the_alphabet) {
  // Digits take 0 to 9, so 10 is "A" and 36 is "a"; 62 and 63 are "-" and ".".
  EXPECT_EQ(prefix_of(generate_peer_id({'X', 'y'}, {63, 62, 10, 36})), "-Xy-.Aa-");
}

TEST(PeerId, recognises_clients_from_their_ids) {
  using Tag = PeerClientKind::Tag;
  struct Case {
    std::string_view prefix;
    std::optional<AzureusStyle> expected;
  };
  // Letters count on from the digits, so the "W" in "355W" is 10 + 22 = 32.
  const Case cases[] = {
      {"-qB4650-", AzureusStyle{Tag::QBittorrent, {4, 6, 5, 0}}},
      {"-UT355W-", AzureusStyle{Tag::UTorrent, {3, 5, 5, 32}}},
      {"-lt0D60-", AzureusStyle{Tag::LibTorrent, {0, 13, 6, 0}}},
      {"-LT1200-", AzureusStyle{Tag::LibTorrent, {1, 2, 0, 0}}},
      {"-DE13F0-", AzureusStyle{Tag::Deluge, {1, 3, 15, 0}}},
      {"-TR3000-", AzureusStyle{Tag::Transmission, {3, 0, 0, 0}}},
      {"-Tv8110-", AzureusStyle{Tag::Tovik, {8, 1, 1, 0}}},
      {"-XX1234-", AzureusStyle{PeerClientKind::other('X', 'X'), {1, 2, 3, 4}}},
      {"-qB4650x", std::nullopt},   // byte 7 is not "-"
      {"-qB46 0-", std::nullopt},   // blank among the version characters
      {"-qB46_0-", std::nullopt},   // underscore among the version characters
      {std::string_view("\0\0\0\0\0\0\0\0", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(decode_peer_client(id_starting_with(c.prefix)), c.expected);
  }
}

TEST(PeerId, debug_texts_name_the_kind_and_version) {
  EXPECT_EQ(decode_peer_client(id_starting_with("-qB4650-"))->debug_text(),
            "AzureusStyle { kind: QBittorrent, version: [4, 6, 5, 0] }");
  EXPECT_EQ(PeerClientKind::other('X', 'X').debug_text(), "Other([88, 88])");
}

}  // namespace
}  // namespace vezadivo::core
