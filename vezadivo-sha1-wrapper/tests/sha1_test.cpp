/*
 * Checks the SHA-1 wrapper against known digests. Each input is hashed once by the one-shot call
 * and once through a digester fed byte by byte, and both results go through the same hex helper
 * before they are compared. A second test covers digesters that are dropped early or moved.
 */
#include <gtest/gtest.h>

#include <string>

#include "vezadivo_sha1/sha1.hpp"

namespace vezadivo::sha1 {
namespace {

std::string hex(const Sha1Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(Sha1, published_vectors_in_one_or_many_updates) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters so that a failure doesn't print a million letters.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(hex(sha1_of(c.input)), c.digest);
    Sha1Digester one_byte_at_a_time;
    for (char ch : c.input) one_byte_at_a_time.update(std::string_view(&ch, 1));
    // An empty update, here with a null data pointer, must leave the digest unchanged.
    one_byte_at_a_time.update(std::string_view());
    EXPECT_EQ(hex(std::move(one_byte_at_a_time).finish()), c.digest);
  }
}

TEST(Sha1, unfinished_and_moved_from_digesters_drop_cleanly) {
  { Sha1Digester dropped; dropped.update("partial"); }
  Sha1Digester a;
  a.update("ab");
  // The bytes already taken must move along: "ab" here plus "c" below has to give the digest of
  // "abc".
  Sha1Digester b = std::move(a);
  b.update("c");
  EXPECT_EQ(hex(std::move(b).finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace vezadivo::sha1
